// Statements of a proc body: blocks, the keyword and compound statements, and
// local var declarations. Only a parser whose creator asked for proc bodies
// runs these; there is no recovery inside a body, the first error ends it.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/parser.h"

namespace tarnwick::parser {

using ast::Block;
using ast::Expression;
using ast::Statement;
using error::Severity;

namespace {

/// Statement keywords recognised before anything else, in the order tried.
constexpr std::array<std::string_view, 11> kStatementKeywords = {
    "if", "while", "do", "for", "spawn", "switch", "try", "set", "break", "continue", "del",
};

/// Flags that mean nothing on a local var, in the order they are reported.
struct LocalFlagWarning {
  // Tested with flags.contains() against the flags that simple_statement collected for one
  // declared variable.
  std::uint8_t bit;
  std::string_view text;
  std::string_view kind;
};
// Each entry is tested on its own, so a variable carrying both the TMP and FINAL flags gets two
// warnings, TMP first.
constexpr std::array<LocalFlagWarning, 4> kLocalFlagWarnings = {{
    {ast::VarTypeFlags::TMP, "var/tmp has no effect here", "tmp_no_effect"},
    {ast::VarTypeFlags::FINAL, "var/final has no effect here", "final_no_effect"},
    {ast::VarTypeFlags::PRIVATE, "var/Vondrel_private has no effect here", "private_var"},
    {ast::VarTypeFlags::PROTECTED, "var/Vondrel_protected has no effect here", "protected_var"},
}};

// The name of a bare identifier expression (no operators, no follows).
const CompactText* bare_ident(const Expression& expr) {
  // Accepts `x` but rejects `-x`, `x.y` and any operator node, since those either are not a Base
  // or carry a unary or follow. The pointer returned refers into expr, so copy the name before
  // expr is moved or destroyed.
  const auto* base = expr.get<Expression::Base>();
  if (base == nullptr || !base->unary().empty() || !base->follow().empty()) return nullptr;
  const auto* ident = base->term.elem.get<ast::Term::Ident>();
  return ident ? &ident->name : nullptr;
}

// A parenthesised list after its '(' : elements read by `read_one`, separated
// by commas, a trailing comma allowed, leading and doubled commas not.
template <class T, class ReadOne>
ParseStatus<std::vector<T>> comma_list(Parser& p, ReadOne read_one) {
  std::vector<T> items;
  // True just after an element, when only a comma or the closing parenthesis may follow. For `a,
  // b,)` it goes true, false, true, false, and the parenthesis then ends the list with two items.
  // An immediate `)` gives an empty list, which callers must handle themselves.
  bool after_value = false;
  while (true) {
    ParseStatus<Unit> close = p.exact(Punctuation::RParen);
    if (close.failed()) return close.failure();
    if (close.matched()) return items;
    ParseStatus<Unit> comma = p.exact(Punctuation::Comma);
    if (comma.failed()) return comma.failure();
    if (comma.matched()) {
      // Reached by a comma with no element before it, as in `(,a)` or `(a,,b)`.
      if (!after_value) return Failure{p.describe_parse_error()};
      after_value = false;
      continue;
    }
    // Two elements in a row with no comma between them, as in `(a b)`.
    if (after_value) return Failure{p.describe_parse_error()};
    ParseStatus<T> item = read_one();
    if (item.failed()) return item.failure();
    if (item.no_match()) return Failure{p.describe_parse_error()};
    items.push_back(item.take());
    after_value = true;
  }
}

// Consumes any number of ';'.
ParseStatus<Unit> skip_semicolons(Parser& p) {
  // Finding no semicolon still counts as matched, so callers need to look only for failure.
  while (true) {
    ParseStatus<Unit> semi = p.exact(Punctuation::Semicolon);
    if (!semi.matched()) return semi.failed() ? semi : ParseStatus<Unit>(kMatched);
  }
}

// A required step: Failed passes on, NoMatch becomes the parse error.
#define REQUIRE_INTO(var, step)            \
  auto var = require(step);                \
  if (var.failed()) return var.failure()

// Unlike REQUIRE_INTO, this leaves NoMatch in var for the caller to test. Both macros expand to a
// declaration followed by an if, so they need a braced scope, and a return inside a lambda leaves
// only that lambda.
#define TRY_INTO(var, step) \
  auto var = (step);        \
  if (var.failed()) return var.failure()

}  // namespace

// Reads a braced list, a lone terminator as an empty body, or exactly one statement. It never
// returns NoMatch: anything that cannot start a statement becomes the parse error.
ParseStatus<Block> Parser::block() {
  // Tested before the guard raises the counter, so a refused block leaves block_depth_ unchanged.
  // The guard's destructor then lowers it on every way out, including the returns hidden in the
  // macros.
  if (block_depth_ >= kMaxBlockDepth) return Failure{too_deep(location())};
  struct DepthGuard {
    std::size_t& depth;
    explicit DepthGuard(std::size_t& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  } guard(block_depth_);

  // Holds declarations made directly in this block, plus those in the header of a `for` that
  // stands in it. Nested blocks build their own vector, so an inner variable's annotation ends
  // with the inner block.
  std::vector<LocalDecl> locals;
  Block statements;
  TRY_INTO(open, exact(Punctuation::LBrace));
  if (open.matched()) {
    while (true) {
      // The closing brace is tried before a statement, so `{}` gives an empty Block rather than a
      // parse error.
      TRY_INTO(close, exact(Punctuation::RBrace));
      if (close.matched()) break;
      // Stray semicolons between statements are dropped and add nothing to the Block.
      TRY_INTO(semi, exact(Punctuation::Semicolon));
      if (semi.matched()) continue;
      TRY_INTO(stmt, statement(locals));
      if (stmt.no_match()) return Failure{describe_parse_error()};
      statements.push_back(stmt.take());
    }
  } else {
    // Handles a body that is only a terminator, as in `while (x);`, which yields an empty Block.
    TRY_INTO(empty, statement_terminator());
    if (!empty.matched()) {
      TRY_INTO(stmt, statement(locals));
      if (stmt.no_match()) return Failure{describe_parse_error()};
      statements.push_back(stmt.take());
    }
  }

  for (LocalDecl& local : locals) {
    // Scope ends are known only once the whole body is read, so annotations wait until here. Each
    // runs from the place noted at the declaration to just before the current position. A body
    // that failed has already returned and adds none of its own.
    const Location end = updated_location();
    annotate(local.location, end.pred(),
             ast::Annotation{ast::Annotation::LocalVarDecl{std::move(local.var_type), std::move(local.name)}});
  }
  return statements;
}

ParseStatus<ast::Spanned<Statement>> Parser::statement(std::vector<LocalDecl>& locals) {
  // Taken before any keyword is consumed, so the statement's location is its first token.
  const Location start = location();
  for (std::string_view keyword : kStatementKeywords) {
    TRY_INTO(matched, exact_ident(keyword));
    if (matched.matched()) {
      // Every keyword form yields a statement or a failure, because its required steps turn
      // NoMatch into an error. That is why take() follows without a no_match test; a new form must
      // keep to this.
      TRY_INTO(stmt, statement_keyword(keyword, locals));
      return ast::Spanned<Statement>{start, stmt.take()};
    }
  }

  // Passing false allows several comma-separated declarations and has an `as` clause checked,
  // neither of which suits a `for` header.
  TRY_INTO(simple, simple_statement(false, locals));
  if (simple.no_match()) return kNoMatch;
  Statement stmt = simple.take();

  // A label looks like an expression until the colon is seen. `outer: while (x) ...` first parses
  // `outer` as a bare identifier, then finds the colon and reads the loop as the label's block. No
  // terminator is asked for after that block.
  if (const auto* expr = stmt.get<Statement::Expr>()) {
    if (const CompactText* name = bare_ident(expr->expr)) {
      TRY_INTO(colon, exact(Punctuation::Colon));
      if (colon.matched()) {
        std::string label = name->str();
        REQUIRE_INTO(body, block());
        return ast::Spanned<Statement>{start, Statement{Statement::Label{std::move(label), body.take()}}};
      }
    }
  }
  // simple_statement leaves its terminator unread because `for` headers use it too, so it is
  // required here.
  REQUIRE_INTO(end, statement_terminator());
  return ast::Spanned<Statement>{start, std::move(stmt)};
}

ParseStatus<Statement> Parser::statement_keyword(std::string_view keyword, std::vector<LocalDecl>& locals) {
  // Each form has a function of its own, so that nesting one form costs only
  // its own frame on the stack.
  if (keyword == "if") return if_statement();
  if (keyword == "while") return while_statement();
  if (keyword == "do") return do_statement();
  // Only `for` receives locals, as its header can declare a variable that is recorded with the
  // enclosing block.
  if (keyword == "for") return for_statement(locals);
  if (keyword == "spawn") return spawn_statement();
  if (keyword == "switch") return switch_statement();
  if (keyword == "try") return try_statement();
  if (keyword == "set") return set_statement();
  if (keyword == "break" || keyword == "continue") return jump_statement(keyword == "break");
  // `del` is the one keyword left at this point. A keyword added to kStatementKeywords without its
  // own test above would be parsed as `del`.
  return del_statement();
}

// noinline keeps this frame from being merged into the dispatcher's, which would make every nested
// statement pay for it. An `else` goes to the nearest `if`: in `if (a) if (b) x; else y` the inner
// call runs while the outer body is being read and takes the `else`.
[[gnu::noinline]] ParseStatus<Statement> Parser::if_statement() {
  using Arm = std::pair<ast::Spanned<Expression>, Block>;
  // Reads what follows one `if` keyword: the condition in parentheses and the body. The keyword is
  // already consumed, so the first `if` and each `else if` can share this.
  auto arm = [&]() -> ParseStatus<Arm> {
    REQUIRE_INTO(open, exact(Punctuation::LParen));
    const Location at = location();
    REQUIRE_INTO(condition, expression_ex(false));
    REQUIRE_INTO(close, exact(Punctuation::RParen));
    REQUIRE_INTO(body, block());
    return Arm{ast::Spanned<Expression>{at, condition.take()}, body.take()};
  };
  Statement::If result;
  TRY_INTO(first, arm());
  result.arms.push_back(first.take());
  while (true) {
    // Lets an `else` follow a body that is trailed by semicolons, as in `if (a) {}; else {}`. They
    // stay consumed even when no `else` comes.
    TRY_INTO(semis, skip_semicolons(*this));
    TRY_INTO(else_kw, exact_ident("else"));
    if (else_kw.no_match()) break;
    TRY_INTO(if_kw, exact_ident("if"));
    // `else if` adds another arm and loops, so a chain becomes one flat If rather than nested
    // ones. A plain `else` fills else_arm and ends the chain.
    if (if_kw.matched()) {
      TRY_INTO(more, arm());
      result.arms.push_back(more.take());
      continue;
    }
    REQUIRE_INTO(otherwise, block());
    result.else_arm = otherwise.take();
    break;
  }
  return Statement{std::move(result)};
}

[[gnu::noinline]] ParseStatus<Statement> Parser::while_statement() {
  REQUIRE_INTO(open, exact(Punctuation::LParen));
  REQUIRE_INTO(condition, expression_ex(false));
  REQUIRE_INTO(close, exact(Punctuation::RParen));
  REQUIRE_INTO(body, block());
  return Statement{Statement::While{condition.take(), body.take()}};
}

[[gnu::noinline]] ParseStatus<Statement> Parser::do_statement() {
  REQUIRE_INTO(body, block());
  // Accepts extra semicolons between the body and its `while`, as in `do { } ; while (x)`.
  TRY_INTO(semis, skip_semicolons(*this));
  REQUIRE_INTO(while_kw, exact_ident("while"));
  REQUIRE_INTO(open, exact(Punctuation::LParen));
  const Location at = location();
  REQUIRE_INTO(condition, expression_ex(false));
  REQUIRE_INTO(close, exact(Punctuation::RParen));
  REQUIRE_INTO(end, statement_terminator());
  return Statement{Statement::DoWhile{body.take(), ast::Spanned<Expression>{at, condition.take()}}};
}

[[gnu::noinline]] ParseStatus<Statement> Parser::spawn_statement() {
  // Stays empty both for `spawn` without parentheses and for `spawn()`; `spawn(10)` sets it.
  std::optional<Expression> delay;
  TRY_INTO(open, exact(Punctuation::LParen));
  if (open.matched()) {
    TRY_INTO(value, expression_ex(false));
    if (value.matched()) delay = value.take();
    REQUIRE_INTO(close, exact(Punctuation::RParen));
  }
  REQUIRE_INTO(body, block());
  return Statement{Statement::Spawn{std::move(delay), body.take()}};
}

[[gnu::noinline]] ParseStatus<Statement> Parser::set_statement() {
  REQUIRE_INTO(name, ident());
  ast::SetMode mode = ast::SetMode::Assign;
  TRY_INTO(assign, exact(Punctuation::Assign));
  // Without `=` the setting must use `in`, which is matched as punctuation and not with
  // exact_ident as `to` and `step` are.
  if (assign.no_match()) {
    TRY_INTO(in, exact(Punctuation::In));
    if (in.no_match()) return Failure{describe_parse_error()};
    mode = ast::SetMode::In;
  }
  REQUIRE_INTO(value, expression_ex(false));
  REQUIRE_INTO(end, statement_terminator());
  return Statement{Statement::Setting{name.take(), mode, value.take()}};
}

[[gnu::noinline]] ParseStatus<Statement> Parser::jump_statement(bool is_break) {
  // The label is optional: `break` leaves name empty, while `break outer` carries the label.
  // Whether such a label exists is not checked here.
  TRY_INTO(label, ident());
  std::optional<std::string> name;
  if (label.matched()) name = label.take();
  REQUIRE_INTO(end, statement_terminator());
  if (is_break) return Statement{Statement::Break{std::move(name)}};
  return Statement{Statement::Continue{std::move(name)}};
}

[[gnu::noinline]] ParseStatus<Statement> Parser::del_statement() {
  REQUIRE_INTO(value, expression_ex(false));
  REQUIRE_INTO(end, statement_terminator());
  return Statement{Statement::Del{value.take()}};
}

[[gnu::noinline]] ParseStatus<Statement> Parser::switch_statement() {
  REQUIRE_INTO(open, exact(Punctuation::LParen));
  REQUIRE_INTO(input, expression_ex(false));
  REQUIRE_INTO(close, exact(Punctuation::RParen));
  REQUIRE_INTO(brace, exact(Punctuation::LBrace));
  Statement::Switch result{input.take(), {}, std::nullopt};
  // Takes `if (...)` cases until something else appears. An `else` is read at most once and leaves
  // the loop, so it has to come last, directly before the closing brace.
  while (true) {
    TRY_INTO(if_kw, exact_ident("if"));
    if (if_kw.matched()) {
      REQUIRE_INTO(case_open, exact(Punctuation::LParen));
      // Each element is a single value or a range. `if (1, 3 to 5)` gives a Single of 1 and a
      // Range from 3 to 5, both sharing one body.
      TRY_INTO(matches, comma_list<ast::CaseMatch>(*this, [&]() -> ParseStatus<ast::CaseMatch> {
                 REQUIRE_INTO(low, expression_ex(false));
                 TRY_INTO(to, exact_ident("to"));
                 if (to.no_match()) return ast::CaseMatch{ast::CaseMatch::Single{low.take()}};
                 REQUIRE_INTO(high, expression_ex(false));
                 return ast::CaseMatch{ast::CaseMatch::Range{low.take(), high.take()}};
               }));
      // An empty list is reported but does not stop parsing: the body is still read and the case
      // is kept with no matches.
      if (matches.value().empty()) context().register_error(DMError(location(), "switch case cannot be empty"));
      REQUIRE_INTO(body, block());
      result.cases.emplace_back(ast::Spanned<std::vector<ast::CaseMatch>>{location(), matches.take()},
                                body.take());
      continue;
    }
    TRY_INTO(else_kw, exact_ident("else"));
    if (else_kw.matched()) {
      REQUIRE_INTO(body, block());
      result.default_ = body.take();
    }
    break;
  }
  REQUIRE_INTO(end, exact(Punctuation::RBrace));
  return Statement{std::move(result)};
}

[[gnu::noinline]] ParseStatus<Statement> Parser::try_statement() {
  REQUIRE_INTO(try_block, block());
  TRY_INTO(semis, skip_semicolons(*this));
  REQUIRE_INTO(catch_kw, exact_ident("catch"));
  std::vector<ast::TreePath> params;
  TRY_INTO(open, exact(Punctuation::LParen));
  // `catch` without parentheses and `catch()` both leave params empty.
  if (open.matched()) {
    TRY_INTO(list, comma_list<ast::TreePath>(*this, [&]() -> ParseStatus<ast::TreePath> {
               REQUIRE_INTO(path, tree_path());
               return std::move(path.value().segments);
             }));
    params = list.take();
  }
  REQUIRE_INTO(catch_block, block());
  return Statement{Statement::TryCatch{try_block.take(), std::move(params), catch_block.take()}};
}

// Decides between three loop forms after reading the first clause. A separator next means a
// ForLoop; otherwise the shape of that clause chooses a ForRange or a ForList.
[[gnu::noinline]] ParseStatus<Statement> Parser::for_statement(std::vector<LocalDecl>& locals) {
  REQUIRE_INTO(open, exact(Punctuation::LParen));
  // The true argument makes a `var` clause stop after one declaration, so that in `for (var/i = 0,
  // i < 5, i++)` the first comma is left for clause_separator. No match is accepted, as in `for
  // (;;)`.
  TRY_INTO(init, simple_statement(true, locals));

  auto clause_separator = [&]() -> ParseStatus<Unit> {
    ParseStatus<Unit> comma = exact(Punctuation::Comma);
    // Returns on a match or a failure alike; only a missing comma goes on to try the semicolon.
    if (!comma.no_match()) return comma;
    return exact(Punctuation::Semicolon);
  };

  TRY_INTO(separator, clause_separator());
  if (separator.matched()) {
    Statement::ForLoop loop;
    if (init.matched()) loop.init = ast::Box<Statement>(init.take());
    TRY_INTO(test, expression_ex(false));
    if (test.matched()) loop.test = test.take();
    TRY_INTO(second, clause_separator());
    // The second separator is optional, so a header may end after its test. Any clause left out
    // stays unset in loop, and `for (;;)` sets none of them.
    if (second.matched()) {
      TRY_INTO(inc, simple_statement(false, locals));
      if (inc.matched()) loop.inc = ast::Box<Statement>(inc.take());
    }
    REQUIRE_INTO(close, exact(Punctuation::RParen));
    REQUIRE_INTO(body, block());
    loop.block = body.take();
    return Statement{std::move(loop)};
  }

  // With no separator the header must name a loop variable, so an empty first clause is an error
  // from here on.
  if (init.no_match()) return Failure{DMError(location(), "for-in-list must start with variable")};
  auto not_a_variable = [&] { return Failure{DMError(location(), "for-list must start with variable")}; };
  Statement first = init.take();

  if (auto* var = first.get<Statement::Var>()) {
    ast::LocalVar& local = var->var;
    // A declaration without a value, as in `var/x in items`, continues as a list header. With a
    // value, as in `var/i = 1 to 10`, the 1 is already held in local.value as the start, and only
    // `to` and the end remain.
    if (!local.value) return for_list_header(std::move(local.var_type), std::move(local.name));
    REQUIRE_INTO(to, exact_ident("to"));
    REQUIRE_INTO(end, expression_ex(false));
    return for_range(std::move(local.var_type), std::move(local.name), std::move(*local.value), end.take());
  }

  auto* stmt_expr = first.get<Statement::Expr>();
  if (stmt_expr == nullptr) return not_a_variable();
  Expression& expr = stmt_expr->expr;

  // Here the expression parser has already consumed `in` and its right side as one node. `i in 1
  // to 5` is In with a To node on its right, so start and end are taken from that node; any other
  // right side is the list itself.
  if (auto* in = expr.get<Expression::BinaryOp>(); in && in->op == ast::BinaryOp::In) {
    const CompactText* name = bare_ident(in->lhs());
    if (name == nullptr) return not_a_variable();
    if (auto* range = in->rhs().get<Expression::BinaryOp>(); range && range->op == ast::BinaryOp::To) {
      return for_range(std::nullopt, name->str(), std::move(range->lhs()), std::move(range->rhs()));
    }
    REQUIRE_INTO(close, exact(Punctuation::RParen));
    REQUIRE_INTO(body, block());
    return Statement{Statement::ForList{std::nullopt, name->str(), ast::InputType{}, std::move(in->rhs()), body.take()}};
  }

  // For `i = 1 to 10` the expression stopped after `i = 1`, so the assignment node supplies both
  // name and start. Only plain `=` qualifies; other assignment operators reach the bare-name test
  // below and are rejected.
  if (auto* assign = expr.get<Expression::AssignOp>(); assign && assign->op == ast::AssignOp::Assign) {
    const CompactText* name = bare_ident(assign->lhs());
    if (name == nullptr) return not_a_variable();
    REQUIRE_INTO(to, exact_ident("to"));
    REQUIRE_INTO(end, expression_ex(false));
    return for_range(std::nullopt, name->str(), std::move(assign->rhs()), end.take());
  }

  // What remains must be a name alone, possibly followed by an `as` or `in` that the expression
  // did not consume.
  const CompactText* name = bare_ident(expr);
  if (name == nullptr) return not_a_variable();
  return for_list_header(std::nullopt, name->str());
}

// Continues after the loop variable's name. An empty var_type means the header used a bare name
// instead of declaring one. Both `as` and `in` may be absent, and in_list then stays empty.
[[gnu::noinline]] ParseStatus<Statement> Parser::for_list_header(std::optional<ast::VarType> var_type, std::string name) {
  ast::InputType accepted;
  TRY_INTO(as, exact_ident("as"));
  if (as.matched()) {
    REQUIRE_INTO(types, input_type());
    accepted = types.value();
  }
  std::optional<Expression> in_list;
  TRY_INTO(in, exact(Punctuation::In));
  if (in.matched()) {
    REQUIRE_INTO(list, expression_ex(false));
    // `in` may still turn out to introduce a range: in `in 1 to 5` the expression just read is the
    // start, and for_range takes over before any parenthesis is consumed.
    TRY_INTO(to, exact_ident("to"));
    if (to.matched()) {
      REQUIRE_INTO(end, expression_ex(false));
      return for_range(std::move(var_type), std::move(name), list.take(), end.take());
    }
    in_list = list.take();
  }
  REQUIRE_INTO(close, exact(Punctuation::RParen));
  REQUIRE_INTO(body, block());
  return Statement{
      Statement::ForList{std::move(var_type), std::move(name), accepted, std::move(in_list), body.take()}};
}

// Common ending for every range spelling. Callers must have consumed the end value but not the
// closing parenthesis, because an optional `step` comes between them. Without `step` the field
// stays empty and no default is filled in here.
ParseStatus<Statement> Parser::for_range(std::optional<ast::VarType> var_type, std::string name,
                                         Expression start, Expression end) {
  std::optional<Expression> step;
  TRY_INTO(step_kw, exact_ident("step"));
  if (step_kw.matched()) {
    REQUIRE_INTO(value, expression_ex(false));
    step = value.take();
  }
  REQUIRE_INTO(close, exact(Punctuation::RParen));
  REQUIRE_INTO(body, block());
  return Statement{Statement::ForRange{std::move(var_type), std::move(name), std::move(start), std::move(end),
                                       std::move(step), body.take()}};
}

// Parses the statements that may also stand in a `for` header and never consumes their terminator.
// With in_for set, a `var` reads one declaration and leaves any `as` clause for for_list_header.
[[gnu::noinline]] ParseStatus<Statement> Parser::simple_statement(bool in_for, std::vector<LocalDecl>& locals) {
  TRY_INTO(var_kw, exact_ident("var"));
  if (var_kw.matched()) {
    std::vector<ast::LocalVar> decls;
    // Marks where the current declaration starts, so flag warnings point at it; it is moved
    // forward after each comma.
    Location decl_loc = location();
    while (true) {
      REQUIRE_INTO(path, tree_path());
      ast::TreePath segments = std::move(path.value().segments);
      if (segments.empty()) return Failure{DMError(location(), "'var' must be followed by a name")};
      ast::LocalVar local;
      // The last path segment is the name and the ones before it are flags and type. For
      // `var/obj/item/x`, x becomes the name and obj, item go on to split_var_flags. An empty path
      // has to be refused first, as back() needs an element.
      local.name = std::move(segments.back());
      segments.pop_back();
      local.var_type.type_path = ast::split_var_flags(std::move(segments), local.var_type.flags);
      for (const LocalFlagWarning& w : kLocalFlagWarnings) {
        if (local.var_type.flags.contains(w.bit)) {
          DMError warn(decl_loc, std::string(w.text));
          warn.set_severity(Severity::Warning).set_errortype(w.kind);
          context().register_error(std::move(warn));
        }
      }
      REQUIRE_INTO(suffix, var_suffix());
      // Dimensions make the variable a list: `var/obj/x[5]` gets the type path list, obj. This has
      // to be done before suffix is moved from below.
      if (!suffix.value().dimensions.empty()) {
        local.var_type.type_path.insert(local.var_type.type_path.begin(), "list");
      }
      // Copies the type and name, because local itself is moved into decls later. With annotations
      // off nothing is recorded, and block() has none to emit.
      if (annotations) locals.push_back({location(), local.var_type, local.name});

      TRY_INTO(assign, exact(Punctuation::Assign));
      if (assign.matched()) {
        REQUIRE_INTO(value, expression_ex(false));
        local.value = value.take();
      } else {
        // Only without an explicit `=` does the suffix supply the initial value; with one, the
        // written value is used and the suffix affects the type alone.
        local.value = std::move(suffix.value()).into_initializer();
      }
      if (!in_for) {
        REQUIRE_INTO(specifier, input_specifier());
        // The clause is consumed and produces only a warning, so the declaration is kept as if it
        // had not been written.
        if (!specifier.value().first.empty() || specifier.value().second) {
          DMError warn(location(), "'as' clause has no effect on local variables");
          warn.set_severity(Severity::Warning).set_errortype("as_local_var");
          context().register_error(std::move(warn));
        }
      }
      decls.push_back(std::move(local));
      // Leaves before the comma test, since in a `for` header that comma separates clauses.
      if (in_for) break;
      TRY_INTO(comma, exact(Punctuation::Comma));
      if (!comma.matched()) break;
      decl_loc = location();
    }
    // A lone declaration becomes Var, the form for_statement looks for. As in_for stops after one,
    // a header never yields Vars.
    if (decls.size() == 1) return Statement{Statement::Var{std::move(decls.front())}};
    return Statement{Statement::Vars{std::move(decls)}};
  }

  TRY_INTO(return_kw, exact_ident("return"));
  if (return_kw.matched()) {
    TRY_INTO(value, expression_ex(false));
    std::optional<Expression> result;
    // A bare `return` leaves result empty, whereas CRASH and throw insist on a value.
    if (value.matched()) result = value.take();
    return Statement{Statement::Return{std::move(result)}};
  }

  TRY_INTO(crash_kw, exact_ident("CRASH"));
  if (crash_kw.matched()) {
    REQUIRE_INTO(open, exact(Punctuation::LParen));
    REQUIRE_INTO(value, expression_ex(false));
    REQUIRE_INTO(close, exact(Punctuation::RParen));
    return Statement{Statement::Crash{value.take()}};
  }

  TRY_INTO(throw_kw, exact_ident("throw"));
  if (throw_kw.matched()) {
    REQUIRE_INTO(value, expression_ex(false));
    return Statement{Statement::Throw{value.take()}};
  }

  TRY_INTO(goto_kw, exact_ident("goto"));
  if (goto_kw.matched()) {
    REQUIRE_INTO(label, ident());
    return Statement{Statement::Goto{label.take()}};
  }

  // Tried last, so the keywords above are not taken for identifiers. NoMatch is passed on because
  // its meaning depends on the caller: block() reports an error, while a `for` header treats the
  // clause as left out.
  TRY_INTO(expr, expression_ex(false));
  if (expr.no_match()) return kNoMatch;
  return Statement{Statement::Expr{expr.take()}};
}

}  // namespace tarnwick::parser
