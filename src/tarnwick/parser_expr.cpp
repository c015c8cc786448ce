// Expressions, terms, call arguments, prefabs and input specifiers.

#include <fmt/format.h>

#include "tarnwick/parser.h"

namespace tarnwick::parser {

using ast::Box;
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

std::optional<std::size_t> operator_row(const Token& token) {
  const auto* p = token.get_if<Token::Punct>();
  if (!p) return std::nullopt;
  for (std::size_t i = 0; i < OPERATOR_TABLE.size(); ++i)
    if (OPERATOR_TABLE[i].token == p->value) return i;
  return std::nullopt;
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

template <std::size_t N>
std::optional<UnaryOp> unary_for(const std::array<UnaryToken, N>& table, const Token& token) {
  for (const auto& row : table)
    if (token.is_punct(row.token)) return row.op;
  return std::nullopt;
}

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

std::optional<FieldAccessKind> accessor_for(const Token& token) {
  for (const auto& row : kAccessors)
    if (token.is_punct(row.token)) return row.kind;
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

Expression combine(const OperatorRow& row, Expression lhs, Expression rhs) {
  if (row.kind == OpKind::Assignment)
    return Expression::assign(row.assign, std::move(lhs), std::move(rhs));
  return Expression::binary(row.binary, std::move(lhs), std::move(rhs));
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

ParseStatus<Expression> Parser::expression_ex(bool in_ternary) {
  if (expression_depth_ >= kMaxExpressionDepth)
    return Failure{DMError(location_, fmt::format("{} (more than {} levels)", kNestedTooDeeply,
                                                  kMaxExpressionDepth))};
  DepthGuard guard(expression_depth_);

  ParseStatus<Expression> first = group(in_ternary);
  if (!first.matched()) return first;
  Expression lhs = first.take();
  for (;;) {
    ParseStatus<Token> token = next("operator");
    if (token.failed()) return token.failure();
    std::optional<std::size_t> row = operator_row(token.value());
    if (!row) {
      put_back(token.take());
      return lhs;
    }
    bool flag = in_ternary || OPERATOR_TABLE[*row].strength == kStrengthConditional;
    ParseStatus<Expression> part = expression_part(std::move(lhs), *row, flag);
    if (part.failed()) return part;
    lhs = part.take();
  }
}

ParseStatus<Expression> Parser::expression_part(Expression lhs, std::size_t row_index,
                                                bool in_ternary) {
  const OperatorRow& row = OPERATOR_TABLE[row_index];
  // Operators of this row's strength, and the operands before each of them;
  // `rhs` is the operand after the last one.
  std::vector<Expression> operands;
  std::vector<std::size_t> rows;
  operands.push_back(std::move(lhs));
  rows.push_back(row_index);

  ParseStatus<Expression> right = require(group(in_ternary));
  if (right.failed()) return right;
  Expression rhs = right.take();

  for (;;) {
    ParseStatus<Token> token = next("operator");
    if (token.failed()) return token.failure();
    std::optional<std::size_t> next_row = operator_row(token.value());
    if (!next_row || OPERATOR_TABLE[*next_row].strength > row.strength) {
      put_back(token.take());
      break;
    }
    const OperatorRow& found = OPERATOR_TABLE[*next_row];
    if (found.strength == row.strength) {
      rows.push_back(*next_row);
      operands.push_back(std::move(rhs));
      ParseStatus<Expression> operand = require(group(in_ternary));
      if (operand.failed()) return operand;
      rhs = operand.take();
    } else {
      bool flag = in_ternary || found.strength == kStrengthConditional;
      ParseStatus<Expression> tighter = expression_part(std::move(rhs), *next_row, flag);
      if (tighter.failed()) return tighter;
      rhs = tighter.take();
    }
  }

  switch (row.strength) {
    case kStrengthConditional: {
      Expression result = std::move(rhs);
      for (std::size_t i = operands.size(); i-- > 0;) {
        ParseStatus<Token> colon = next("':'");
        if (colon.failed()) return colon.failure();
        if (!colon.value().is_punct(Punctuation::Colon) &&
            !colon.value().is_punct(Punctuation::CloseColon)) {
          put_back(colon.take());
          return Failure{describe_parse_error()};
        }
        ParseStatus<Expression> else_part = expression_ex(false);
        if (else_part.failed()) return else_part;
        Expression else_expr;
        if (else_part.matched()) {
          else_expr = else_part.take();
        } else {
          context_->register_error(
              DMError(location_, "missing else arm of conditional operator should be replaced "
                                 "with 'null'")
                  .set_severity(error::Severity::Warning));
          else_expr = Expression::from_term(Location::unknown(), Term{Term::Null{}});
        }
        result = Expression::ternary(std::move(operands[i]), std::move(result),
                                     std::move(else_expr));
      }
      return result;
    }
    case kStrengthAssignment: {
      Expression result = std::move(rhs);
      for (std::size_t i = operands.size(); i-- > 0;)
        result = combine(OPERATOR_TABLE[rows[i]], std::move(operands[i]), std::move(result));
      return result;
    }
    case kStrengthIn: {
      ParseStatus<Unit> to = exact_ident("to");
      if (to.failed()) return to.failure();
      if (to.matched()) {
        ParseStatus<Expression> upper = require(expression_ex(in_ternary));
        if (upper.failed()) return upper;
        rhs = Expression::binary(ast::BinaryOp::To, std::move(rhs), upper.take());
      }
      break;
    }
    default:
      break;
  }

  Expression result = std::move(operands[0]);
  for (std::size_t i = 1; i < operands.size(); ++i)
    result = combine(OPERATOR_TABLE[rows[i - 1]], std::move(result), std::move(operands[i]));
  return combine(OPERATOR_TABLE[rows.back()], std::move(result), std::move(rhs));
}

ParseStatus<Expression> Parser::group(bool in_ternary) {
  std::vector<UnaryOp> unary;
  for (;;) {
    ParseStatus<Token> token = next("operator");
    if (token.failed()) return token.failure();
    std::optional<UnaryOp> op = unary_for(kPrefixOperators, token.value());
    if (!op) {
      put_back(token.take());
      break;
    }
    unary.push_back(*op);
  }

  NameChain chain;
  ParseStatus<Spanned<Term>> leaf = term(chain);
  if (leaf.failed()) return leaf.failure();
  if (leaf.no_match()) {
    if (unary.empty()) return kNoMatch;
    return Failure{describe_parse_error()};
  }

  std::vector<Spanned<ast::Follow>> follow;
  for (;;) {
    ParseStatus<Token> token = next("operator");
    if (token.failed()) return token.failure();
    if (std::optional<UnaryOp> op = unary_for(kPostfixOperators, token.value())) {
      unary.push_back(*op);
      continue;
    }
    put_back(token.take());

    Location step_location = updated_location();
    ParseStatus<Token> step = next("field access");
    if (step.failed()) return step.failure();
    std::optional<FieldAccessKind> kind = accessor_for(step.value());
    if (kind == FieldAccessKind::Colon && chain.empty() && in_ternary) kind.reset();
    if (!kind) {
      if (!step.value().is_punct(Punctuation::LBracket)) {
        put_back(step.take());
        break;
      }
      chain.clear();
      ParseStatus<Expression> index = require(expression_ex(false));
      if (index.failed()) return index;
      ParseStatus<Unit> close = require(exact(Punctuation::RBracket));
      if (close.failed()) return close.failure();
      follow.push_back({step_location, ast::Follow{ast::Follow::Index{Box(index.take())}}});
      continue;
    }

    Location accessor = location_;
    Location name_location = updated_location();
    ParseStatus<Token> name_token = next("identifier");
    if (name_token.failed()) return name_token.failure();
    std::string name;
    if (auto* id = name_token.value().get_if<Token::Ident>()) {
      name = std::move(id->text);
    } else {
      put_back(name_token.take());
      if (annotations) annotate(empty_after(accessor, accessor_width(*kind)), Ann{Ann::OpenFollow{chain}});
      context_->register_error(describe_parse_error());
    }
    Location after_name = updated_location();
    ParseStatus<std::vector<Expression>> args = arguments(chain, name);
    if (args.failed()) return args.failure();
    if (args.matched()) {
      if (!chain.empty()) {
        NameChain taken = std::move(chain);
        chain.clear();
        annotate(name_location, after_name.pred(), Ann{Ann::ChainCall{std::move(taken), name}});
      }
      follow.push_back(
          {step_location, ast::Follow{ast::Follow::Call{*kind, std::move(name), args.take()}}});
    } else {
      if (!chain.empty()) {
        if (annotations)
          annotate(name_location, after_name.pred(), Ann{Ann::ChainField{chain, name}});
        chain.push_back(name);
      }
      follow.push_back({step_location, ast::Follow{ast::Follow::Field{*kind, std::move(name)}}});
    }
  }

  return Expression(Expression::Base{std::move(unary), leaf.take(), std::move(follow)});
}

// ---- Terms ----

ParseStatus<Spanned<Term>> Parser::term(NameChain& name_chain) {
  Location start = updated_location();
  ParseStatus<Token> pulled = next("term");
  if (pulled.failed()) return pulled.failure();
  Token token = pulled.take();

  auto done = [&](Term t) -> ParseStatus<Spanned<Term>> { return Spanned<Term>{start, std::move(t)}; };
  auto pass = [&](ParseStatus<Term> t) -> ParseStatus<Spanned<Term>> {
    if (!t.matched()) return t.failed() ? ParseStatus<Spanned<Term>>(t.failure()) : kNoMatch;
    return done(t.take());
  };

  if (auto* v = token.get_if<Token::Int>()) return done(Term{Term::Int{v->value}});
  if (auto* v = token.get_if<Token::Float>()) return done(Term{Term::Float{v->value}});
  if (auto* v = token.get_if<Token::String>()) return done(Term{Term::String{std::move(v->text)}});
  if (auto* v = token.get_if<Token::Resource>())
    return done(Term{Term::Resource{std::move(v->text)}});
  if (auto* v = token.get_if<Token::InterpStringBegin>())
    return pass(interp_string(std::move(v->text)));
  if (auto* v = token.get_if<Token::Ident>())
    return pass(keyword_or_name(std::move(v->text), start, name_chain));

  if (token.is_punct(Punctuation::LParen)) {
    ParseStatus<Unit> close = exact(Punctuation::RParen);
    if (close.failed()) return close.failure();
    if (close.matched()) {
      context_->register_error(DMError(location_, "'()' should be replaced with 'null'")
                                   .set_severity(error::Severity::Warning));
      return done(Term{Term::Null{}});
    }
    ParseStatus<Expression> inner = require(expression_ex(false));
    if (inner.failed()) return inner.failure();
    ParseStatus<Unit> end = require(exact(Punctuation::RParen));
    if (end.failed()) return end.failure();
    return done(Term{Term::Expr{Box(inner.take())}});
  }

  if (token.is_punct(Punctuation::Dot)) {
    ParseStatus<std::string> name = ident();
    if (name.failed()) return name.failure();
    if (name.matched()) {
      ParseStatus<ast::Prefab> prefab = require(prefab_ex({{PathOp::Dot, name.take()}}));
      if (prefab.failed()) return prefab.failure();
      return done(Term{Term::Prefab{prefab.take()}});
    }
    ParseStatus<std::vector<Expression>> args = arguments({}, ".");
    if (args.failed()) return args.failure();
    if (args.matched()) return done(Term{Term::SelfCall{args.take()}});
    if (annotations) {
      annotate(empty_after(start, 1), Ann{Ann::OpenPrefabPath{PathOp::Dot, {}}});
      Location after = updated_location();
      annotate(start, after.pred(), Ann{Ann::DotTerm{}});
    }
    return done(Term{Term::Ident{"."}});
  }

  if (token.is_punct(Punctuation::Super)) {
    Location after = updated_location();
    annotate(start, after.pred(), Ann{Ann::ParentProcCall{}});
    ParseStatus<std::vector<Expression>> args = require(arguments({}, ".."));
    if (args.failed()) return args.failure();
    return done(Term{Term::ParentCall{args.take()}});
  }

  if (token.is_punct(Punctuation::Slash) || token.is_punct(Punctuation::CloseColon)) {
    put_back(std::move(token));
    ParseStatus<ast::Prefab> prefab = require(prefab_ex({}));
    if (prefab.failed()) return prefab.failure();
    return done(Term{Term::Prefab{prefab.take()}});
  }

  put_back(std::move(token));
  return kNoMatch;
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
      out.parts.emplace_back(std::move(expr), std::move(part->text));
      continue;
    }
    if (auto* end = piece.value().get_if<Token::InterpStringEnd>()) {
      out.parts.emplace_back(std::move(expr), std::move(end->text));
      return Term{std::move(out)};
    }
    put_back(piece.take());
    return Failure{describe_parse_error()};
  }
}

ParseStatus<Term> Parser::keyword_or_name(std::string name, Location start,
                                          NameChain& name_chain) {
  if (name == "null") return Term{Term::Null{}};

  if (name == "as") {
    ParseStatus<Unit> open = require(exact(Punctuation::LParen));
    if (open.failed()) return open.failure();
    ParseStatus<ast::InputType> types = input_type();
    if (types.failed()) return types.failure();
    ast::InputType set = types.matched() ? types.value() : ast::InputType{};
    ParseStatus<Unit> close = require(exact(Punctuation::RParen));
    if (close.failed()) return close.failure();
    return Term{Term::As{set}};
  }

  if (name == "new") {
    ParseStatus<ast::NewType> type = new_type();
    if (type.failed()) return type.failure();
    ParseStatus<std::vector<Expression>> args = arguments({}, "New");
    if (args.failed()) return args.failure();
    Term::New out{type.take(), std::nullopt};
    if (args.matched()) out.args = args.take();
    return Term{std::move(out)};
  }

  if (name == "list") {
    ParseStatus<std::vector<Expression>> args = arguments({}, "list");
    if (args.failed()) return args.failure();
    if (args.no_match()) return Term{Term::Ident{std::move(name)}};
    return Term{Term::List{args.take()}};
  }

  if (name == "pick") {
    ParseStatus<Unit> open = exact(Punctuation::LParen);
    if (open.failed()) return open.failure();
    if (open.no_match()) return Term{Term::Ident{std::move(name)}};
    return pick_entries();
  }

  if (name == "call") {
    ParseStatus<std::vector<Expression>> first = require(arguments({}, "call"));
    if (first.failed()) return first.failure();
    ParseStatus<std::vector<Expression>> second = require(arguments({}, "call*"));
    if (second.failed()) return second.failure();
    return Term{Term::DynamicCall{first.take(), second.take()}};
  }

  if (name == "input") {
    ParseStatus<std::vector<Expression>> args = arguments({}, "input");
    if (args.failed()) return args.failure();
    if (args.no_match()) return Term{Term::Ident{std::move(name)}};
    auto spec = require(input_specifier());
    if (spec.failed()) return spec.failure();
    auto [types, in_list] = spec.take();
    Term::Input out{args.take(), types, std::nullopt};
    if (in_list) out.in_list = Box(std::move(*in_list));
    return Term{std::move(out)};
  }

  if (name == "locate") {
    ParseStatus<std::vector<Expression>> args = arguments({}, "locate");
    if (args.failed()) return args.failure();
    if (args.no_match()) return Term{Term::Ident{std::move(name)}};
    std::vector<Expression> list = args.take();
    if (!list.empty()) {
      const auto* op = list.front().get<Expression::BinaryOp>();
      if (op && op->op == ast::BinaryOp::In)
        context_->register_error(
            DMError(location_, "bad `locate(X in Y)`, should be `locate(X) in Y`")
                .set_severity(error::Severity::Warning));
    }
    ParseStatus<Unit> in = exact(Punctuation::In);
    if (in.failed()) return in.failure();
    if (in.no_match()) return Term{Term::Locate{std::move(list), std::nullopt}};
    if (list.size() >= 2)
      context_->register_error(
          DMError(start, "bad 'locate(x, y, z) in'").set_severity(error::Severity::Warning));
    ParseStatus<Expression> where = require(expression_ex(false));
    if (where.failed()) return where.failure();
    return Term{Term::Locate{std::move(list), Box(where.take())}};
  }

  // Any other name: a call when an argument list follows, else a bare name.
  Location after = updated_location();
  ParseStatus<std::vector<Expression>> args = arguments({}, name);
  if (args.failed()) return args.failure();
  if (args.matched()) {
    if (annotations) annotate(start, after.pred(), Ann{Ann::BareCall{name}});
    return Term{Term::Call{std::move(name), args.take()}};
  }
  name_chain.push_back(name);
  Location end = updated_location();
  if (annotations) annotate(start, end.pred(), Ann{Ann::BareIdent{name}});
  return Term{Term::Ident{std::move(name)}};
}

ParseStatus<Term> Parser::pick_entries() {
  Term::Pick out;
  bool entry_just_read = false;
  for (;;) {
    ParseStatus<Unit> close = exact(Punctuation::RParen);
    if (close.failed()) return close.failure();
    if (close.matched()) return Term{std::move(out)};
    ParseStatus<Unit> comma = exact(Punctuation::Comma);
    if (comma.failed()) return comma.failure();
    if (comma.matched()) {
      if (!entry_just_read) return Failure{describe_parse_error()};
      entry_just_read = false;
      continue;
    }
    if (entry_just_read) return Failure{describe_parse_error()};

    ParseStatus<Expression> first = require(expression_ex(false));
    if (first.failed()) return first.failure();
    ParseStatus<Unit> semicolon = exact(Punctuation::Semicolon);
    if (semicolon.failed()) return semicolon.failure();
    if (semicolon.matched()) {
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
    put_back(step.take());
    return ast::NewType{std::move(out)};
  }
}

ParseStatus<std::vector<Expression>> Parser::arguments(const NameChain& name_chain,
                                                       std::string_view proc_name) {
  ParseStatus<Unit> open = exact(Punctuation::LParen);
  if (!open.matched()) return open.failed() ? ParseStatus<std::vector<Expression>>(open.failure()) : kNoMatch;
  Location list_start = location_;
  std::vector<Expression> list;
  bool argument_just_read = false;

  auto finish = [&](ParseStatus<std::vector<Expression>> result) {
    if (annotations)
      annotate(list_start, location_.pred(),
               Ann{Ann::CallArguments{name_chain, std::string(proc_name), list.size()}});
    return result;
  };

  for (;;) {
    ParseStatus<Unit> close = exact(Punctuation::RParen);
    if (close.failed()) return finish(close.failure());
    if (close.matched()) break;
    ParseStatus<Unit> comma = exact(Punctuation::Comma);
    if (comma.failed()) return finish(comma.failure());
    if (comma.matched()) {
      argument_just_read = false;
      continue;
    }
    if (argument_just_read) return finish(Failure{describe_parse_error()});

    Location argument_start = location_;
    ParseStatus<Expression> argument = expression_ex(false);
    Location after = updated_location();
    if (annotations) annotate(argument_start, after.pred(), Ann{Ann::CallArgument{list.size()}});
    if (argument.failed()) return finish(argument.failure());
    if (argument.no_match()) return finish(Failure{describe_parse_error()});
    list.push_back(argument.take());
    argument_just_read = true;
  }
  std::vector<Expression> result = std::move(list);
  if (annotations)
    annotate(list_start, location_.pred(),
             Ann{Ann::CallArguments{name_chain, std::string(proc_name), result.size()}});
  return result;
}

// ---- Prefabs ----

ParseStatus<ast::Prefab> Parser::prefab_ex(ast::TypePath parts) {
  Location start = updated_location();
  ParseStatus<Token> first = next("path separator");
  if (first.failed()) return first.failure();
  std::optional<PathOp> op = separator_for(first.value());
  if (!op) {
    put_back(first.take());
    if (parts.empty()) return kNoMatch;
    return ast::Prefab{std::move(parts), {}};
  }

  for (;;) {
    Location separator = location_;
    ParseStatus<std::string> segment = ident_in_seq(parts.size());
    if (segment.failed()) return segment.failure();
    if (segment.matched()) {
      parts.emplace_back(*op, segment.take());
    } else if (annotations) {
      annotate(empty_after(separator, 1), Ann{Ann::OpenPrefabPath{*op, parts}});
    }
    ParseStatus<Token> token = next("path separator");
    if (token.failed()) return token.failure();
    op = separator_for(token.value());
    if (!op) {
      put_back(token.take());
      break;
    }
  }

  if (parts.empty()) parts.emplace_back(PathOp::Slash, "PARSE_ERROR");
  Location end = updated_location();
  if (annotations) annotate(start, end.pred(), Ann{Ann::PrefabPath{parts}});

  ast::Prefab prefab{std::move(parts), {}};
  ParseStatus<Unit> open = exact(Punctuation::LBrace);
  if (open.failed()) return open.failure();
  if (open.no_match()) return prefab;

  bool item_just_read = false;
  for (;;) {
    ParseStatus<Unit> close = exact(Punctuation::RBrace);
    if (close.failed()) return close.failure();
    if (close.matched()) return prefab;
    ParseStatus<Unit> semicolon = exact(Punctuation::Semicolon);
    if (semicolon.failed()) return semicolon.failure();
    if (semicolon.matched()) {
      item_just_read = false;
      continue;
    }
    if (item_just_read) return Failure{describe_parse_error()};

    ParseStatus<std::string> name = require(ident());
    if (name.failed()) return name.failure();
    ParseStatus<Unit> assign = require(exact(Punctuation::Assign));
    if (assign.failed()) return assign.failure();
    ParseStatus<Expression> value = require(expression_ex(false));
    if (value.failed()) return value.failure();
    // A reassigned name moves to the end: the order is that of last assignment.
    prefab.vars.insert_at_end(name.take(), value.take());
    item_just_read = true;
  }
}

// ---- Input specifiers ----

ParseStatus<ast::InputType> Parser::input_type() {
  ParseStatus<Token> first = next("identifier");
  if (first.failed()) return first.failure();
  auto* word = first.value().get_if<Token::Ident>();
  if (!word) {
    put_back(first.take());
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
      put_back(next_word.take());
      return Failure{describe_parse_error()};
    }
    add(id->text);
  }
}

ParseStatus<std::pair<ast::InputType, std::optional<Expression>>> Parser::input_specifier() {
  ast::InputType set;
  ParseStatus<Unit> as = exact_ident("as");
  if (as.failed()) return as.failure();
  if (as.matched()) {
    ParseStatus<ast::InputType> types = require(input_type());
    if (types.failed()) return types.failure();
    set = types.value();
  }
  ParseStatus<Unit> in = exact(Punctuation::In);
  if (in.failed()) return in.failure();
  if (in.no_match()) return std::pair{set, std::optional<Expression>()};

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
