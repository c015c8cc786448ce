// The constant folder: expressions, operators, terms, calls, prefabs and
// argument lists. Operators and foldable calls are tables walked by name.
// Each step returns its value as a plain `Constant` and a failure through the
// folder, and operators write their result into the left operand, so a fold
// makes no temporary per node beyond the values themselves.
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

/// The outcome of a step as one result: the folder's failure, which is taken
/// out of it, or the value.
template <class T>
std::variant<T, DMError> settle(ConstantFolder& f, T&& value) {
  if (f.failure) {
    std::variant<T, DMError> out(std::in_place_index<1>, std::move(*f.failure));
    f.failure.reset();
    return out;
  }
  return std::variant<T, DMError>(std::in_place_index<0>, std::move(value));
}

/// Records `error` as the failure of the fold; the null handed back is unused.
Constant stop(ConstantFolder& f, DMError&& error) {
  f.failure = std::move(error);
  return Constant();
}

/// Sets `c` to an integer, in place when it holds one already.
void set_int(Constant& c, std::int32_t v) {
  if (auto* held = std::get_if<std::int32_t>(&c.value)) {
    *held = v;
  } else {
    c.value.emplace<std::int32_t>(v);
  }
}

/// Sets `c` to a float, in place when it holds one already.
void set_float(Constant& c, float v) {
  if (auto* held = std::get_if<float>(&c.value)) {
    *held = v;
  } else {
    c.value.emplace<float>(v);
  }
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

/// `base ** exponent` into `out`: an integer while the product fits, else a float.
void int_power(std::int32_t base, std::int32_t exponent, Constant& out) {
  auto fallback = [&] { set_float(out, std::pow(static_cast<float>(base), static_cast<float>(exponent))); };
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
  set_int(out, acc);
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
void set_truth(Constant& out, bool b) { set_int(out, b ? 1 : 0); }

// ------------------------------------------------------- binary operators

// Each function writes its result into `out`, the left operand's constant,
// and returns false (leaving it untouched) when the combination does not fold.
using IntFn = bool (*)(std::int32_t, std::int32_t, Constant& out);
using FloatFn = bool (*)(float, float, Constant& out);
using FloatIntFn = bool (*)(float, std::int32_t, Constant& out);
using StringFn = bool (*)(std::string& lhs, const std::string& rhs);  // the result replaces `lhs`
using AnyFn = void (*)(Constant& lhs, Constant& rhs);                 // the result replaces `lhs`

/// How one operator folds each operand combination; a null entry (or a false
/// result) leaves the combination unfolded.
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
     [](std::int32_t a, std::int32_t b, Constant& out) { set_int(out, wrap(bits(a) + bits(b))); return true; },
     [](float a, float b, Constant& out) { set_float(out, a + b); return true; }, nullptr,
     [](std::string& a, const std::string& b) { a += b; return true; }},
    {ast::BinaryOp::Sub, nullptr,
     [](std::int32_t a, std::int32_t b, Constant& out) { set_int(out, wrap(bits(a) - bits(b))); return true; },
     [](float a, float b, Constant& out) { set_float(out, a - b); return true; }, nullptr, nullptr},
    {ast::BinaryOp::Mul, nullptr,
     [](std::int32_t a, std::int32_t b, Constant& out) { set_int(out, wrap(bits(a) * bits(b))); return true; },
     [](float a, float b, Constant& out) { set_float(out, a * b); return true; }, nullptr, nullptr},
    {ast::BinaryOp::Div, nullptr,
     [](std::int32_t a, std::int32_t b, Constant& out) {
       if (b == 0 || (a == std::numeric_limits<std::int32_t>::min() && b == -1)) return false;
       set_int(out, a / b);
       return true;
     },
     [](float a, float b, Constant& out) { set_float(out, a / b); return true; }, nullptr, nullptr},
    {ast::BinaryOp::Pow, nullptr,
     [](std::int32_t a, std::int32_t b, Constant& out) { int_power(a, b, out); return true; },
     [](float a, float b, Constant& out) { set_float(out, std::pow(a, b)); return true; },
     [](float a, std::int32_t b, Constant& out) { set_float(out, float_int_power(a, b)); return true; }, nullptr},
    {ast::BinaryOp::Mod, nullptr,
     [](std::int32_t a, std::int32_t b, Constant& out) {
       if (b == 0 || (a == std::numeric_limits<std::int32_t>::min() && b == -1)) return false;
       set_int(out, a % b);
       return true;
     },
     [](float a, float b, Constant& out) { set_float(out, std::fmod(a, b)); return true; }, nullptr, nullptr},
    {ast::BinaryOp::Eq, [](Constant& a, Constant& b) { set_truth(a, dm_equal(a, b)); }, nullptr, nullptr, nullptr,
     nullptr},
    {ast::BinaryOp::NotEq, [](Constant& a, Constant& b) { set_truth(a, !dm_equal(a, b)); }, nullptr, nullptr,
     nullptr, nullptr},
    {ast::BinaryOp::Less, nullptr, [](std::int32_t a, std::int32_t b, Constant& out) { set_truth(out, a < b); return true; },
     [](float a, float b, Constant& out) { set_truth(out, a < b); return true; }, nullptr, nullptr},
    {ast::BinaryOp::Greater, nullptr,
     [](std::int32_t a, std::int32_t b, Constant& out) { set_truth(out, a > b); return true; },
     [](float a, float b, Constant& out) { set_truth(out, a > b); return true; }, nullptr, nullptr},
    {ast::BinaryOp::LessEq, nullptr,
     [](std::int32_t a, std::int32_t b, Constant& out) { set_truth(out, a <= b); return true; },
     [](float a, float b, Constant& out) { set_truth(out, a <= b); return true; }, nullptr, nullptr},
    {ast::BinaryOp::GreaterEq, nullptr,
     [](std::int32_t a, std::int32_t b, Constant& out) { set_truth(out, a >= b); return true; },
     [](float a, float b, Constant& out) { set_truth(out, a >= b); return true; }, nullptr, nullptr},
    {ast::BinaryOp::Equiv, nullptr, nullptr, nullptr, nullptr, nullptr},
    {ast::BinaryOp::NotEquiv, nullptr, nullptr, nullptr, nullptr, nullptr},
    {ast::BinaryOp::BitAnd, nullptr,
     [](std::int32_t a, std::int32_t b, Constant& out) { set_int(out, a & b); return true; }, nullptr, nullptr,
     nullptr},
    {ast::BinaryOp::BitXor, nullptr,
     [](std::int32_t a, std::int32_t b, Constant& out) { set_int(out, a ^ b); return true; }, nullptr, nullptr,
     nullptr},
    {ast::BinaryOp::BitOr, nullptr,
     [](std::int32_t a, std::int32_t b, Constant& out) { set_int(out, a | b); return true; }, nullptr, nullptr,
     nullptr},
    {ast::BinaryOp::LShift, nullptr,
     [](std::int32_t a, std::int32_t b, Constant& out) { set_int(out, wrap(bits(a) << (bits(b) & 31u))); return true; },
     nullptr, nullptr, nullptr},
    {ast::BinaryOp::RShift, nullptr,
     [](std::int32_t a, std::int32_t b, Constant& out) {
       set_int(out, a >> (bits(b) & 31u));  // arithmetic: the sign bit is copied in
       return true;
     },
     nullptr, nullptr, nullptr},
    {ast::BinaryOp::And,
     [](Constant& a, Constant& b) {
       if (a.is_truthy()) a = std::move(b);
     },
     nullptr, nullptr, nullptr, nullptr},
    {ast::BinaryOp::Or,
     [](Constant& a, Constant& b) {
       if (!a.is_truthy()) a = std::move(b);
     },
     nullptr, nullptr, nullptr, nullptr},
    {ast::BinaryOp::In, nullptr, nullptr, nullptr, nullptr, nullptr},
    {ast::BinaryOp::To, nullptr, nullptr, nullptr, nullptr, nullptr},
};

/// The rows are in the order of `ast::BinaryOp`, so an operator finds its row
/// by its value.
constexpr bool rules_follow_operators() {
  for (std::size_t i = 0; i < std::size(kBinaryRules); ++i) {
    if (static_cast<std::size_t>(kBinaryRules[i].op) != i) return false;
  }
  return true;
}
static_assert(rules_follow_operators());

[[gnu::noinline]] DMError binary_failure(const ConstantFolder& f, const Constant& lhs, const Constant& rhs,
                                        ast::BinaryOp op) {
  return f.fail(fmt::format("non-constant {}: {} {} {}", ast::debug_text(op), lhs.display(), ast::display(op),
                            rhs.display()));
}

const BinaryRule* find_rule(ast::BinaryOp op) {
  const auto row = static_cast<std::size_t>(op);
  return row < std::size(kBinaryRules) ? &kBinaryRules[row] : nullptr;
}

/// Applies `op` to two folded operands, leaving the result in `lhs`: a chain
/// of operators folds into one constant without a temporary per step. On
/// failure both operands are left as they were and the folder holds the
/// diagnostic.
bool combine(ConstantFolder& f, Constant& lhs, Constant& rhs, ast::BinaryOp op) {
  const BinaryRule* rule = find_rule(op);
  bool folded = false;
  if (rule) {
    if (rule->any) {
      rule->any(lhs, rhs);
      return true;
    }
    const auto *li = lhs.as_int(), *ri = rhs.as_int();
    const auto *lf = lhs.as_float(), *rf = rhs.as_float();
    if (li && ri) {
      if (rule->ints) folded = rule->ints(*li, *ri, lhs);
    } else if (lf && ri && rule->float_int) {
      folded = rule->float_int(*lf, *ri, lhs);
    } else if ((li || lf) && (ri || rf)) {
      if (rule->floats) folded = rule->floats(lf ? *lf : static_cast<float>(*li), rf ? *rf : static_cast<float>(*ri), lhs);
    } else if (auto* ls = std::get_if<Constant::String>(&lhs.value)) {
      if (const auto* rs = rhs.as_string(); rs && rule->strings) folded = rule->strings(ls->text, *rs);
    }
  }
  if (!folded) f.failure = binary_failure(f, lhs, rhs, op);
  return folded;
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
  return base && base->unary().empty() && base->follow().empty() && base->term.elem.is<ast::Term::Ident>();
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
// Parentheses and right-nested operators recurse through `expr_value` and
// `term_value`, so those two keep small frames: everything that needs big
// locals (message formatting, chains, follows, the other term kinds) lives in
// helpers that return before the recursion goes deeper.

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
[[gnu::noinline]] Constant fold_binary_chain(ConstantFolder& f, const ast::Expression& top) {
  // A plain struct, so that the inline array is left unset (a std::pair
  // would zero all of its entries on every call).
  struct Step {
    ast::BinaryOp first;
    const ast::Expression* second;
  };
  std::array<Step, kInlineChain> near;  // only the first `near_count` are set and read
  std::size_t near_count = 0;
  std::vector<Step> far;  // the steps nearest the top of a long chain
  const ast::Expression* leftmost = &top;
  while (auto* b = leftmost->get<ast::Expression::BinaryOp>()) {
    const Step step{b->op, &b->rhs()};
    if (near_count < kInlineChain) {
      near[near_count++] = step;
    } else {
      far.push_back(step);
    }
    leftmost = &b->lhs();
  }
  // `near` holds the steps from the top down, `far` those below them; both
  // are applied from the bottom of the chain up.
  Constant acc = f.expr_value(*leftmost);
  const auto apply = [&](const Step& step) {
    if (f.failure) return false;
    Constant rhs = f.expr_value(*step.second);
    if (f.failure) return false;
    return combine(f, acc, rhs, step.first);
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
/// False once a condition failed.
[[gnu::noinline]] bool take_branches(ConstantFolder& f, const ast::Expression*& current) {
  while (auto* t = current->get<ast::Expression::TernaryOp>()) {
    const Constant cond = f.expr_value(*t->cond);
    if (f.failure) return false;
    current = cond.is_truthy() ? t->if_.get() : t->else_.get();
  }
  return true;
}

Constant term_value(ConstantFolder& f, const ast::Term& t, const ast::TreePath* type_hint = nullptr);

/// Folds the term of a base with operators or follows (so without the type
/// hint), then applies the follows, then the unary operators from the last
/// to the first.
[[gnu::noinline]] Constant apply_steps(ConstantFolder& f, const ast::Expression::Base& base) {
  Constant value = term_value(f, base.term.elem);
  for (auto& step : base.follow()) {
    if (f.failure) return value;
    const auto* field = step.elem.get<ast::Follow::Field>();
    const ast::TreePath* typed = value.null_type_path();
    if (!field || !typed) {
      f.failure = f.fail(fmt::format("non-constant expression follower: {} {}", value.display(), step.elem.debug_text()));
      return value;
    }
    std::string full = path_text(*typed);
    std::optional<objtree::TypeRef> type;
    if (f.tree) type = f.tree->type_by_path(full);
    if (!type) {
      f.failure = f.fail("unknown typepath " + full);
      return value;
    }
    value = f.lookup_value(type->index(), field->name, true);
  }

  const std::span<const ast::UnaryOp> unary = base.unary();
  for (auto it = unary.rbegin(); it != unary.rend(); ++it) {
    if (f.failure) return value;
    bool folded = false;
    switch (*it) {
      case ast::UnaryOp::Neg:
        if (const auto* i = value.as_int()) {
          set_int(value, wrap(0u - bits(*i)));
          folded = true;
        } else if (const auto* fl = value.as_float()) {
          set_float(value, -*fl);
          folded = true;
        }
        break;
      case ast::UnaryOp::Not:
        if (const auto* i = value.as_int()) {
          set_truth(value, *i == 0);
          folded = true;
        }
        break;
      case ast::UnaryOp::BitNot:
        if (const auto* i = value.as_int()) {
          set_int(value, ~*i);
          folded = true;
        }
        break;
      case ast::UnaryOp::PreIncr:
      case ast::UnaryOp::PostIncr:
      case ast::UnaryOp::PreDecr:
      case ast::UnaryOp::PostDecr:
        break;
    }
    if (!folded) {
      std::string shown = value.display();
      f.failure = f.fail("non-constant unary operation: " + ast::Around{*it, shown}.display());
      return value;
    }
  }
  return value;
}

}  // namespace

Constant ConstantFolder::expr_value(const ast::Expression& expression, const ast::TreePath* type_hint) {
  if (depth >= kMaxFoldDepth) return stop(*this, too_deep(*this));
  ++depth;
  DepthGuard guard{depth};

  const ast::Expression* current = &expression;
  if (current->is<ast::Expression::TernaryOp>()) {
    if (!take_branches(*this, current)) return Constant();
  }
  if (current->is<ast::Expression::AssignOp>()) return stop(*this, not_constant_assignment(*this));
  if (current->is<ast::Expression::BinaryOp>()) return fold_binary_chain(*this, *current);

  const auto& base = *current->get<ast::Expression::Base>();
  if (base.unary().empty() && base.follow().empty()) return term_value(*this, base.term.elem, type_hint);
  return apply_steps(*this, base);
}

Folded ConstantFolder::expr(const ast::Expression& expression, const ast::TreePath* type_hint) {
  return settle(*this, expr_value(expression, type_hint));
}

Folded ConstantFolder::binary(Constant lhs, Constant rhs, ast::BinaryOp op) {
  combine(*this, lhs, rhs, op);
  return settle(*this, std::move(lhs));
}

// ----------------------------------------------------------------- terms

namespace {

Pop prefab_value(ConstantFolder& f, const ast::Prefab& p);
ConstArgs arguments_value(ConstantFolder& f, std::span<const ast::Expression> args);
Constant call_value(ConstantFolder& f, std::string_view name, std::span<const ast::Expression> args);

/// Every term kind but a parenthesised expression.
[[gnu::noinline]] Constant fold_leaf(ConstantFolder& f, const ast::Term& t, const ast::TreePath* type_hint) {
  using T = ast::Term;
  return std::visit(
      [&](const auto& v) -> Constant {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, T::Null>) {
          if (type_hint) return Constant::make_typed_null(*type_hint);
          return Constant::make_null();
        } else if constexpr (std::is_same_v<V, T::Int>) {
          return Constant::make_int(v.value);
        } else if constexpr (std::is_same_v<V, T::Float>) {
          return Constant::make_float(v.value);
        } else if constexpr (std::is_same_v<V, T::String>) {
          return Constant::make_string_copy(v.text.view());
        } else if constexpr (std::is_same_v<V, T::Resource>) {
          return Constant::make_resource_copy(v.text.view());
        } else if constexpr (std::is_same_v<V, T::Ident>) {
          return f.lookup_value(f.scope_type, v.name, false);
        } else if constexpr (std::is_same_v<V, T::Expr>) {
          return f.expr_value(*v.expr, type_hint);
        } else if constexpr (std::is_same_v<V, T::Prefab>) {
          Pop pop = prefab_value(f, v.prefab);
          if (f.failure) return Constant();
          return Constant::make_prefab(std::move(pop));
        } else if constexpr (std::is_same_v<V, T::Call>) {
          return call_value(f, v.name(), v.args());
        } else if constexpr (std::is_same_v<V, T::New>) {
          std::optional<Pop> type;
          if (const auto* p = std::get_if<ast::NewType::Prefab>(&v.type_->v)) {
            type = prefab_value(f, p->prefab);
            if (f.failure) return Constant();
          } else if (std::holds_alternative<ast::NewType::MiniExpr>(v.type_->v)) {
            return stop(f, f.fail("non-constant new expression"));
          }
          std::optional<ConstArgs> args;
          if (v.args) {
            args = arguments_value(f, *v.args);
            if (f.failure) return Constant();
          }
          return Constant::make_new(std::move(type), std::move(args));
        } else if constexpr (std::is_same_v<V, T::List>) {
          ConstArgs args = arguments_value(f, v.args);
          if (f.failure) return Constant();
          return Constant::make_list(std::move(args));
        } else {
          return stop(f, f.fail("non-constant expression"));
        }
      },
      t.v);
}

Constant term_value(ConstantFolder& f, const ast::Term& t, const ast::TreePath* type_hint) {
  // Integers are the most common leaf by far: they are made here, without
  // the general visit.
  if (const auto* number = t.get<ast::Term::Int>()) return Constant::make_int(number->value);
  if (const auto* inner = t.get<ast::Term::Expr>()) return f.expr_value(*inner->expr, type_hint);
  return fold_leaf(f, t, type_hint);
}

/// Folds sin/cos/arcsin/arccos of one numeric argument in degrees.
Constant trig_value(ConstantFolder& f, std::span<const ast::Expression> args, float (*fn)(float)) {
  if (args.size() != 1)
    return stop(f, f.fail(fmt::format("trig function requires exactly 1 argument, instead found {}", args.size())));
  Constant c = f.expr_value(args[0]);
  if (f.failure) return c;
  if (const auto* i = c.as_int()) return Constant::make_float(fn(static_cast<float>(*i)));
  if (const auto* fl = c.as_float()) return Constant::make_float(fn(*fl));
  return stop(f, f.fail("trig function requires numeric argument"));
}

Constant call_value(ConstantFolder& f, std::string_view name, std::span<const ast::Expression> args) {
  const CallRule* rule = nullptr;
  for (const auto& r : kCallRules) {
    if (r.name == name) {
      rule = &r;
      break;
    }
  }
  if (rule && rule->kind == CallKind::Defined && !f.defines) rule = nullptr;
  if (!rule) return stop(f, f.fail(fmt::format("non-constant function call: {}", name)));

  switch (rule->kind) {
    case CallKind::Trig:
      return trig_value(f, args, rule->trig);
    case CallKind::Rgb: {
      if (args.size() < kRgbMinArgs || args.size() > kRgbMaxArgs)
        return stop(f, f.fail(fmt::format("malformed rgb() call, must have 3 or 4 arguments and instead has {}",
                                          args.size())));
      // "#" and two digits for each of at most four components.
      std::array<char, 1 + 2 * kRgbMaxArgs> text;
      std::size_t length = 0;
      text[length++] = '#';
      for (const auto& arg : args) {
        Constant c = f.expr_value(arg);
        if (f.failure) return c;
        std::int32_t component;
        if (const auto* i = c.as_int()) component = *i;
        else if (const auto* fl = c.as_float()) component = saturating_int(*fl);
        else return stop(f, f.fail("malformed rgb() call, argument wasn't an int"));
        const auto byte = static_cast<unsigned>(std::clamp(component, 0, 255));
        text[length++] = kHexDigits[byte >> 4];
        text[length++] = kHexDigits[byte & 15u];
      }
      return Constant::make_string_copy(std::string_view(text.data(), length));
    }
    case CallKind::Defined: {
      if (args.size() != 1)
        return stop(f, f.fail(fmt::format("malformed defined() call, must have 1 argument and instead has {}",
                                          args.size())));
      if (!is_bare_ident(args[0])) return stop(f, f.fail("malformed defined() call, argument given isn't an Ident."));
      const auto& base = *args[0].get<ast::Expression::Base>();
      return truth(f.defines->contains(base.term.elem.get<ast::Term::Ident>()->name));
    }
    case CallKind::Constructor: {
      ConstArgs folded = arguments_value(f, args);
      if (f.failure) return Constant();
      return Constant::make_call(rule->fn, std::move(folded));
    }
  }
  return stop(f, f.fail(fmt::format("non-constant function call: {}", name)));
}

ConstArgs arguments_value(ConstantFolder& f, std::span<const ast::Expression> args) {
  ConstArgs out;
  out.reserve(args.size());
  for (const auto& arg : args) {
    const auto* assign = arg.get<ast::Expression::AssignOp>();
    ConstPair& entry = out.emplace_back();
    if (assign && assign->op == ast::AssignOp::Assign) {
      // The key is the term left once plain parentheses are taken off; a bare
      // name stands for its own text.
      entry.first = [&]() -> Constant {
        const ast::Expression* inside = &assign->lhs();
        for (;;) {
          const auto* base = inside->get<ast::Expression::Base>();
          if (!base || !base->unary().empty() || !base->follow().empty()) return f.expr_value(*inside);
          const auto* paren = base->term.elem.get<ast::Term::Expr>();
          if (!paren || !paren->expr) {
            if (const auto* ident = base->term.elem.get<ast::Term::Ident>()) return Constant::make_string_copy(ident->name.view());
            return term_value(f, base->term.elem);
          }
          inside = paren->expr.get();
        }
      }();
      if (f.failure) return out;
      entry.second = f.expr_value(assign->rhs());
      if (f.failure) return out;
    } else {
      entry.first = f.expr_value(arg);
      if (f.failure) return out;
    }
  }
  return out;
}

Pop prefab_value(ConstantFolder& f, const ast::Prefab& p) {
  Pop pop;
  for (const auto& [name, value] : p.vars) {
    Constant v = f.expr_value(value);
    if (f.failure) return pop;
    pop.vars.insert_or_assign(name, std::move(v));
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
  if (!f.tree) {
    f.failure = f.fail("cannot resolve relative type path without an object tree: " + written);
    return pop;
  }
  objtree::ObjectTree* tree = f.tree;
  auto unresolved = [&] {
    f.failure = f.fail(fmt::format("could not resolve {} relative to {}", written, tree->type_at(f.scope_type).display()));
    return std::move(pop);
  };

  objtree::TypeRef at = p.path.front().first == ast::PathOp::Slash ? tree->root() : tree->type_at(f.scope_type);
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

}  // namespace

Folded ConstantFolder::term(const ast::Term& t, const ast::TreePath* type_hint) {
  return settle(*this, term_value(*this, t, type_hint));
}

Folded ConstantFolder::call(std::string_view name, std::span<const ast::Expression> args) {
  return settle(*this, call_value(*this, name, args));
}

Folded ConstantFolder::trig_op(std::span<const ast::Expression> args, float (*fn)(float)) {
  return settle(*this, trig_value(*this, args, fn));
}

std::variant<ConstArgs, DMError> ConstantFolder::arguments(std::span<const ast::Expression> args) {
  return settle(*this, arguments_value(*this, args));
}

std::variant<Pop, DMError> ConstantFolder::prefab(const ast::Prefab& p) {
  return settle(*this, prefab_value(*this, p));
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
