// Statements are parsed only for a parser that asks for proc bodies; every
// case here goes through a whole environment with that option on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick/parse_env.h"

namespace {

using namespace tarnwick;
using ast::Statement;
using dmtest::parse_env;

using Lines = std::vector<std::string>;

// Every body below is the braced body of the proc /proc/f, on line 1.
constexpr std::string_view kHead = "/proc/f() ";

// An empty `text` contains no non-empty part, so the empty string failure_of returns for a body
// that parsed also fails the caller's check.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Owns the environment that the tree lives in. block() and at() hand out references into it, so a
// test keeps the Body in a named variable while it looks at statements; diagnostics() returns its
// lines by value and can be called on a temporary.
struct Body {
  std::unique_ptr<dmtest::ParsedEnv> env;
  // The empty first argument goes with kHead, which declares f at the root and under no type.
  const ast::Block& block() const { return env->code("", "f"); }
  const Statement& at(std::size_t i) const { return block().at(i).elem; }
  Lines diagnostics() const { return env->diagnostics(); }
};

// The newline ends the last declaration. `code` is not limited to one body: text after the closing
// brace and a newline can declare more procs, as FailedBodiesAreCountedAndReported does.
Body parse_body(std::string_view code) {
  return Body{parse_env(std::string(kHead) + std::string(code) + "\n", /*parse_bodies=*/true)};
}

// The column on line 1 where `part` starts in the body `code`.
std::uint16_t column_of(std::string_view code, std::string_view part) {
  // Columns count from 1 and kHead is 10 characters long, so for ")" in "{ ) }", found at index 2,
  // the result is 10 + 2 + 1 = 13. The first occurrence counts, so `part` needs enough text to be
  // unique. A part that does not occur makes the sum wrap round to 10, the column just before the
  // body.
  return static_cast<std::uint16_t>(kHead.size() + code.find(part) + 1);
}

// The parse error of a body that must fail; checks that it was counted,
// stored with the proc and registered (after `earlier` other diagnostics).
std::string failure_of(std::string_view code, std::size_t earlier = 0) {
  // The checks here are non-fatal because gtest's ASSERT macros need a function returning void;
  // the steps that would read something absent are guarded by hand instead.
  Body body = parse_body(code);
  // A bad body spoils that proc alone; the environment as a whole still counts as loaded.
  EXPECT_FALSE(body.env->fatal) << code;
  EXPECT_EQ(body.env->bodies_failed, 1u) << code;
  const auto& state = body.env->proc("", "f").bodies.back().code.state;
  const auto* invalid = std::get_if<objtree::ProcCode::Invalid>(&state);
  if (invalid == nullptr) {
    ADD_FAILURE() << "body parsed: " << code;
    return {};
  }
  // `earlier` is the number of diagnostics reported before the error itself, such as the warning
  // that "{ var/; }" gives first. The parse error has to be the last one registered.
  EXPECT_EQ(body.env->context.errors.size(), earlier + 1) << code;
  // The size check above does not stop the function, so back() is guarded against an empty list.
  if (!body.env->context.errors.empty()) {
    EXPECT_EQ(body.env->context.errors.back().description, invalid->error.description);
  }
  return invalid->error.description;
}

// Yields a value for a bare integer literal alone: a prefix operator, a follow or any other kind
// of expression gives nullopt. Since nullopt equals no integer, callers can compare the result
// directly with a number.
std::optional<std::int32_t> int_of(const ast::Expression& expr) {
  const auto* base = expr.get<ast::Expression::Base>();
  if (!base || !base->unary().empty() || !base->follow().empty()) return std::nullopt;
  const auto* i = base->term.elem.get<ast::Term::Int>();
  return i ? std::optional<std::int32_t>(i->value) : std::nullopt;
}

// The same strictness as int_of, for a bare identifier. Anything else gives "", which differs from
// each name the tests ask for.
std::string ident_of(const ast::Expression& expr) {
  const auto* base = expr.get<ast::Expression::Base>();
  if (!base || !base->unary().empty() || !base->follow().empty()) return "";
  const auto* i = base->term.elem.get<ast::Term::Ident>();
  return i ? i->name.str() : "";
}

// The name of the proc called by an expression statement `name()`.
std::string call_of(const Statement& stmt) {
  // Unlike int_of and ident_of, this does not look at prefix operators or follows; it reports the
  // name of the call at the base of the expression.
  const auto* e = stmt.get<Statement::Expr>();
  if (!e) return "";
  const auto* base = e->expr.get<ast::Expression::Base>();
  if (!base) return "";
  const auto* call = base->term.elem.get<ast::Term::Call>();
  return call ? call->name() : "";
}

TEST(Statements, EmptyBlocks) {
  // Stray semicolons add no statements, so "{ ; ; }" gives the same empty block as "{ }" and still
  // counts as a body parsed without failure.
  for (const char* code : {"{ }", "{ ; ; }"}) {
    Body body = parse_body(code);
    EXPECT_TRUE(body.block().empty()) << code;
    EXPECT_EQ(body.env->bodies_ok, 1u);
  }
  // Unbraced, ';' is an empty block; '}' is left for the enclosing block.
  Body body = parse_body("{ if (a) ; if (b) }");
  // Two siblings prove that the first ';' was used up as the body of `if (a)`. Had it been
  // skipped, `if (b)` would have become that body and the block would hold one statement.
  ASSERT_EQ(body.block().size(), 2u);
  EXPECT_TRUE(body.at(0).get<Statement::If>()->arms[0].second.empty());
  EXPECT_TRUE(body.at(1).get<Statement::If>()->arms[0].second.empty());
}

TEST(Statements, IfArmsAndElse) {
  {
    // After the arm the parser looks for an else; finding `g` instead, it must leave that token
    // for the enclosing block, where it becomes the second statement.
    Body body = parse_body("{ if (a) f(); g(); }");
    ASSERT_EQ(body.block().size(), 2u);
    const auto* s = body.at(0).get<Statement::If>();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->arms.size(), 1u);
    EXPECT_FALSE(s->else_arm.has_value());
    EXPECT_EQ(call_of(body.at(1)), "g");
  }
  {
    // An extra ';' between an arm and its else is passed over, so the else still joins the if and
    // the block holds one statement.
    Body body = parse_body("{ if (a) f(); ; else g(); }");
    ASSERT_EQ(body.block().size(), 1u);
    const auto* s = body.at(0).get<Statement::If>();
    ASSERT_EQ(s->arms.size(), 1u);
    ASSERT_TRUE(s->else_arm.has_value());
    EXPECT_EQ(call_of(s->else_arm->at(0).elem), "g");
  }
  {
    const char* code = "{ if (a) f(); else if (b) g(); else h(); }";
    Body body = parse_body(code);
    ASSERT_EQ(body.block().size(), 1u);
    const auto* s = body.at(0).get<Statement::If>();
    // `else if` extends the flat list of arms rather than nesting a second if inside else_arm,
    // which is left for the final plain else.
    ASSERT_EQ(s->arms.size(), 2u);
    // A condition is located at its opening parenthesis: "(a)" is at index 5 of the body, so
    // column 10 + 5 + 1 = 16.
    EXPECT_EQ(s->arms[0].first.location, error::Location(1, 1, column_of(code, "(a)")));
    EXPECT_EQ(s->arms[1].first.location, error::Location(1, 1, column_of(code, "(b)")));
    EXPECT_EQ(ident_of(s->arms[1].first.elem), "b");
    EXPECT_EQ(call_of(s->else_arm->at(0).elem), "h");
    // The statement itself is located at its keyword.
    EXPECT_EQ(body.block()[0].location, error::Location(1, 1, column_of(code, "if")));
  }
  // An unbraced arm needs its terminator: without a ';' after f(), the else cannot follow.
  EXPECT_TRUE(contains(failure_of("{ if (a) f() else g(); }"), "got 'else', expected one of: "));
}

TEST(Statements, Loops) {
  {
    // The ';' between the block and `while` is accepted here too, and the condition is again
    // located at its parenthesis.
    const char* code = "{ do { f(); } ; while (x); }";
    Body body = parse_body(code);
    const auto* s = body.at(0).get<Statement::DoWhile>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->block.size(), 1u);
    EXPECT_EQ(ident_of(s->condition.elem), "x");
    EXPECT_EQ(s->condition.location, error::Location(1, 1, column_of(code, "(x)")));
  }
  // The closing `while (x)` must be ended by a terminator; another statement cannot follow it
  // directly.
  EXPECT_TRUE(contains(failure_of("{ do { f(); } while (x) g(); }"), "got 'g', expected one of: "));
  {
    Body body = parse_body("{ while (x) f(); }");
    const auto* s = body.at(0).get<Statement::While>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ident_of(s->condition), "x");
  }
  // The whole text is compared, which shows that '(' is the sole thing tried at this point.
  EXPECT_EQ(failure_of("{ while x f(); }"), "got 'x', expected one of: '('");
}

TEST(Statements, ForRanges) {
  struct Row {
    const char* code;
    bool has_var_type;
    const char* name;
    std::int32_t start, end;
    std::optional<std::int32_t> step;
  };
  // The rows mix the choices a range header offers: declared or existing variable, '=' or `in`
  // before the start value, and a step or none. All of them must end in the same ForRange shape.
  const Row rows[] = {
      {"{ for (var/i = 1 to 10 step 2) f(); }", true, "i", 1, 10, 2},
      {"{ for (x in 1 to 5 step 2) f(); }", false, "x", 1, 5, 2},
      {"{ for (var/i in 1 to 3) f(); }", true, "i", 1, 3, std::nullopt},
      {"{ for (i = 4 to 6) f(); }", false, "i", 4, 6, std::nullopt},
  };
  for (const Row& row : rows) {
    Body body = parse_body(row.code);
    // Checked before at(0) is read, so a row that does not parse is named by its code.
    ASSERT_EQ(body.env->bodies_failed, 0u) << row.code;
    const auto* s = body.at(0).get<Statement::ForRange>();
    ASSERT_NE(s, nullptr) << row.code;
    EXPECT_EQ(s->var_type.has_value(), row.has_var_type) << row.code;
    if (s->var_type) {
      // The last path segment is the variable's name and not part of its type, so `var/i` leaves
      // an empty type path.
      EXPECT_TRUE(s->var_type->type_path.empty());
      EXPECT_EQ(s->var_type->flags.bits, 0);
    }
    EXPECT_EQ(s->name, row.name);
    EXPECT_EQ(int_of(s->start), row.start) << row.code;
    EXPECT_EQ(int_of(s->end), row.end) << row.code;
    // Both sides are optionals, so a header without a step matches a row whose step is nullopt.
    EXPECT_EQ(s->step ? int_of(*s->step) : std::nullopt, row.step) << row.code;
    EXPECT_EQ(s->block.size(), 1u);
  }
}

TEST(Statements, ForLoops) {
  // Commas and semicolons are interchangeable as header separators and must give the same tree.
  for (const char* code : {"{ for (var/i = 1, i <= 10, i++) f(); }", "{ for (var/i = 1; i <= 10; i++) f(); }"}) {
    Body body = parse_body(code);
    const auto* s = body.at(0).get<Statement::ForLoop>();
    ASSERT_NE(s, nullptr) << code;
    ASSERT_TRUE(s->init.has_value());
    // init is an optional around a pointer to a statement, hence the two dereferences. The
    // has_value check before it has to come first.
    const auto* init = (*s->init)->get<Statement::Var>();
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init->var.name, "i");
    EXPECT_EQ(int_of(*init->var.value), 1);
    EXPECT_TRUE(s->test.has_value());
    ASSERT_TRUE(s->inc.has_value());
    EXPECT_TRUE((*s->inc)->is<Statement::Expr>());
  }
  {
    Body body = parse_body("{ for (;;) f(); }");
    // Both separators are present, so this is a loop with its three parts left out. Without
    // separators an empty header is an error, as `for ()` in ForLists shows.
    const auto* s = body.at(0).get<Statement::ForLoop>();
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->init || s->test || s->inc);
  }
  {
    // The increment can be dropped along with the separator before it.
    Body body = parse_body("{ for (i = 0; i < 3) f(); }");
    const auto* s = body.at(0).get<Statement::ForLoop>();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->init && s->test);
    EXPECT_FALSE(s->inc.has_value());
  }
  {
    // In a header, one declaration only: ", b" is the separator and the test.
    Body body = parse_body("{ for (var/a = 1, b) f(); }");
    const auto* s = body.at(0).get<Statement::ForLoop>();
    ASSERT_NE(s, nullptr);
    // A Var, not the Vars that `var/a = 1, b` gives as an ordinary statement (see LocalVars).
    EXPECT_TRUE((*s->init)->is<Statement::Var>());
    EXPECT_EQ(ident_of(*s->test), "b");
    EXPECT_FALSE(s->inc.has_value());
  }
}

TEST(Statements, ForLists) {
  {
    // With no `to` after L, `x in L` is a walk over a list; `x in 1 to 5` in ForRanges starts the
    // same way but becomes a range.
    Body body = parse_body("{ for (x in L) f(); }");
    const auto* s = body.at(0).get<Statement::ForList>();
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->var_type.has_value());
    EXPECT_EQ(s->name, "x");
    EXPECT_TRUE(s->input_type.empty());
    EXPECT_EQ(ident_of(*s->in_list), "L");
  }
  {
    // The path before the name goes to var_type and the `as` clause to input_type; the two are
    // kept apart even when both say mob.
    Body body = parse_body("{ for (var/mob/M as mob in world) f(); }");
    const auto* s = body.at(0).get<Statement::ForList>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->var_type->type_path, ast::TreePath{"mob"});
    EXPECT_EQ(s->name, "M");
    EXPECT_EQ(s->input_type.bits, ast::InputType::MOB);
    EXPECT_EQ(ident_of(*s->in_list), "world");
  }
  {
    Body body = parse_body("{ for (var/obj/O) f(); }");
    // A declared variable alone is enough for a list loop; in_list then stays empty, and the
    // parser does not fill in a default.
    const auto* s = body.at(0).get<Statement::ForList>();
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->in_list.has_value());
  }
  EXPECT_EQ(failure_of("{ for () f(); }"), "for-in-list must start with variable");
  // The loop variable must be a bare name: a literal, a member access and a compound assignment
  // are each refused with the same text. The empty header above has a message of its own.
  for (const char* code : {"{ for (5) f(); }", "{ for (a.b in L) f(); }", "{ for (x += 1) f(); }"}) {
    EXPECT_EQ(failure_of(code), "for-list must start with variable") << code;
  }
  // A lone initialised variable is taken as the start of a range, so the parser goes on to ask for
  // `to`. A separator in its place would have made it a loop.
  EXPECT_TRUE(contains(failure_of("{ for (var/x = 5) f(); }"), "to"));
}

TEST(Statements, SpawnSwitchTry) {
  {
    // Empty parentheses and none at all mean the same: no delay is stored, rather than a zero.
    Body body = parse_body("{ spawn(10) f(); spawn() g(); spawn h(); }");
    ASSERT_EQ(body.block().size(), 3u);
    EXPECT_EQ(int_of(*body.at(0).get<Statement::Spawn>()->delay), 10);
    EXPECT_FALSE(body.at(1).get<Statement::Spawn>()->delay.has_value());
    EXPECT_FALSE(body.at(2).get<Statement::Spawn>()->delay.has_value());
  }
  {
    // One header covers several rules: a case can mix single values and ranges, a trailing comma
    // adds no match, and the last call needs no ';' before the closing brace.
    Body body = parse_body("{ switch (x) { if (1, 2 to 4) a(); if (5,) b(); else c() } }");
    const auto* s = body.at(0).get<Statement::Switch>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ident_of(s->input), "x");
    ASSERT_EQ(s->cases.size(), 2u);
    const auto& first = s->cases[0].first.elem;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(int_of(std::get<ast::CaseMatch::Single>(first[0].v).value), 1);
    const auto& range = std::get<ast::CaseMatch::Range>(first[1].v);
    EXPECT_EQ(int_of(range.low), 2);
    EXPECT_EQ(int_of(range.high), 4);
    // `if (5,)` holds one match, the 5.
    ASSERT_EQ(s->cases[1].first.elem.size(), 1u);
    ASSERT_TRUE(s->default_.has_value());
    EXPECT_EQ(call_of(s->default_->at(0).elem), "c");
  }
  {
    // An empty case is reported but does not fail the body, so this case reads the diagnostics
    // instead of using failure_of. The search text is ") a" because a plain ")" would find the one
    // after x; index 19 gives column 30.
    const char* code = "{ switch (x) { if () a(); } }";
    Body body = parse_body(code);
    EXPECT_EQ(body.diagnostics(),
              (Lines{fmt::format("1:{}: error: switch case cannot be empty", column_of(code, ") a"))}));
    // The case is kept with an empty match list, so code that walks the cases has to allow for one
    // without matches.
    ASSERT_EQ(body.at(0).get<Statement::Switch>()->cases.size(), 1u);
    EXPECT_TRUE(body.at(0).get<Statement::Switch>()->cases[0].first.elem.empty());
  }
  EXPECT_TRUE(contains(failure_of("{ switch (x) { if (,1) a(); } }"), "got '1', expected one of: "));
  EXPECT_TRUE(contains(failure_of("{ switch (x) { if (1 2) a(); } }"), "got '2', expected one of: "));
  // Between switch cases a ';' is not passed over, unlike between the arms of an if.
  EXPECT_TRUE(contains(failure_of("{ switch (x) { if (1) { a(); } ; if (2) { b(); } } }"), "got ';'"));
  // else closes the list of cases; after it no further `if` is taken.
  EXPECT_TRUE(contains(failure_of("{ switch (x) { else a(); if (1) b(); } }"), "got 'if'"));
  {
    Body body = parse_body("{ try { f(); } catch { g(); } }");
    const auto* s = body.at(0).get<Statement::TryCatch>();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->catch_params.empty());
    EXPECT_EQ(s->try_block.size(), 1u);
    EXPECT_EQ(s->catch_block.size(), 1u);
  }
  {
    Body body = parse_body("{ try { f(); } ; catch (/datum/e, x) { g(); } }");
    const auto* s = body.at(0).get<Statement::TryCatch>();
    ASSERT_NE(s, nullptr);
    // Each parameter is stored as a path. The leading '/' leaves no trace, so /datum/e has two
    // segments and the bare x has one.
    EXPECT_EQ(s->catch_params, (std::vector<ast::TreePath>{{"datum", "e"}, {"x"}}));
  }
}

TEST(Statements, SettingsJumpsAndLabels) {
  {
    // `=` and `in` are kept apart by the mode; the value goes into the same kind of statement
    // either way.
    Body body = parse_body("{ set name = 1; set src in usr; }");
    EXPECT_EQ(body.at(0).get<Statement::Setting>()->mode, ast::SetMode::Assign);
    EXPECT_EQ(body.at(0).get<Statement::Setting>()->name, "name");
    EXPECT_EQ(body.at(1).get<Statement::Setting>()->mode, ast::SetMode::In);
  }
  EXPECT_TRUE(contains(failure_of("{ set 5 = 1; }"), "identifier"));
  EXPECT_TRUE(contains(failure_of("{ set x 1; }"), "got '1', expected one of: '=', 'in'"));
  {
    // break and continue take an optional label, and without one they store nullopt rather than an
    // empty name. goto has no such form: `goto;` fails below.
    Body body = parse_body("{ break; break outer; continue; continue inner; goto top; }");
    ASSERT_EQ(body.block().size(), 5u);
    EXPECT_FALSE(body.at(0).get<Statement::Break>()->label.has_value());
    EXPECT_EQ(body.at(1).get<Statement::Break>()->label, "outer");
    EXPECT_FALSE(body.at(2).get<Statement::Continue>()->label.has_value());
    EXPECT_EQ(body.at(3).get<Statement::Continue>()->label, "inner");
    EXPECT_EQ(body.at(4).get<Statement::Goto>()->label, "top");
  }
  EXPECT_TRUE(contains(failure_of("{ goto; }"), "identifier"));
  {
    // The braces after the colon belong to the label, so its statement owns the block.
    Body body = parse_body("{ top: { f(); } }");
    const auto* s = body.at(0).get<Statement::Label>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name, "top");
    EXPECT_EQ(s->block.size(), 1u);
  }
  // A label must be a bare identifier; a call followed by ':' is read as an expression and stops
  // at the colon.
  EXPECT_TRUE(contains(failure_of("{ f(): { g(); } }"), "got ':'"));
}

TEST(Statements, LocalVars) {
  {
    // A flag without effect is still recorded: tmp draws a warning and is_tmp() holds all the
    // same. static and const draw none.
    const char* code = "{ var/tmp/x; var/static/y; var/const/z; }";
    Body body = parse_body(code);
    EXPECT_EQ(body.diagnostics(), (Lines{fmt::format("1:{}: warning: var/tmp has no effect here (tmp_no_effect)",
                                                     column_of(code, "var/tmp"))}));
    ASSERT_EQ(body.block().size(), 3u);
    EXPECT_TRUE(body.at(0).get<Statement::Var>()->var.var_type.flags.is_tmp());
    EXPECT_TRUE(body.at(1).get<Statement::Var>()->var.var_type.flags.is_static());
  }
  {
    const char* code = "{ var/Vondrel_final/Vondrel_private/Vondrel_protected/v; }";
    // Each warning points at the start of the declaration, index 2 of the body and so column 13,
    // not at the flag it is about. They come in the order of the flags.
    EXPECT_EQ(parse_body(code).diagnostics(),
              (Lines{"1:13: warning: var/final has no effect here (final_no_effect)",
                     "1:13: warning: var/Vondrel_private has no effect here (private_var)",
                     "1:13: warning: var/Vondrel_protected has no effect here (protected_var)"}));
  }
  {
    // Brackets after the name turn the type into a list. A size without an initialiser becomes a
    // `new` with that size as argument, empty brackets give no value, and an explicit initialiser
    // takes the place of the sized `new`.
    Body body = parse_body("{ var/x[3]; var/y[]; var/z[3] = null; }");
    const auto& x = body.at(0).get<Statement::Var>()->var;
    EXPECT_EQ(x.var_type.type_path, ast::TreePath{"list"});
    ASSERT_TRUE(x.value.has_value());
    const auto* made = x.value->get<ast::Expression::Base>()->term.elem.get<ast::Term::New>();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(int_of(made->args->at(0)), 3);
    const auto& y = body.at(1).get<Statement::Var>()->var;
    EXPECT_EQ(y.var_type.type_path, ast::TreePath{"list"});
    EXPECT_FALSE(y.value.has_value());
    const auto& z = body.at(2).get<Statement::Var>()->var;
    EXPECT_EQ(z.var_type.type_path, ast::TreePath{"list"});
    ASSERT_TRUE(z.value.has_value());
    EXPECT_TRUE(z.value->get<ast::Expression::Base>()->term.elem.is<ast::Term::Null>());
  }
  {
    const char* code = "{ var/x as num; }";
    Body body = parse_body(code);
    // The clause is read to its end before the warning is given, so the position is that of the
    // following ';': index 14, column 25. The declaration itself is kept.
    EXPECT_EQ(body.diagnostics(),
              (Lines{fmt::format("1:{}: warning: 'as' clause has no effect on local variables (as_local_var)",
                                 column_of(code, "; }"))}));
    EXPECT_TRUE(body.at(0).is<Statement::Var>());
  }
  {
    Body body = parse_body("{ var/a = 1, b, c = 3; }");
    // Several names after one `var` become one Vars statement that keeps their order; a single
    // name gives a plain Var.
    const auto* s = body.at(0).get<Statement::Vars>();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->vars.size(), 3u);
    EXPECT_EQ(s->vars[0].name, "a");
    EXPECT_FALSE(s->vars[1].value.has_value());
    EXPECT_EQ(int_of(*s->vars[2].value), 3);
  }
  // The lone '/' has no effect, and then the declaration has no name.
  EXPECT_EQ(failure_of("{ var/; }", 1), "'var' must be followed by a name");
}

TEST(Statements, SimpleStatementsAndErrors) {
  {
    Body body = parse_body("{ return; return 2; throw x; CRASH(\"no\"); del x; }");
    ASSERT_EQ(body.block().size(), 5u);
    EXPECT_FALSE(body.at(0).get<Statement::Return>()->value.has_value());
    EXPECT_EQ(int_of(*body.at(1).get<Statement::Return>()->value), 2);
    EXPECT_TRUE(body.at(2).is<Statement::Throw>());
    EXPECT_TRUE(body.at(3).is<Statement::Crash>());
    EXPECT_TRUE(body.at(4).is<Statement::Del>());
  }
  // CRASH and throw need an operand, which return does not, and two assignments need a terminator
  // between them.
  for (const char* code : {"{ CRASH(); }", "{ throw; }", "{ x = 1 y = 2 }"}) {
    EXPECT_TRUE(contains(failure_of(code), "expected one of: ")) << code;
  }
  // At the start of a statement the parser tries the alternatives in this order. The text ends in
  // a comma because the rest of the list is left open; reordering or adding a keyword in this part
  // changes the message.
  EXPECT_TRUE(contains(failure_of("{ ) }"),
                       "got ')', expected one of: '}', ';', if, while, do, for, spawn, switch, try, set, "
                       "break, continue, del, var, return, CRASH, throw, goto, "));
}

TEST(Statements, FailedBodiesAreCountedAndReported) {
  // The string closes f early and declares two more procs. The body of h is a single statement
  // without braces, ended by the newline parse_body adds.
  Body body = parse_body("{ ) }\n/proc/g() { return 1; }\n/proc/h() return 2");
  EXPECT_FALSE(body.env->fatal);
  // Parsing goes on after f fails, so g and h still get their trees and the one error is f's ')'
  // at column 13.
  EXPECT_EQ(body.env->bodies_ok, 2u);
  EXPECT_EQ(body.env->bodies_failed, 1u);
  ASSERT_EQ(body.env->context.errors.size(), 1u);
  EXPECT_EQ(body.env->context.errors[0].location, error::Location(1, 1, 13));
  const auto& h = body.env->code("", "h");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(int_of(*h[0].elem.get<Statement::Return>()->value), 2);
}

}  // namespace
