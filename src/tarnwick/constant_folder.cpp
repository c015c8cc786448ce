// The constant folder: expressions, operators, terms, calls, prefabs and
// argument lists. Operators and foldable calls are tables walked by name.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>

#include <fmt/format.h>

#include "tarnwick/constants.h"
#include "tarnwick/lexer.h"
#include "tarnwick/objtree.h"
#include "tarnwick/parser.h"
#include "tarnwick/preprocessor.h"

namespace tarnwick::constants {

using error::DMError;

namespace {

template <class T>
bool failed(const std::variant<T, DMError>& r) {
  return std::holds_alternative<DMError>(r);
}
template <class T>
DMError take_error(std::variant<T, DMError>& r) {
  return std::move(std::get<DMError>(r));
}
template <class T>
T take_value(std::variant<T, DMError>& r) {
  return std::move(std::get<T>(r));
}

// ------------------------------------------------------------ arithmetic

std::int32_t wrap(std::uint32_t v) { return static_cast<std::int32_t>(v); }
std::uint32_t bits(std::int32_t v) { return static_cast<std::uint32_t>(v); }

/// Truncates toward zero, saturating at the 32-bit limits; NaN gives 0.
std::int32_t saturating_int(float f) {
  if (std::isnan(f)) return 0;
  if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (f <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

std::optional<std::int32_t> checked_mul(std::int32_t a, std::int32_t b) {
  std::int64_t p = static_cast<std::int64_t>(a) * static_cast<std::int64_t>(b);
  if (p < std::numeric_limits<std::int32_t>::min() || p > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(p);
}

Constant int_power(std::int32_t base, std::int32_t exponent) {
  auto fallback = [&] {
    return Constant::make_float(std::pow(static_cast<float>(base), static_cast<float>(exponent)));
  };
  if (exponent < 0) return fallback();
  std::int32_t acc = 1;
  std::int32_t b = base;
  std::int32_t e = exponent;
  while (e > 1) {
    if (e & 1) {
      auto m = checked_mul(acc, b);
      if (!m) return fallback();
      acc = *m;
    }
    e >>= 1;
    auto sq = checked_mul(b, b);
    if (!sq) return fallback();
    b = *sq;
  }
  if (e == 1) {
    auto m = checked_mul(acc, b);
    if (!m) return fallback();
    acc = *m;
  }
  return Constant::make_int(acc);
}

float float_int_power(float base, std::int32_t exponent) {
  // The magnitude of the most negative exponent does not fit in 32 signed bits.
  std::uint32_t n = exponent < 0 ? 0u - bits(exponent) : bits(exponent);
  float result = 1.0f;
  float running = base;
  while (n != 0) {
    if (n & 1u) result *= running;
    running *= running;
    n >>= 1;
  }
  return exponent < 0 ? 1.0f / result : result;
}

Constant truth(bool b) { return Constant::make_int(b ? 1 : 0); }

// ------------------------------------------------------- binary operators

using IntFn = std::optional<Constant> (*)(std::int32_t, std::int32_t);
using FloatFn = std::optional<Constant> (*)(float, float);
using FloatIntFn = std::optional<Constant> (*)(float, std::int32_t);
using StringFn = std::optional<Constant> (*)(const std::string&, const std::string&);
using AnyFn = Constant (*)(Constant&&, Constant&&);

/// How one operator folds each operand combination; a null entry (or an
/// empty result) leaves the combination unfolded.
struct BinaryRule {
  ast::BinaryOp op;
  AnyFn any;           // takes every combination when set
  IntFn ints;          // integer, integer
  FloatFn floats;      // an integer meets a float through f32, or float, float
  FloatIntFn float_int;  // float, integer, before `floats`
  StringFn strings;    // string, string
};

/// Equality as the language sees it: DM has one null, so a null carrying a
/// declared type equals a plain one.
bool dm_equal(const Constant& a, const Constant& b) {
  if (a.is_null() && b.is_null()) return true;
  return a.equals(b);
}

constexpr BinaryRule kBinaryRules[] = {
    {ast::BinaryOp::Add, nullptr,
     [](std::int32_t a, std::int32_t b) -> std::optional<Constant> { return Constant::make_int(wrap(bits(a) + bits(b))); },
     [](float a, float b) -> std::optional<Constant> { return Constant::make_float(a + b); }, nullptr,
     [](const std::string& a, const std::string& b) -> std::optional<Constant> { return Constant::make_string(a + b); }},
    {ast::BinaryOp::Sub, nullptr,
     [](std::int32_t a, std::int32_t b) -> std::optional<Constant> { return Constant::make_int(wrap(bits(a) - bits(b))); },
     [](float a, float b) -> std::optional<Constant> { return Constant::make_float(a - b); }, nullptr, nullptr},
    {ast::BinaryOp::Mul, nullptr,
     [](std::int32_t a, std::int32_t b) -> std::optional<Constant> { return Constant::make_int(wrap(bits(a) * bits(b))); },
     [](float a, float b) -> std::optional<Constant> { return Constant::make_float(a * b); }, nullptr, nullptr},
    {ast::BinaryOp::Div, nullptr,
     [](std::int32_t a, std::int32_t b) -> std::optional<Constant> {
       if (b == 0 || (a == std::numeric_limits<std::int32_t>::min() && b == -1)) return std::nullopt;
       return Constant::make_int(a / b);
     },
     [](float a, float b) -> std::optional<Constant> { return Constant::make_float(a / b); }, nullptr, nullptr},
    {ast::BinaryOp::Pow, nullptr,
     [](std::int32_t a, std::int32_t b) -> std::optional<Constant> { return int_power(a, b); },
     [](float a, float b) -> std::optional<Constant> { return Constant::make_float(std::pow(a, b)); },
     [](float a, std::int32_t b) -> std::optional<Constant> { return Constant::make_float(float_int_power(a, b)); },
     nullptr},
    {ast::BinaryOp::Mod, nullptr,
     [](std::int32_t a, std::int32_t b) -> std::optional<Constant> {
       if (b == 0 || (a == std::numeric_limits<std::int32_t>::min() && b == -1)) return std::nullopt;
       return Constant::make_int(a % b);
     },
     [](float a, float b) -> std::optional<Constant> { return Constant::make_float(std::fmod(a, b)); }, nullptr,
     nullptr},
    {ast::BinaryOp::Eq, [](Constant&& a, Constant&& b) { return truth(dm_equal(a, b)); }, nullptr, nullptr, nullptr,
     nullptr},
    {ast::BinaryOp::NotEq, [](Constant&& a, Constant&& b) { return truth(!dm_equal(a, b)); }, nullptr, nullptr,
     nullptr, nullptr},
    {ast::BinaryOp::Less, nullptr, [](std::int32_t a, std::int32_t b) -> std::optional<Constant> { return truth(a < b); },
     [](float a, float b) -> std::optional<Constant> { return truth(a < b); }, nullptr, nullptr},
    {ast::BinaryOp::Greater, nullptr,
     [](std::int32_t a, std::int32_t b) -> std::optional<Constant> { return truth(a > b); },
     [](float a, float b) -> std::optional<Constant> { return truth(a > b); }, nullptr, nullptr},
    {ast::BinaryOp::LessEq, nullptr,
     [](std::int32_t a, std::int32_t b) -> std::optional<Constant> { return truth(a <= b); },
     [](float a, float b) -> std::optional<Constant> { return truth(a <= b); }, nullptr, nullptr},
    {ast::BinaryOp::GreaterEq, nullptr,
     [](std::int32_t a, std::int32_t b) -> std::optional<Constant> { return truth(a >= b); },
     [](float a, float b) -> std::optional<Constant> { return truth(a >= b); }, nullptr, nullptr},
    {ast::BinaryOp::Equiv, nullptr, nullptr, nullptr, nullptr, nullptr},
    {ast::BinaryOp::NotEquiv, nullptr, nullptr, nullptr, nullptr, nullptr},
    {ast::BinaryOp::BitAnd, nullptr,
     [](std::int32_t a, std::int32_t b) -> std::optional<Constant> { return Constant::make_int(a & b); }, nullptr,
     nullptr, nullptr},
    {ast::BinaryOp::BitXor, nullptr,
     [](std::int32_t a, std::int32_t b) -> std::optional<Constant> { return Constant::make_int(a ^ b); }, nullptr,
     nullptr, nullptr},
    {ast::BinaryOp::BitOr, nullptr,
     [](std::int32_t a, std::int32_t b) -> std::optional<Constant> { return Constant::make_int(a | b); }, nullptr,
     nullptr, nullptr},
    {ast::BinaryOp::LShift, nullptr,
     [](std::int32_t a, std::int32_t b) -> std::optional<Constant> {
       return Constant::make_int(wrap(bits(a) << (bits(b) & 31u)));
     },
     nullptr, nullptr, nullptr},
    {ast::BinaryOp::RShift, nullptr,
     [](std::int32_t a, std::int32_t b) -> std::optional<Constant> {
       return Constant::make_int(a >> (bits(b) & 31u));  // arithmetic: the sign bit is copied in
     },
     nullptr, nullptr, nullptr},
    {ast::BinaryOp::And, [](Constant&& a, Constant&& b) { return a.is_truthy() ? std::move(b) : std::move(a); },
     nullptr, nullptr, nullptr, nullptr},
    {ast::BinaryOp::Or, [](Constant&& a, Constant&& b) { return a.is_truthy() ? std::move(a) : std::move(b); },
     nullptr, nullptr, nullptr, nullptr},
    {ast::BinaryOp::In, nullptr, nullptr, nullptr, nullptr, nullptr},
    {ast::BinaryOp::To, nullptr, nullptr, nullptr, nullptr, nullptr},
};

[[gnu::noinline]] DMError binary_failure(const ConstantFolder& f, const Constant& lhs, const Constant& rhs,
                                        ast::BinaryOp op) {
  return f.fail(fmt::format("non-constant {}: {} {} {}", ast::debug_text(op), lhs.display(), ast::display(op),
                            rhs.display()));
}

const BinaryRule* find_rule(ast::BinaryOp op) {
  for (const auto& rule : kBinaryRules)
    if (rule.op == op) return &rule;
  return nullptr;
}

/// Applies `op` to two folded operands, leaving the result in `lhs`: a chain
/// of operators folds into one constant without a temporary per step. On
/// failure both operands are left as they were.
std::optional<DMError> combine(const ConstantFolder& f, Constant& lhs, Constant& rhs, ast::BinaryOp op) {
  const BinaryRule* rule = find_rule(op);
  std::optional<Constant> result;
  if (rule) {
    if (rule->any) {
      lhs = rule->any(std::move(lhs), std::move(rhs));
      return std::nullopt;
    }
    const auto *li = lhs.as_int(), *ri = rhs.as_int();
    const auto *lf = lhs.as_float(), *rf = rhs.as_float();
    const auto *ls = lhs.as_string(), *rs = rhs.as_string();
    if (li && ri) {
      if (rule->ints) result = rule->ints(*li, *ri);
    } else if (lf && ri && rule->float_int) {
      result = rule->float_int(*lf, *ri);
    } else if ((li || lf) && (ri || rf)) {
      if (rule->floats) result = rule->floats(lf ? *lf : static_cast<float>(*li), rf ? *rf : static_cast<float>(*ri));
    } else if (ls && rs) {
      if (rule->strings) result = rule->strings(*ls, *rs);
    }
  }
  if (!result) return binary_failure(f, lhs, rhs, op);
  lhs = std::move(*result);
  return std::nullopt;
}

// ------------------------------------------------------------------ calls

constexpr float kRadiansPerDegree = std::numbers::pi_v<float> / 180.0f;
constexpr float kDegreesPerRadian = 180.0f / std::numbers::pi_v<float>;

// DM's trigonometry works in degrees.
float sin_degrees(float x) { return std::sin(x * kRadiansPerDegree); }
float cos_degrees(float x) { return std::cos(x * kRadiansPerDegree); }
float arcsin_degrees(float x) { return std::asin(x) * kDegreesPerRadian; }
float arccos_degrees(float x) { return std::acos(x) * kDegreesPerRadian; }

enum class CallKind : std::uint8_t { Trig, Rgb, Defined, Constructor };

struct CallRule {
  std::string_view name;
  CallKind kind;
  float (*trig)(float);
  ConstFn fn;
};

constexpr CallRule kCallRules[] = {
    {"sin", CallKind::Trig, sin_degrees, ConstFn::Icon},
    {"cos", CallKind::Trig, cos_degrees, ConstFn::Icon},
    {"arcsin", CallKind::Trig, arcsin_degrees, ConstFn::Icon},
    {"arccos", CallKind::Trig, arccos_degrees, ConstFn::Icon},
    {"rgb", CallKind::Rgb, nullptr, ConstFn::Icon},
    {"defined", CallKind::Defined, nullptr, ConstFn::Icon},
    {"icon", CallKind::Constructor, nullptr, ConstFn::Icon},
    {"file", CallKind::Constructor, nullptr, ConstFn::File},
    {"sound", CallKind::Constructor, nullptr, ConstFn::Sound},
    {"matrix", CallKind::Constructor, nullptr, ConstFn::Matrix},
    {"newlist", CallKind::Constructor, nullptr, ConstFn::Newlist},
};

/// rgb() takes red, green, blue and an optional alpha.
constexpr std::size_t kRgbMinArgs = 3;
constexpr std::size_t kRgbMaxArgs = 4;
/// rgb() writes each component as two lowercase hex digits.
constexpr std::string_view kHexDigits = "0123456789abcdef";

bool is_bare_ident(const ast::Expression& e) {
  const auto* base = e.get<ast::Expression::Base>();
  return base && base->unary.empty() && base->follow.empty() && base->term.elem.is<ast::Term::Ident>();
}

/// "/a/b" for the segments a, b; "" for none.
std::string path_text(const ast::TreePath& path) { return ast::format_tree_path(path); }

ast::TreePath split_path(std::string_view path) {
  ast::TreePath out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

/// Keeps the fold depth for the lifetime of one `expr` call.
struct DepthGuard {
  int& depth;
  ~DepthGuard() { --depth; }
};

}  // namespace

// ---------------------------------------------------------- expressions
//
// Parentheses and right-nested operators recurse through `expr` and `term`,
// so those two keep small frames: everything that needs big locals (message
// formatting, chains, follows, the other term kinds) lives in helpers that
// return before the recursion goes deeper.

namespace {

[[gnu::noinline]] DMError too_deep(const ConstantFolder& f) {
  return f.fail(fmt::format("expression nested more than {} levels deep", kMaxFoldDepth));
}

/// The operators of a left-leaning chain held without a heap allocation;
/// longer chains spill the rest into a vector.
constexpr std::size_t kInlineChain = 16;

/// Folds a chain of binary operators. Left-nested chains (a + b + c ...) are
/// walked along their left spine without recursion, in the order of the
/// recursive definition: left operand, right operand, operator.
[[gnu::noinline]] Folded fold_binary_chain(ConstantFolder& f, const ast::Expression& top) {
  using Step = std::pair<ast::BinaryOp, const ast::Expression*>;
  std::array<Step, kInlineChain> near{};
  std::size_t near_count = 0;
  std::vector<Step> far;  // the steps nearest the top of a long chain
  const ast::Expression* leftmost = &top;
  while (auto* b = leftmost->get<ast::Expression::BinaryOp>()) {
    const Step step{b->op, b->rhs.get()};
    if (near_count < kInlineChain) {
      near[near_count++] = step;
    } else {
      far.push_back(step);
    }
    leftmost = b->lhs.get();
  }
  // `near` holds the steps from the top down, `far` those below them; both
  // are applied from the bottom of the chain up.
  Folded acc = f.expr(*leftmost);
  const auto apply = [&](const Step& step) {
    if (failed(acc)) return false;
    Folded rhs = f.expr(*step.second);
    if (failed(rhs)) {
      acc = std::move(rhs);
      return false;
    }
    if (auto err = combine(f, std::get<Constant>(acc), std::get<Constant>(rhs), step.first)) {
      acc = std::move(*err);
      return false;
    }
    return true;
  };
  for (auto it = far.rbegin(); it != far.rend(); ++it) {
    if (!apply(*it)) return acc;
  }
  for (std::size_t i = near_count; i-- > 0;) {
    if (!apply(near[i])) return acc;
  }
  return acc;
}

[[gnu::noinline]] DMError not_constant_assignment(const ConstantFolder& f) { return f.fail("non-constant assignment"); }

/// A ternary folds only the branch it takes: walks `current` down to it.
[[gnu::noinline]] std::optional<DMError> take_branches(ConstantFolder& f, const ast::Expression*& current) {
  while (auto* t = current->get<ast::Expression::TernaryOp>()) {
    Folded cond = f.expr(*t->cond);
    if (failed(cond)) return take_error(cond);
    current = std::get<Constant>(cond).is_truthy() ? t->if_.get() : t->else_.get();
  }
  return std::nullopt;
}

/// Folds the term of a base with operators or follows (so without the type
/// hint), then applies the follows, then the unary operators from the last
/// to the first.
[[gnu::noinline]] Folded apply_steps(ConstantFolder& f, const ast::Expression::Base& base) {
  Folded value = f.term(base.term.elem);
  for (auto& step : base.follow) {
    if (failed(value)) return value;
    Constant current = take_value(value);
    const auto* field = step.elem.get<ast::Follow::Field>();
    const ast::TreePath* typed = current.null_type_path();
    if (!field || !typed)
      return f.fail(fmt::format("non-constant expression follower: {} {}", current.display(), step.elem.debug_text()));
    std::string full = path_text(*typed);
    if (!f.tree) return f.fail("unknown typepath " + full);
    auto type = f.tree->type_by_path(full);
    if (!type) return f.fail("unknown typepath " + full);
    value = f.recursive_lookup(type->index(), field->name, true);
  }

  for (auto it = base.unary.rbegin(); it != base.unary.rend(); ++it) {
    if (failed(value)) return value;
    Constant operand = take_value(value);
    std::optional<Constant> result;
    switch (*it) {
      case ast::UnaryOp::Neg:
        if (const auto* i = operand.as_int()) result = Constant::make_int(wrap(0u - bits(*i)));
        else if (const auto* fl = operand.as_float()) result = Constant::make_float(-*fl);
        break;
      case ast::UnaryOp::Not:
        if (const auto* i = operand.as_int()) result = truth(*i == 0);
        break;
      case ast::UnaryOp::BitNot:
        if (const auto* i = operand.as_int()) result = Constant::make_int(~*i);
        break;
      case ast::UnaryOp::PreIncr:
      case ast::UnaryOp::PostIncr:
      case ast::UnaryOp::PreDecr:
      case ast::UnaryOp::PostDecr:
        break;
    }
    if (!result) {
      std::string shown = operand.display();
      return f.fail("non-constant unary operation: " + ast::Around{*it, shown}.display());
    }
    value = std::move(*result);
  }
  return value;
}

}  // namespace

Folded ConstantFolder::expr(const ast::Expression& expression, const ast::TreePath* type_hint) {
  if (depth >= kMaxFoldDepth) return too_deep(*this);
  ++depth;
  DepthGuard guard{depth};

  const ast::Expression* current = &expression;
  if (current->is<ast::Expression::TernaryOp>()) {
    if (auto err = take_branches(*this, current)) return std::move(*err);
  }
  if (current->is<ast::Expression::AssignOp>()) return not_constant_assignment(*this);
  if (current->is<ast::Expression::BinaryOp>()) return fold_binary_chain(*this, *current);

  const auto& base = std::get<ast::Expression::Base>(current->v);
  if (base.unary.empty() && base.follow.empty()) return term(base.term.elem, type_hint);
  return apply_steps(*this, base);
}

Folded ConstantFolder::binary(Constant lhs, Constant rhs, ast::BinaryOp op) {
  if (auto err = combine(*this, lhs, rhs, op)) return std::move(*err);
  return lhs;
}

// ----------------------------------------------------------------- terms

namespace {

/// Every term kind but a parenthesised expression.
[[gnu::noinline]] Folded fold_leaf(ConstantFolder& f, const ast::Term& t, const ast::TreePath* type_hint) {
  using T = ast::Term;
  return std::visit(
      [&](const auto& v) -> Folded {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, T::Null>) {
          if (type_hint) return Constant::make_typed_null(*type_hint);
          return Constant::make_null();
        } else if constexpr (std::is_same_v<V, T::Int>) {
          return Constant::make_int(v.value);
        } else if constexpr (std::is_same_v<V, T::Float>) {
          return Constant::make_float(v.value);
        } else if constexpr (std::is_same_v<V, T::String>) {
          return Constant::make_string(v.text);
        } else if constexpr (std::is_same_v<V, T::Resource>) {
          return Constant::make_resource(v.text);
        } else if constexpr (std::is_same_v<V, T::Ident>) {
          return f.recursive_lookup(f.scope_type, v.name, false);
        } else if constexpr (std::is_same_v<V, T::Expr>) {
          return f.expr(*v.expr, type_hint);
        } else if constexpr (std::is_same_v<V, T::Prefab>) {
          auto pop = f.prefab(v.prefab);
          if (failed(pop)) return take_error(pop);
          return Constant::make_prefab(take_value(pop));
        } else if constexpr (std::is_same_v<V, T::Call>) {
          return f.call(v.name, v.args);
        } else if constexpr (std::is_same_v<V, T::New>) {
          std::optional<Pop> type;
          if (const auto* p = std::get_if<ast::NewType::Prefab>(&v.type_->v)) {
            auto pop = f.prefab(p->prefab);
            if (failed(pop)) return take_error(pop);
            type = take_value(pop);
          } else if (std::holds_alternative<ast::NewType::MiniExpr>(v.type_->v)) {
            return f.fail("non-constant new expression");
          }
          std::optional<ConstArgs> args;
          if (v.args) {
            auto folded = f.arguments(*v.args);
            if (failed(folded)) return take_error(folded);
            args = take_value(folded);
          }
          return Constant::make_new(std::move(type), std::move(args));
        } else if constexpr (std::is_same_v<V, T::List>) {
          auto folded = f.arguments(v.args);
          if (failed(folded)) return take_error(folded);
          return Constant::make_list(take_value(folded));
        } else {
          return f.fail("non-constant expression");
        }
      },
      t.v);
}

}  // namespace

Folded ConstantFolder::term(const ast::Term& t, const ast::TreePath* type_hint) {
  if (const auto* inner = t.get<ast::Term::Expr>()) return expr(*inner->expr, type_hint);
  return fold_leaf(*this, t, type_hint);
}

Folded ConstantFolder::call(std::string_view name, std::span<const ast::Expression> args) {
  const CallRule* rule = nullptr;
  for (const auto& r : kCallRules)
    if (r.name == name) rule = &r;
  if (rule && rule->kind == CallKind::Defined && !defines) rule = nullptr;
  if (!rule) return fail(fmt::format("non-constant function call: {}", name));

  switch (rule->kind) {
    case CallKind::Trig:
      return trig_op(args, rule->trig);
    case CallKind::Rgb: {
      if (args.size() < kRgbMinArgs || args.size() > kRgbMaxArgs)
        return fail(fmt::format("malformed rgb() call, must have 3 or 4 arguments and instead has {}", args.size()));
      std::string text = "#";
      for (const auto& arg : args) {
        Folded v = expr(arg);
        if (failed(v)) return v;
        const Constant& c = std::get<Constant>(v);
        std::int32_t component;
        if (const auto* i = c.as_int()) component = *i;
        else if (const auto* f = c.as_float()) component = saturating_int(*f);
        else return fail("malformed rgb() call, argument wasn't an int");
        const auto byte = static_cast<unsigned>(std::clamp(component, 0, 255));
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 15u];
      }
      return Constant::make_string(std::move(text));
    }
    case CallKind::Defined: {
      if (args.size() != 1)
        return fail(fmt::format("malformed defined() call, must have 1 argument and instead has {}", args.size()));
      if (!is_bare_ident(args[0])) return fail("malformed defined() call, argument given isn't an Ident.");
      const auto& base = std::get<ast::Expression::Base>(args[0].v);
      return truth(defines->contains(base.term.elem.get<ast::Term::Ident>()->name));
    }
    case CallKind::Constructor: {
      auto folded = arguments(args);
      if (failed(folded)) return take_error(folded);
      return Constant::make_call(rule->fn, take_value(folded));
    }
  }
  return fail(fmt::format("non-constant function call: {}", name));
}

Folded ConstantFolder::trig_op(std::span<const ast::Expression> args, float (*fn)(float)) {
  if (args.size() != 1)
    return fail(fmt::format("trig function requires exactly 1 argument, instead found {}", args.size()));
  Folded v = expr(args[0]);
  if (failed(v)) return v;
  const Constant& c = std::get<Constant>(v);
  if (const auto* i = c.as_int()) return Constant::make_float(fn(static_cast<float>(*i)));
  if (const auto* f = c.as_float()) return Constant::make_float(fn(*f));
  return fail("trig function requires numeric argument");
}

std::variant<ConstArgs, DMError> ConstantFolder::arguments(std::span<const ast::Expression> args) {
  ConstArgs out;
  out.reserve(args.size());
  for (const auto& arg : args) {
    const auto* assign = arg.get<ast::Expression::AssignOp>();
    if (assign && assign->op == ast::AssignOp::Assign) {
      // The key is the term left once plain parentheses are taken off; a bare
      // name stands for its own text.
      Folded key = [&]() -> Folded {
        const ast::Expression* inside = assign->lhs.get();
        for (;;) {
          const auto* base = inside->get<ast::Expression::Base>();
          if (!base || !base->unary.empty() || !base->follow.empty()) return expr(*inside);
          const auto* paren = base->term.elem.get<ast::Term::Expr>();
          if (!paren || !paren->expr) {
            if (const auto* ident = base->term.elem.get<ast::Term::Ident>()) return Constant::make_string(ident->name);
            return term(base->term.elem);
          }
          inside = paren->expr.get();
        }
      }();
      if (failed(key)) return take_error(key);
      Folded value = expr(*assign->rhs);
      if (failed(value)) return take_error(value);
      out.push_back(ConstPair{take_value(key), take_value(value)});
    } else {
      Folded value = expr(arg);
      if (failed(value)) return take_error(value);
      out.push_back(ConstPair{take_value(value), std::nullopt});
    }
  }
  return out;
}

std::variant<Pop, DMError> ConstantFolder::prefab(const ast::Prefab& p) {
  Pop pop;
  for (const auto& [name, value] : p.vars) {
    Folded v = expr(value);
    if (failed(v)) return take_error(v);
    pop.vars.insert_or_assign(name, take_value(v));
  }

  bool absolute = true;
  for (const auto& [op, segment] : p.path)
    if (op != ast::PathOp::Slash) absolute = false;
  if (absolute) {
    pop.path.reserve(p.path.size());
    for (const auto& [op, segment] : p.path) pop.path.push_back(segment);
    return pop;
  }

  std::string written = ast::format_type_path(p.path);
  if (!tree) return fail("cannot resolve relative type path without an object tree: " + written);
  auto unresolved = [&] {
    return fail(fmt::format("could not resolve {} relative to {}", written, tree->type_at(scope_type).display()));
  };

  objtree::TypeRef at = p.path.front().first == ast::PathOp::Slash ? tree->root() : tree->type_at(scope_type);
  std::optional<std::size_t> proc_word;
  for (std::size_t i = 0; i < p.path.size(); ++i) {
    const auto& [op, segment] = p.path[i];
    if (segment == "proc" || segment == "verb") {
      proc_word = i;
      break;
    }
    auto next = at.navigate(op, segment);
    if (!next) return unresolved();
    at = *next;
  }

  if (!proc_word) {
    pop.path = split_path(at.path());
    return pop;
  }
  const std::string& word = p.path[*proc_word].second;
  if (*proc_word + 1 == p.path.size()) {
    pop.path = split_path(at.path());
    pop.path.push_back(word);
    return pop;
  }
  const std::string& proc_name = p.path[*proc_word + 1].second;
  // parent_type links may form a cycle; no chain is longer than the tree.
  std::optional<objtree::TypeRef> owner = at;
  for (std::size_t steps = 0; owner && steps < tree->size(); ++steps) {
    if (owner->node().procs.contains(proc_name)) {
      pop.path = split_path(owner->path());
      pop.path.push_back(word);
      pop.path.push_back(proc_name);
      return pop;
    }
    owner = owner->parent_type();
  }
  return unresolved();
}

// ----------------------------------------------------------- evaluate_str

Folded evaluate_str(error::Location location, std::string_view text) {
  // Everything here is private to one call, so map readers may call it from
  // several threads at once.
  error::Context context = error::Context::make_default();
  std::optional<ast::Expression> expression;
  std::size_t unread = 0;
  {
    auto owned = std::make_unique<lexer::Lexer>(context, location.file, text);
    const lexer::Lexer& lexer = *owned;
    parser::Parser parser(context, std::move(owned), location);
    auto status = parser.expression_ex(false);
    if (status.failed()) return status.error();
    if (status.no_match()) return parser.describe_parse_error();
    expression = status.take();
    // A token read ahead past the expression is dropped with the parser.
    unread = lexer.remaining().size();
  }
  if (unread != 0) {
    std::string description = "leftover: ";
    ast::debug_string(description, lexer::from_utf8_or_latin1(std::string(text)));
    fmt::format_to(std::back_inserter(description), " {}", unread);
    return error::DMError(location, std::move(description));
  }
  ConstantFolder folder(nullptr, nullptr, location, objtree::kRoot);
  return folder.expr(std::move(*expression));
}

}  // namespace tarnwick::constants
