// Expressions, terms, call arguments, prefabs and input specifiers.

#include <fmt/format.h>

#include "tarnwick/parser.h"

namespace tarnwick::parser {

using ast::Box;
using ast::OperandPair;
using ast::Expression;
using ast::FieldAccessKind;
using ast::NameChain;
using ast::PathOp;
using ast::Spanned;
using ast::Term;
using ast::UnaryOp;
using Ann = ast::Annotation;

namespace {

constexpr std::string_view kNestedTooDeeply = "expression nested too deeply";

constexpr std::size_t kNoRow = OPERATOR_TABLE.size();

// The row of each punctuation in `OPERATOR_TABLE` (the first with it), or
// `kNoRow`: the operator after every operand is looked up in one step.
constexpr std::array<std::uint8_t, lexer::kPunctuationCount> kRowOfPunct = [] {
  std::array<std::uint8_t, lexer::kPunctuationCount> rows{};
  rows.fill(static_cast<std::uint8_t>(kNoRow));
  for (std::size_t i = OPERATOR_TABLE.size(); i-- > 0;)
    rows[static_cast<std::size_t>(OPERATOR_TABLE[i].token)] = static_cast<std::uint8_t>(i);
  return rows;
}();

std::size_t operator_row(const Token& token) {
  const auto* p = token.get_if<Token::Punct>();
  return p ? kRowOfPunct[static_cast<std::size_t>(p->value)] : kNoRow;
}

struct UnaryToken {
  Punctuation token;
  UnaryOp op;
};
constexpr std::array<UnaryToken, 5> kPrefixOperators = {{
    {Punctuation::Sub, UnaryOp::Neg},
    {Punctuation::Not, UnaryOp::Not},
    {Punctuation::BitNot, UnaryOp::BitNot},
    {Punctuation::PlusPlus, UnaryOp::PreIncr},
    {Punctuation::MinusMinus, UnaryOp::PreDecr},
}};
constexpr std::array<UnaryToken, 2> kPostfixOperators = {{
    {Punctuation::PlusPlus, UnaryOp::PostIncr},
    {Punctuation::MinusMinus, UnaryOp::PostDecr},
}};

// The token after every operand is classified against these tables, so each
// is also laid out by punctuation: for each punctuation (and a last slot for
// tokens that are none) the value of its first row, or `kNone`.
constexpr std::uint8_t kNone = 0xFF;
using ByPunct = std::array<std::uint8_t, lexer::kPunctuationCount + 1>;

template <class Row, std::size_t N, class Value>
constexpr ByPunct by_punct(const std::array<Row, N>& table, Value value) {
  ByPunct out{};
  out.fill(kNone);
  for (std::size_t i = N; i-- > 0;)
    out[static_cast<std::size_t>(table[i].token)] = static_cast<std::uint8_t>(value(table[i]));
  return out;
}

// The slot of `token` in a `ByPunct` table.
std::size_t punct_slot(const Token& token) {
  const auto* p = token.get_if<Token::Punct>();
  return p ? static_cast<std::size_t>(p->value) : lexer::kPunctuationCount;
}

constexpr auto unary_value = [](const UnaryToken& row) { return row.op; };
constexpr ByPunct kPrefixByPunct = by_punct(kPrefixOperators, unary_value);
constexpr ByPunct kPostfixByPunct = by_punct(kPostfixOperators, unary_value);

struct AccessToken {
  Punctuation token;
  FieldAccessKind kind;
};
// The tokens of field steps; only the colon written against the name before
// it (`CloseColon`) is an accessor, never the free-standing one.
constexpr std::array<AccessToken, 4> kAccessors = {{
    {Punctuation::Dot, FieldAccessKind::Dot},
    {Punctuation::CloseColon, FieldAccessKind::Colon},
    {Punctuation::SafeDot, FieldAccessKind::SafeDot},
    {Punctuation::SafeColon, FieldAccessKind::SafeColon},
}};

constexpr ByPunct kAccessorByPunct =
    by_punct(kAccessors, [](const AccessToken& row) { return row.kind; });

std::optional<FieldAccessKind> accessor_for(const Token& token) {
  const std::uint8_t kind = kAccessorByPunct[punct_slot(token)];
  if (kind == kNone) return std::nullopt;
  return static_cast<FieldAccessKind>(kind);
}

enum class Keyword : std::uint8_t { Null, As, New, List, Pick, Call, Input, Locate };
struct KeywordRow {
  std::string_view word;
  Keyword keyword;
};
// The words that begin a keyword term, compared byte for byte.
constexpr std::array<KeywordRow, 8> kKeywords = {{
    {"null", Keyword::Null},
    {"as", Keyword::As},
    {"new", Keyword::New},
    {"list", Keyword::List},
    {"pick", Keyword::Pick},
    {"call", Keyword::Call},
    {"input", Keyword::Input},
    {"locate", Keyword::Locate},
}};

// The first bytes of the keywords: most names are ruled out by one load.
constexpr std::array<bool, 256> kKeywordFirstByte = [] {
  std::array<bool, 256> out{};
  for (const auto& row : kKeywords) out[static_cast<unsigned char>(row.word.front())] = true;
  return out;
}();

std::optional<Keyword> keyword_of(std::string_view name) {
  if (name.empty() || !kKeywordFirstByte[static_cast<unsigned char>(name.front())])
    return std::nullopt;
  for (const auto& row : kKeywords)
    if (row.word == name) return row.keyword;
  return std::nullopt;
}

struct SeparatorToken {
  Punctuation token;
  PathOp op;
};
constexpr std::array<SeparatorToken, 3> kPathSeparators = {{
    {Punctuation::Slash, PathOp::Slash},
    {Punctuation::Dot, PathOp::Dot},
    {Punctuation::CloseColon, PathOp::Colon},
}};

std::optional<PathOp> separator_for(const Token& token) {
  for (const auto& row : kPathSeparators)
    if (token.is_punct(row.token)) return row.op;
  return std::nullopt;
}

// The empty interval just after an accessor or separator `width` bytes wide.
Interval empty_after(Location at, std::uint16_t width) {
  Location start(at.file, at.line, static_cast<std::uint16_t>(at.column + width));
  return Interval{start, start.pred()};
}

std::uint16_t accessor_width(FieldAccessKind kind) {
  return kind == FieldAccessKind::SafeDot || kind == FieldAccessKind::SafeColon ? 2 : 1;
}

// Makes `node` the node `node op rhs` of the form `Node`: its old contents
// move into the free left slot of `pair`, whose right slot holds the operand
// after the operator, and the operator node is built in their place; `pair`
// is left empty.
template <class Node, class Op>
void attach_as(Expression& node, Op op, OperandPair& pair) {
  node.wrap_left<Node>(op, pair);
}

void attach(Expression& node, const OperatorRow& row, OperandPair& pair) {
  if (row.kind != OpKind::Assignment)
    attach_as<Expression::BinaryOp>(node, row.binary, pair);
  else
    attach_as<Expression::AssignOp>(node, row.assign, pair);
}

// A reassigned name moves to the end: the order is that of last assignment.
// Out of line to keep the map's code out of the recursive frame.
[[gnu::noinline]] void store_override(ast::Prefab& prefab, std::string name, Expression value) {
  prefab.vars.insert_at_end(std::move(name), std::move(value));
}

// Puts `value` in `term`. A term that holds the null term (as every term the
// parser starts from does) owns nothing, so the alternative is built over it
// without a dispatch to destroy the old one.
template <class A>
A& place_term(Term& term, A&& value) {
  if (term.v.index() != 0) [[unlikely]]
    return term.v.emplace<A>(std::move(value));
  std::construct_at(&term.v, std::in_place_type<A>, std::move(value));
  return *std::get_if<A>(&term.v);
}

// Keeps the nesting counter of the expression parser in step on every exit.
class DepthGuard {
 public:
  explicit DepthGuard(std::size_t& depth) : depth_(depth) { ++depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  ~DepthGuard() { --depth_; }

 private:
  std::size_t& depth_;
};

}  // namespace

// ---- Expressions ----

Parser::Step Parser::fail(DMError error) {
  failure_ = std::move(error);
  return Step::Failed;
}

Parser::Step Parser::fail_here() { return fail(describe_parse_error()); }

Failure Parser::take_failure() {
  Failure out{failure_ ? std::move(*failure_) : describe_parse_error()};
  failure_.reset();
  return out;
}

template <Punctuation P>
Parser::Step Parser::exact_step() {
  if (!fill()) return fail_here();
  record(Quoted<P>::kText);
  if (!lookahead_->token.is_punct(P)) return Step::NoMatch;
  lookahead_.reset();
  return Step::Matched;
}

Parser::Step Parser::nested_too_deeply() {
  return fail(DMError(location_, fmt::format("{} (more than {} levels)", kNestedTooDeeply,
                                             kMaxExpressionDepth)));
}

ParseStatus<Expression> Parser::expression_ex(bool in_ternary) {
  // The expression is built in the result, which every exit returns.
  ParseStatus<Expression> result(std::in_place);
  const Step step = expression_into(result.value(), in_ternary);
  if (step == Step::NoMatch)
    result = kNoMatch;
  else if (step == Step::Failed)
    result = take_failure();
  return result;
}

Parser::Step Parser::expression_into(Expression& out, bool in_ternary) {
  if (expression_depth_ >= kMaxExpressionDepth) return nested_too_deeply();
  DepthGuard guard(expression_depth_);

  const Step operand = group(out, in_ternary);
  if (operand != Step::Matched) return operand;
  for (;;) {
    // The operator is looked at in the slot and taken only when it applies.
    // An operand or chain that matched has already recorded "operator" at
    // this token (and filled the slot), so it is not recorded again.
    if (!fill()) return fail_here();
    const std::size_t row = operator_row(lookahead_->token);
    if (row == kNoRow) return Step::Matched;
    lookahead_.reset();
    const bool flag = in_ternary || OPERATOR_TABLE[row].strength == kStrengthConditional;
    if (expression_part(out, row, flag) == Step::Failed) return Step::Failed;
  }
}

// `acc` holds the operand before the first operator and ends up holding the
// whole chain. Chains that fold to the left are folded as they are read;
// assignment and conditional chains keep their middle operands in `links`
// until the last one is known. Operands are parsed straight into their boxes.
Parser::Step Parser::expression_part(Expression& acc, std::size_t row_index, bool in_ternary) {
  if (expression_depth_ >= kMaxExpressionDepth) return nested_too_deeply();
  DepthGuard guard(expression_depth_);
  const std::uint8_t strength = OPERATOR_TABLE[row_index].strength;
  const bool folds_left = strength != kStrengthAssignment && strength != kStrengthConditional;
  std::vector<ChainLink> links;
  // The right slot of `rhs` is the operand after the operator of `row`; its
  // left slot takes the operand before when the operator is attached.
  std::size_t row = row_index;
  OperandPair rhs(std::in_place);

  // Operands are checked in place rather than passed through `require`.
  {
    const Step operand = group(rhs.rhs(), in_ternary);
    if (operand != Step::Matched) return operand == Step::Failed ? operand : fail_here();
  }

  for (;;) {
    // As in `expression_into`, "operator" is already recorded here.
    if (!fill()) return fail_here();
    const std::size_t next_row = operator_row(lookahead_->token);
    if (next_row == kNoRow || OPERATOR_TABLE[next_row].strength > strength) break;
    lookahead_.reset();
    const std::uint8_t next_strength = OPERATOR_TABLE[next_row].strength;
    if (next_strength == strength) {
      if (folds_left)
        attach(acc, OPERATOR_TABLE[row], rhs);
      else
        links.push_back({row, std::move(rhs)});
      row = next_row;
      rhs = OperandPair(std::in_place);
      const Step operand = group(rhs.rhs(), in_ternary);
      if (operand != Step::Matched) return operand == Step::Failed ? operand : fail_here();
    } else {
      const bool flag = in_ternary || next_strength == kStrengthConditional;
      if (expression_part(rhs.rhs(), next_row, flag) == Step::Failed) return Step::Failed;
    }
  }

  // A chain of the common strengths ends with its last operator; the others
  // are completed out of line.
  if (strength < kStrengthConditional) {
    attach(acc, OPERATOR_TABLE[row], rhs);
    return Step::Matched;
  }
  return fold_operators(acc, row, links, rhs, in_ternary);
}

// Completes a chain of one strength: `acc`, the operands of `links`, then
// `rhs` after the operator of `row`.
Parser::Step Parser::fold_operators(Expression& acc, std::size_t row,
                                    std::vector<ChainLink>& links, OperandPair& rhs,
                                    bool in_ternary) {
  switch (OPERATOR_TABLE[row].strength) {
    case kStrengthConditional:
      return conditional_arms(acc, links, rhs);
    case kStrengthAssignment:
      // Each operator takes everything after it: the link's operand and the
      // operand after it pair up in the link's block, and the operator node
      // takes the right slot of `rhs`.
      for (std::size_t i = links.size(); i-- > 0;) {
        OperandPair& pair = links[i].operand;
        attach(pair.rhs(), OPERATOR_TABLE[row], rhs);
        rhs = std::move(pair);
        row = links[i].row;
      }
      break;
    case kStrengthIn: {
      ParseStatus<Unit> to = exact_ident("to");
      const Step found = step_of(to);
      if (found != Step::Matched) {
        if (found == Step::Failed) return found;
        break;
      }
      OperandPair upper(std::in_place);
      const Step read = expression_into(upper.rhs(), in_ternary);
      if (read != Step::Matched) return read == Step::Failed ? read : fail_here();
      attach_as<Expression::BinaryOp>(rhs.rhs(), ast::BinaryOp::To, upper);
      break;
    }
    default:
      break;
  }
  attach(acc, OPERATOR_TABLE[row], rhs);
  return Step::Matched;
}

// The conditions are `acc` and then the operands of `links` in source order,
// `rhs` the innermost middle operand; each condition takes its else arm
// after a ':' from the inside out.
Parser::Step Parser::conditional_arms(Expression& acc, std::vector<ChainLink>& links,
                                      OperandPair& rhs) {
  for (std::size_t i = links.size() + 1; i-- > 0;) {
    ParseStatus<Token> colon = next("':'");
    if (colon.failed()) return fail(std::move(colon.failure().error));
    if (!colon.value().is_punct(Punctuation::Colon) &&
        !colon.value().is_punct(Punctuation::CloseColon)) {
      put_back(std::move(colon.value()));
      return fail_here();
    }
    // A missing arm is left as the fresh null term at no position.
    Box<Expression> else_arm(std::in_place);
    const Step else_part = expression_into(*else_arm, false);
    if (else_part == Step::Failed) return else_part;
    if (else_part == Step::NoMatch) {
      context_->register_error(
          DMError(location_, "missing else arm of conditional operator should be replaced "
                             "with 'null'")
              .set_severity(error::Severity::Warning));
    }
    // The conditions and middle operands sit in the right slots of their
    // pairs; a ternary keeps each of its parts in a box of its own.
    Box<Expression> if_arm(std::move(rhs.rhs()));
    if (i > 0) {
      Box<Expression> condition(std::move(links[i - 1].operand.rhs()));
      rhs.rhs().emplace<Expression::TernaryOp>(std::move(condition), std::move(if_arm),
                                               std::move(else_arm));
    } else {
      Box<Expression> condition(std::move(acc));
      acc.emplace<Expression::TernaryOp>(std::move(condition), std::move(if_arm),
                                         std::move(else_arm));
    }
  }
  return Step::Matched;
}

// The prefix operators and the term are read here, in the slot; a token is
// taken only when it belongs to the operand.
Parser::Step Parser::group(Expression& out, bool in_ternary) {
  Expression::Base& base = *out.get<Expression::Base>();
  for (;;) {
    if (!fill()) return fail_here();
    const std::uint8_t op = kPrefixByPunct[punct_slot(lookahead_->token)];
    if (op == kNone) break;
    record("operator");
    lookahead_.reset();
    base.steps.unary_list().push_back(static_cast<UnaryOp>(op));
  }

  const Location start = location_;
  // Both are tried at the token that begins the term.
  record_two("operator", "term");
  NameTrail chain;
  if (annotations) chain.names.emplace();
  const Step made = term_from(start, base.term.elem, chain);
  if (made != Step::Matched) [[unlikely]] {
    if (made == Step::Failed) return made;
    if (base.unary().empty()) return Step::NoMatch;
    return fail_here();
  }
  base.term.location = start;
  return follows(base.steps, chain, in_ternary);
}

// The operators and steps are recognised in the put-back slot, and a token
// is taken only when it continues the operand.
Parser::Step Parser::follows(ast::OperandSteps& steps, NameTrail& chain, bool in_ternary) {
  for (;;) {
    if (!fill()) return fail_here();
    const std::size_t slot = punct_slot(lookahead_->token);
    if (const std::uint8_t op = kPostfixByPunct[slot]; op != kNone) {
      record("operator");
      lookahead_.reset();
      steps.unary_list().push_back(static_cast<UnaryOp>(op));
      continue;
    }

    record_two("operator", "field access");
    std::uint8_t kind = kAccessorByPunct[slot];
    // In the middle of a conditional, `x ? (y):z` ends at the colon.
    if (kind == static_cast<std::uint8_t>(FieldAccessKind::Colon) && chain.empty() && in_ternary)
      kind = kNone;
    if (kind == kNone && slot != static_cast<std::size_t>(Punctuation::LBracket))
      return Step::Matched;
    if (follow_step(kind, chain, steps, location_) == Step::Failed) return Step::Failed;
  }
}

// `kind` is an accessor, or `kNone` for the '[' of an index; the token is
// still in the slot.
Parser::Step Parser::follow_step(std::uint8_t kind, NameTrail& chain, ast::OperandSteps& steps,
                                 Location step_location) {
  lookahead_.reset();
  ParseStatus<ast::Follow> made =
      kind != kNone ? field_step(static_cast<FieldAccessKind>(kind), chain) : index_step(chain);
  if (made.failed()) return fail(std::move(made.failure().error));
  steps.follow_list().push_back({step_location, made.take()});
  return Step::Matched;
}

ParseStatus<ast::Follow> Parser::index_step(NameTrail& chain) {
  chain.clear();
  Box<Expression> index(std::in_place);
  const Step read = expression_into(*index, false);
  if (read == Step::NoMatch) return Failure{describe_parse_error()};
  if (read == Step::Failed) return take_failure();
  ParseStatus<Unit> close = require(exact(Punctuation::RBracket));
  if (close.failed()) return close.failure();
  return ast::Follow{ast::Follow::Index{std::move(index)}};
}

ParseStatus<ast::Follow> Parser::field_step(FieldAccessKind kind, NameTrail& chain) {
  Location accessor = location_;
  Location name_location = updated_location();
  ParseStatus<Token> name_token = next("identifier");
  if (name_token.failed()) return name_token.failure();
  std::string name;
  if (auto* id = name_token.value().get_if<Token::Ident>()) {
    name = std::move(id->text);
  } else {
    // A missing name is reported and read as the empty name.
    put_back(std::move(name_token.value()));
    if (annotations)
      annotate(empty_after(accessor, accessor_width(kind)), Ann{Ann::OpenFollow{*chain.names}});
    context_->register_error(describe_parse_error());
  }
  Location after_name = updated_location();
  std::vector<Expression> args;
  const Step call = arguments_into(args, chain.names ? *chain.names : NameChain{}, name);
  if (call == Step::Failed) return take_failure();
  if (call == Step::Matched) {
    if (!chain.empty()) {
      NameChain taken = chain.names ? std::move(*chain.names) : NameChain{};
      chain.clear();
      if (annotations)
        annotate(name_location, after_name.pred(), Ann{Ann::ChainCall{std::move(taken), name}});
    }
    return ast::Follow{ast::Follow::Call{kind, std::move(name), std::move(args)}};
  }
  if (!chain.empty()) {
    if (annotations)
      annotate(name_location, after_name.pred(), Ann{Ann::ChainField{*chain.names, name}});
    chain.push(name);
  }
  return ast::Follow{ast::Follow::Field{kind, std::move(name)}};
}

// ---- Terms ----

ParseStatus<Spanned<Term>> Parser::term(NameChain& name_chain) {
  ParseStatus<Spanned<Term>> result(std::in_place);
  NameTrail trail{!name_chain.empty(), std::move(name_chain)};
  const Step made = term_into(result.value(), trail);
  name_chain = std::move(*trail.names);
  if (made == Step::NoMatch)
    result = kNoMatch;
  else if (made == Step::Failed)
    result = take_failure();
  return result;
}

Parser::Step Parser::term_into(Spanned<Term>& out, NameTrail& name_chain) {
  if (!fill()) return fail_here();
  const Location start = location_;
  record("term");
  const Step made = term_from(start, out.elem, name_chain);
  if (made == Step::Matched) out.location = start;
  return made;
}

Parser::Step Parser::stored(ParseStatus<Term> made, Term& out) {
  if (made.matched()) {
    out = made.take();
    return Step::Matched;
  }
  return step_of(made);
}

// The token is read in the slot; it is taken before anything after it is
// parsed, and left there when no term starts with it. Literals and names are
// built straight into `out`.
Parser::Step Parser::term_from(Location start, Term& out, NameTrail& name_chain) {
  Token& token = lookahead_->token;
  switch (token.kind()) {
    case lexer::TokenKind::Int:
      place_term(out, Term::Int{token.get_if<Token::Int>()->value});
      lookahead_.reset();
      return Step::Matched;
    case lexer::TokenKind::Float:
      place_term(out, Term::Float{token.get_if<Token::Float>()->value});
      lookahead_.reset();
      return Step::Matched;
    case lexer::TokenKind::String:
      place_term(out, Term::String{std::move(token.get_if<Token::String>()->text)});
      lookahead_.reset();
      return Step::Matched;
    case lexer::TokenKind::Ident: {
      std::string& text = token.get_if<Token::Ident>()->text;
      if (keyword_of(text)) [[unlikely]] return keyword_term(start, out);
      // A plain name goes straight into its term, which a call replaces.
      const CompactText& name = place_term(out, Term::Ident{text}).name;
      lookahead_.reset();
      return name_term(name, start, out, name_chain);
    }
    case lexer::TokenKind::Resource:
    case lexer::TokenKind::InterpStringBegin:
    case lexer::TokenKind::Punct:
      return other_term(start, out);
    default:
      return Step::NoMatch;
  }
}

Parser::Step Parser::other_term(Location start, Term& out) {
  Token& token = lookahead_->token;
  if (auto* resource = token.get_if<Token::Resource>()) {
    place_term(out, Term::Resource{std::move(resource->text)});
    lookahead_.reset();
    return Step::Matched;
  }
  if (auto* begin = token.get_if<Token::InterpStringBegin>()) {
    std::string first = std::move(begin->text);
    lookahead_.reset();
    return stored(interp_string(std::move(first)), out);
  }
  switch (token.get_if<Token::Punct>()->value) {
    case Punctuation::LParen: lookahead_.reset(); return paren_term(out);
    case Punctuation::Dot: lookahead_.reset(); return stored(dot_term(start), out);
    case Punctuation::Super: lookahead_.reset(); return stored(parent_call_term(start), out);
    // The separator stays in the slot for the prefab parser.
    case Punctuation::Slash:
    case Punctuation::CloseColon: return path_term(out);
    default: return Step::NoMatch;
  }
}

Parser::Step Parser::paren_term(Term& out) {
  Step close = exact_step<Punctuation::RParen>();
  if (close == Step::Failed) return close;
  if (close == Step::Matched) {
    context_->register_error(DMError(location_, "'()' should be replaced with 'null'")
                                 .set_severity(error::Severity::Warning));
    out.v.emplace<Term::Null>();
    return Step::Matched;
  }
  Box<Expression> inner(std::in_place);
  const Step read = expression_into(*inner, false);
  if (read != Step::Matched) return read == Step::Failed ? read : fail_here();
  close = exact_step<Punctuation::RParen>();
  if (close != Step::Matched) return close == Step::Failed ? close : fail_here();
  out.v.emplace<Term::Expr>(Term::Expr{std::move(inner)});
  return Step::Matched;
}

ParseStatus<Term> Parser::dot_term(Location start) {
  ParseStatus<std::string> name = ident();
  if (name.failed()) return name.failure();
  if (name.matched()) {
    // '.' and a name begin a relative type path.
    ParseStatus<ast::Prefab> prefab = require(prefab_ex({{PathOp::Dot, name.take()}}));
    if (prefab.failed()) return prefab.failure();
    return Term{Term::Prefab{prefab.take()}};
  }
  ParseStatus<std::vector<Expression>> args = arguments({}, ".");
  if (args.failed()) return args.failure();
  if (args.matched()) return Term{Term::SelfCall{args.take()}};
  if (annotations) annotate(empty_after(start, 1), Ann{Ann::OpenPrefabPath{PathOp::Dot, {}}});
  Location after = updated_location();
  if (annotations) annotate(start, after.pred(), Ann{Ann::DotTerm{}});
  return Term{Term::Ident{"."}};
}

ParseStatus<Term> Parser::parent_call_term(Location start) {
  Location after = updated_location();
  if (annotations) annotate(start, after.pred(), Ann{Ann::ParentProcCall{}});
  ParseStatus<std::vector<Expression>> args = require(arguments({}, ".."));
  if (args.failed()) return args.failure();
  return Term{Term::ParentCall{args.take()}};
}

// The prefab is parsed in its box, which then moves into the term.
Parser::Step Parser::path_term(Term& out) {
  ast::Indirect<ast::Prefab> prefab;
  const Step made = prefab_into(*prefab, {});
  if (made != Step::Matched) return made == Step::Failed ? made : fail_here();
  place_term(out, Term::Prefab{std::move(prefab)});
  return Step::Matched;
}

ParseStatus<Term> Parser::interp_string(std::string first) {
  Term::InterpString out{std::move(first), {}};
  for (;;) {
    ParseStatus<Expression> embedded = expression_ex(false);
    if (embedded.failed()) return embedded.failure();
    std::optional<Expression> expr;
    if (embedded.matched()) expr = embedded.take();
    ParseStatus<Token> piece = next("']'");
    if (piece.failed()) return piece.failure();
    if (auto* part = piece.value().get_if<Token::InterpStringPart>()) {
      out.parts().emplace_back(std::move(expr), std::move(part->text));
      continue;
    }
    if (auto* end = piece.value().get_if<Token::InterpStringEnd>()) {
      out.parts().emplace_back(std::move(expr), std::move(end->text));
      return Term{std::move(out)};
    }
    put_back(std::move(piece.value()));
    return Failure{describe_parse_error()};
  }
}

// A keyword term, or the keyword read as a name where no term follows it.
Parser::Step Parser::keyword_term(Location start, Term& out) {
  std::string word = std::move(lookahead_->token.get_if<Token::Ident>()->text);
  lookahead_.reset();
  switch (*keyword_of(word)) {
    case Keyword::Null: out.v.emplace<Term::Null>(); return Step::Matched;
    case Keyword::As: return stored(as_term(), out);
    case Keyword::New: return stored(new_term(), out);
    case Keyword::Call: return stored(call_term(), out);
    case Keyword::Pick: {
      const Step open = exact_step<Punctuation::LParen>();
      if (open == Step::Failed) return open;
      if (open == Step::NoMatch) {
        out.v.emplace<Term::Ident>(Term::Ident{word});
        return Step::Matched;
      }
      return stored(pick_entries(), out);
    }
    case Keyword::List:
    case Keyword::Input:
    case Keyword::Locate: {
      // Without an argument list these words are ordinary names.
      std::vector<Expression> args;
      const Step got = arguments_into(args, {}, word);
      if (got == Step::Failed) return got;
      if (got == Step::NoMatch) {
        out.v.emplace<Term::Ident>(Term::Ident{word});
        return Step::Matched;
      }
      const Keyword keyword = *keyword_of(word);
      if (keyword == Keyword::Input) return stored(input_term(std::move(args)), out);
      if (keyword == Keyword::Locate) return stored(locate_term(std::move(args), start), out);
      out.v.emplace<Term::List>(Term::List{std::move(args)});
      return Step::Matched;
    }
  }
  return Step::NoMatch;
}

ParseStatus<Term> Parser::as_term() {
  ParseStatus<Unit> paren = require(exact(Punctuation::LParen));
  if (paren.failed()) return paren.failure();
  ParseStatus<ast::InputType> types = input_type();
  if (types.failed()) return types.failure();
  ast::InputType set = types.matched() ? types.value() : ast::InputType{};
  paren = require(exact(Punctuation::RParen));
  if (paren.failed()) return paren.failure();
  return Term{Term::As{set}};
}

ParseStatus<Term> Parser::new_term() {
  ParseStatus<ast::NewType> type = new_type();
  if (type.failed()) return type.failure();
  ParseStatus<std::vector<Expression>> args = arguments({}, "New");
  if (args.failed()) return args.failure();
  Term::New out{type.take(), std::nullopt};
  if (args.matched()) out.args = args.take();
  return Term{std::move(out)};
}

ParseStatus<Term> Parser::call_term() {
  ParseStatus<std::vector<Expression>> first = require(arguments({}, "call"));
  if (first.failed()) return first.failure();
  ParseStatus<std::vector<Expression>> second = require(arguments({}, "call*"));
  if (second.failed()) return second.failure();
  return Term{Term::DynamicCall{first.take(), second.take()}};
}

ParseStatus<Term> Parser::input_term(std::vector<Expression> args) {
  auto spec = require(input_specifier());
  if (spec.failed()) return spec.failure();
  auto [types, in_list] = spec.take();
  Term::Input out{std::move(args), types, {}};
  if (in_list) out.in_list = Box(std::move(*in_list));
  return Term{std::move(out)};
}

ParseStatus<Term> Parser::locate_term(std::vector<Expression> args, Location start) {
  if (!args.empty()) {
    const auto* op = args.front().get<Expression::BinaryOp>();
    if (op && op->op == ast::BinaryOp::In)
      context_->register_error(DMError(location_, "bad `locate(X in Y)`, should be `locate(X) in Y`")
                                   .set_severity(error::Severity::Warning));
  }
  ParseStatus<Unit> in = exact(Punctuation::In);
  if (in.failed()) return in.failure();
  if (in.no_match()) return Term{Term::Locate{std::move(args), std::nullopt}};
  if (args.size() >= 2)
    context_->register_error(
        DMError(start, "bad 'locate(x, y, z) in'").set_severity(error::Severity::Warning));
  ParseStatus<Expression> where = require(expression_ex(false));
  if (where.failed()) return where.failure();
  return Term{Term::Locate{std::move(args), Box(where.take())}};
}

// Any name that is no keyword, already in `out` as a bare name (`name` is
// its text): a call when an argument list follows, else the bare name, which
// joins the name chain.
Parser::Step Parser::name_term(const CompactText& name, Location start, Term& out,
                               NameTrail& name_chain) {
  if (!fill()) return fail_here();
  const Location after = location_;
  if (lookahead_->token.is_punct(Punctuation::LParen)) return named_call(name, start, after, out);
  // What `arguments` records when no list follows.
  record(Quoted<Punctuation::LParen>::kText);
  name_chain.push(name);
  if (annotations) annotate_bare_ident(start, after, name);
  return Step::Matched;
}

// The arguments are parsed into the call's box, which then replaces the name
// in `out` (the name stays readable until then).
Parser::Step Parser::named_call(const CompactText& name, Location start, Location after,
                                Term& out) {
  Term::Call call(name.str(), {});
  const Step got = arguments_into(call.args(), {}, name);
  if (got == Step::Failed) return got;
  if (annotations) annotate(start, after.pred(), Ann{Ann::BareCall{name.str()}});
  out.v.emplace<Term::Call>(std::move(call));
  return Step::Matched;
}

void Parser::annotate_bare_ident(Location start, Location after, std::string_view name) {
  annotate(start, after.pred(), Ann{Ann::BareIdent{std::string(name)}});
}

ParseStatus<Term> Parser::pick_entries() {
  Term::Pick out;
  bool entry_just_read = false;
  for (;;) {
    ParseStatus<Unit> punct = exact(Punctuation::RParen);
    if (punct.failed()) return punct.failure();
    if (punct.matched()) return Term{std::move(out)};
    punct = exact(Punctuation::Comma);
    if (punct.failed()) return punct.failure();
    if (punct.matched()) {
      if (!entry_just_read) return Failure{describe_parse_error()};
      entry_just_read = false;
      continue;
    }
    if (entry_just_read) return Failure{describe_parse_error()};

    ParseStatus<Expression> first = require(expression_ex(false));
    if (first.failed()) return first.failure();
    punct = exact(Punctuation::Semicolon);
    if (punct.failed()) return punct.failure();
    if (punct.matched()) {
      ParseStatus<Expression> value = require(expression_ex(false));
      if (value.failed()) return value.failure();
      out.entries.emplace_back(first.take(), value.take());
    } else {
      out.entries.emplace_back(std::nullopt, first.take());
    }
    entry_just_read = true;
  }
}

ParseStatus<ast::NewType> Parser::new_type() {
  ParseStatus<Unit> dot = exact(Punctuation::Dot);
  if (dot.failed()) return dot.failure();
  ParseStatus<std::string> name = ident();
  if (name.failed()) return name.failure();

  if (dot.matched()) {
    if (name.no_match()) return ast::NewType{ast::NewType::MiniExpr{".", {}}};
    ParseStatus<ast::Prefab> prefab = require(prefab_ex({{PathOp::Dot, name.take()}}));
    if (prefab.failed()) return prefab.failure();
    return ast::NewType{ast::NewType::Prefab{prefab.take()}};
  }
  if (name.matched()) return mini_expression(name.take());
  ParseStatus<ast::Prefab> prefab = prefab_ex({});
  if (prefab.failed()) return prefab.failure();
  if (prefab.no_match()) return ast::NewType{ast::NewType::Implicit{}};
  return ast::NewType{ast::NewType::Prefab{prefab.take()}};
}

ParseStatus<ast::NewType> Parser::mini_expression(std::string ident_text) {
  NameChain chain{ident_text};
  ast::NewType::MiniExpr out{std::move(ident_text), {}};
  for (;;) {
    ParseStatus<Token> step = next("field access");
    if (step.failed()) return step.failure();
    if (std::optional<FieldAccessKind> kind = accessor_for(step.value())) {
      Location accessor = location_;
      Location name_location = updated_location();
      ParseStatus<std::string> name = ident();
      if (name.failed()) return name.failure();
      std::string field;
      if (name.matched()) {
        field = name.take();
      } else {
        if (annotations)
          annotate(empty_after(accessor, accessor_width(*kind)), Ann{Ann::OpenFollow{chain}});
        context_->register_error(describe_parse_error());
      }
      Location after = updated_location();
      if (annotations && !chain.empty())
        annotate(name_location, after.pred(), Ann{Ann::ChainField{chain, field}});
      chain.push_back(field);
      out.fields.push_back({ast::MiniFollow::Field{*kind, std::move(field)}});
      continue;
    }
    if (step.value().is_punct(Punctuation::LBracket)) {
      chain.clear();
      ParseStatus<Expression> index = require(expression_ex(false));
      if (index.failed()) return index.failure();
      ParseStatus<Unit> close = require(exact(Punctuation::RBracket));
      if (close.failed()) return close.failure();
      out.fields.push_back({ast::MiniFollow::Index{Box(index.take())}});
      continue;
    }
    put_back(std::move(step.value()));
    return ast::NewType{std::move(out)};
  }
}

ParseStatus<std::vector<Expression>> Parser::arguments(const NameChain& name_chain,
                                                       std::string_view proc_name) {
  ParseStatus<std::vector<Expression>> result(std::in_place);
  const Step step = arguments_into(result.value(), name_chain, proc_name);
  if (step == Step::NoMatch)
    result = kNoMatch;
  else if (step == Step::Failed)
    result = take_failure();
  return result;
}

// The brackets and commas are recognised in the slot.
Parser::Step Parser::arguments_into(std::vector<Expression>& list, const NameChain& name_chain,
                                    std::string_view proc_name) {
  const Step open = exact_step<Punctuation::LParen>();
  if (open != Step::Matched) return open;
  Location list_start = location_;
  bool argument_just_read = false;
  bool failed = false;
  // The arguments are parsed into the scratch list of this depth; `list`
  // takes them at the end. Nesting is bounded by the expression depth.
  if (argument_depth_ == argument_scratch_.size())
    argument_scratch_.push_back(std::make_unique<std::vector<Expression>>());
  std::vector<Expression>& scratch = *argument_scratch_[argument_depth_];
  ++argument_depth_;

  for (;;) {
    if (!fill()) {
      failed = true;
      failure_ = describe_parse_error();
      break;
    }
    record(Quoted<Punctuation::RParen>::kText);
    if (lookahead_->token.is_punct(Punctuation::RParen)) {
      lookahead_.reset();
      break;
    }
    record(Quoted<Punctuation::Comma>::kText);
    if (lookahead_->token.is_punct(Punctuation::Comma)) {
      lookahead_.reset();
      // Empty arguments and a trailing comma leave no trace.
      argument_just_read = false;
      continue;
    }
    if (argument_just_read) {
      failed = true;
      failure_ = describe_parse_error();
      break;
    }
    if (argument(scratch) == Step::Failed) {
      failed = true;
      break;
    }
    argument_just_read = true;
  }
  --argument_depth_;
  list.reserve(list.size() + scratch.size());
  for (Expression& e : scratch) list.push_back(std::move(e));
  scratch.clear();
  if (annotations)
    annotate(list_start, location_.pred(),
             Ann{Ann::CallArguments{name_chain, std::string(proc_name), list.size()}});
  return failed ? Step::Failed : Step::Matched;
}

// The argument is parsed in its place at the end of `list`.
Parser::Step Parser::argument(std::vector<Expression>& list) {
  Location argument_start = location_;
  const std::size_t index = list.size();
  const Step read = expression_into(list.emplace_back(), false);
  // A matched argument leaves the token after it in the slot, so the
  // location after it is already known.
  if (read == Step::Matched && !annotations) [[likely]] return read;
  Location after = updated_location();
  if (annotations) annotate(argument_start, after.pred(), Ann{Ann::CallArgument{index}});
  if (read == Step::Matched) return read;
  list.pop_back();
  if (read == Step::Failed) return read;
  return fail_here();
}

// ---- Prefabs ----

// The next token as a path separator, taken when it is one. It is looked at
// in the slot; the description is recorded as `next` records it.
Parser::Step Parser::path_separator(PathOp& op) {
  if (!fill()) {
    DMError error = describe_parse_error();
    record("path separator");
    return fail(std::move(error));
  }
  record("path separator");
  const std::optional<PathOp> found = separator_for(lookahead_->token);
  if (!found) return Step::NoMatch;
  op = *found;
  lookahead_.reset();
  return Step::Matched;
}

ParseStatus<ast::Prefab> Parser::prefab_ex(ast::TypePath parts) {
  ParseStatus<ast::Prefab> result(std::in_place);
  const Step step = prefab_into(result.value(), std::move(parts));
  if (step == Step::NoMatch)
    result = kNoMatch;
  else if (step == Step::Failed)
    result = take_failure();
  return result;
}

Parser::Step Parser::prefab_into(ast::Prefab& out, ast::TypePath&& parts) {
  Location start = updated_location();
  PathOp op = PathOp::Slash;
  const Step first = path_separator(op);
  if (first == Step::Failed) return first;
  if (first == Step::NoMatch) {
    if (parts.empty()) return Step::NoMatch;
    out.path = std::move(parts);
    return Step::Matched;
  }
  // The segments are read into the reused list and then moved into one of
  // exactly their number; reading a path parses no expression, so the list
  // is free again before anything can ask for it.
  ast::TypePath& scratch = path_scratch_;
  scratch.clear();
  for (auto& part : parts) scratch.push_back(std::move(part));
  if (prefab_path(scratch, op) == Step::Failed) return Step::Failed;
  ast::TypePath& kept = out.path;
  kept.reserve(scratch.size());
  for (auto& part : scratch) kept.push_back(std::move(part));
  scratch.clear();

  if (kept.empty()) kept.emplace_back(PathOp::Slash, "PARSE_ERROR");
  Location end = updated_location();
  if (annotations) annotate(start, end.pred(), Ann{Ann::PrefabPath{kept}});

  ParseStatus<Unit> block = override_block(out);
  if (block.failed()) return fail(std::move(block.failure().error));
  return Step::Matched;
}

// The rest of a path after its first separator `op`; a separator without a
// name after it adds nothing. Each name moves from the slot straight into
// the path.
Parser::Step Parser::prefab_path(ast::TypePath& parts, PathOp op) {
  for (;;) {
    const Location separator = location_;
    const Step segment = path_segment(parts.size(), [&](std::string&& name) {
      parts.emplace_back(op, std::move(name));
    });
    if (segment == Step::Failed) return segment;
    if (segment == Step::NoMatch && annotations)
      annotate(empty_after(separator, 1), Ann{Ann::OpenPrefabPath{op, parts}});
    const Step next_separator = path_separator(op);
    if (next_separator == Step::Failed) return next_separator;
    if (next_separator == Step::NoMatch) return Step::Matched;
  }
}

// An optional block `{name = value; ...}` of overrides.
ParseStatus<Unit> Parser::override_block(ast::Prefab& prefab) {
  // Nearly every prefab has none: the brace is looked for in the slot.
  const Step open = exact_step<Punctuation::LBrace>();
  if (open == Step::Failed) return take_failure();
  if (open == Step::NoMatch) return kMatched;
  ParseStatus<Unit> punct = kMatched;

  bool item_just_read = false;
  for (;;) {
    punct = exact(Punctuation::RBrace);
    if (punct.failed() || punct.matched()) return punct;
    punct = exact(Punctuation::Semicolon);
    if (punct.failed()) return punct;
    if (punct.matched()) {
      item_just_read = false;
      continue;
    }
    if (item_just_read) return Failure{describe_parse_error()};

    ParseStatus<std::string> name = require(ident());
    if (name.failed()) return name.failure();
    punct = require(exact(Punctuation::Assign));
    if (punct.failed()) return punct;
    ParseStatus<Expression> value = require(expression_ex(false));
    if (value.failed()) return value.failure();
    store_override(prefab, name.take(), value.take());
    item_just_read = true;
  }
}

// ---- Input specifiers ----

ParseStatus<ast::InputType> Parser::input_type() {
  ParseStatus<Token> first = next("identifier");
  if (first.failed()) return first.failure();
  auto* word = first.value().get_if<Token::Ident>();
  if (!word) {
    put_back(std::move(first.value()));
    return kNoMatch;
  }
  ast::InputType set;
  auto add = [&](const std::string& text) {
    if (std::optional<ast::InputType> bit = ast::InputType::from_str(text))
      set |= *bit;
    else
      context_->register_error(DMError(location_, fmt::format("bad input type: '{}'", text)));
  };
  add(word->text);
  for (;;) {
    ParseStatus<Unit> bar = exact(Punctuation::BitOr);
    if (bar.failed()) return bar.failure();
    if (bar.no_match()) return set;
    ParseStatus<Token> next_word = next("identifier");
    if (next_word.failed()) return next_word.failure();
    auto* id = next_word.value().get_if<Token::Ident>();
    if (!id) {
      put_back(std::move(next_word.value()));
      return Failure{describe_parse_error()};
    }
    add(id->text);
  }
}

ParseStatus<std::pair<ast::InputType, std::optional<Expression>>> Parser::input_specifier() {
  // Most values are followed by neither clause, so both are looked for in
  // the slot.
  ast::InputType set;
  if (!fill()) return Failure{describe_parse_error()};
  record("as");
  if (lookahead_->token.is_ident("as")) {
    lookahead_.reset();
    ParseStatus<ast::InputType> types = require(input_type());
    if (types.failed()) return types.failure();
    set = types.value();
  }
  const Step in = exact_step<Punctuation::In>();
  if (in == Step::Failed) return take_failure();
  if (in == Step::NoMatch) return std::pair{set, std::optional<Expression>()};

  ParseStatus<Expression> list = require(expression_ex(false));
  if (list.failed()) return list.failure();
  ParseStatus<Unit> late_as = exact_ident("as");
  if (late_as.failed()) return late_as.failure();
  if (late_as.matched()) {
    context_->register_error(
        DMError(location_, "'as' clause should precede 'in' clause, and is being ignored")
            .set_severity(error::Severity::Warning)
            .set_errortype("in_precedes_as"));
    ParseStatus<ast::InputType> ignored = require(input_type());
    if (ignored.failed()) return ignored.failure();
  }
  return std::pair{set, std::optional<Expression>(list.take())};
}

}  // namespace tarnwick::parser
