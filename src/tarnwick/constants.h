// Folded DM values and the constant folder that produces them. A `Constant`
// is a plain value that owns all its parts, so it can be cached in the object
// tree, copied into map data and compared without any reference to its source.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick/ast.h"
#include "tarnwick/error.h"
#include "tarnwick/heap_optional.h"
#include "tarnwick/ordered_map.h"

namespace tarnwick::preprocessor {
class DefineMap;
}
namespace tarnwick::objtree {
class ObjectTree;
struct VarInit;
using NodeIndex = std::uint32_t;
}  // namespace tarnwick::objtree

namespace tarnwick::constants {

/// The platform's constructor functions that fold to a call constant.
enum class ConstFn : std::uint8_t { Icon, Matrix, Newlist, Sound, Filter, File };
/// "icon", "matrix", "newlist", "sound", "filter", "file".
std::string_view display(ConstFn fn);
/// "Icon", "Matrix", "Newlist", "Sound", "Filter", "File".
std::string_view debug_name(ConstFn fn);

class Constant;
struct ConstPair;

/// List elements or call arguments in written order.
using ConstArgs = std::vector<ConstPair>;

/// A constant prefab: an absolute type path and its overrides in source order.
struct Pop {
  ast::TreePath path;
  OrderedMap<Constant> vars;

  /// "/a/b" and, with overrides, " {name = value; ...}".
  std::string display() const;
  std::string debug_text() const;
  bool equals(const Pop& other) const;
};

/// A DM value folded at load time.
class Constant {
 public:
  /// The kinds in their fixed order (the variant index).
  enum class Kind : std::uint8_t { Null, New, List, Call, Prefab, String, Resource, Int, Float };

  /// A null; `type_path` is the declared type of a var without a value.
  struct Null {
    std::optional<ast::TreePath> type_path;
  };
  /// The type is held apart and shared between copies: it is never changed
  /// once folded, and an inline prefab would more than double every constant.
  /// The arguments are held apart too, so that no kind is wider than a text
  /// and a constant takes 40 bytes (a 48-byte heap block, not 64).
  struct New {
    std::shared_ptr<const Pop> type_;
    HeapOptional<ConstArgs> args;
  };
  struct List {
    ConstArgs args;
  };
  struct Call {
    ConstFn fn;
    ConstArgs args;
  };
  /// The prefab is held apart too: most constants are scalars, and an
  /// inline prefab would widen all of them.
  struct Prefab {
    ast::Box<Pop> pop;
  };
  struct String {
    std::string text;
  };
  struct Resource {
    std::string text;
  };

  using Value = std::variant<Null, New, List, Call, Prefab, String, Resource, std::int32_t, float>;
  /// The variant sits in a union so that integers and floats, most of the
  /// values folded, are made, copied, moved and destroyed without the
  /// variant's tables over every kind (whose calls cost more than the rest
  /// of the copy); the other kinds take the variant's own operations.
  union {
    Value value;
  };

  Constant();
  Constant(Value v);
  /// The alternative `I` of `Value` made in place from `args`.
  template <std::size_t I, class... Args>
  explicit Constant(std::in_place_index_t<I> at, Args&&... args) : value(at, std::forward<Args>(args)...) {}
  Constant(const Constant& other);
  Constant(Constant&& other) noexcept(std::is_nothrow_move_constructible_v<Value>);
  Constant& operator=(const Constant& other);
  Constant& operator=(Constant&& other) noexcept(std::is_nothrow_move_assignable_v<Value>);
  ~Constant();

  /// The shared plain null handed out where a var has no value.
  static const Constant& null();
  /// A plain null.
  static Constant make_null();
  /// A typed null carrying `type_path`.
  static Constant make_typed_null(ast::TreePath type_path);
  /// An integer.
  static Constant make_int(std::int32_t v);
  /// A float.
  static Constant make_float(float v);
  /// A text.
  static Constant make_string(std::string text);
  /// A text copied from `text` straight into its place (a moved string is
  /// copied again at each move while it is short).
  static Constant make_string_copy(std::string_view text);
  /// A resource file name.
  static Constant make_resource(std::string text);
  /// A resource file name copied from `text` straight into its place.
  static Constant make_resource_copy(std::string_view text);
  /// A prefab.
  static Constant make_prefab(Pop pop);
  /// A list of elements.
  static Constant make_list(ConstArgs args);
  /// A call of a constructor function.
  static Constant make_call(ConstFn fn, ConstArgs args);
  /// A folded `new`, with or without a type and an argument list.
  static Constant make_new(std::optional<Pop> type, std::optional<ConstArgs> args);

  /// Which of the nine kinds this is.
  Kind kind() const { return static_cast<Kind>(value.index()); }
  /// True for a null, typed or not.
  bool is_null() const { return kind() == Kind::Null; }
  /// The value of an `Int` constant, else nullptr.
  const std::int32_t* as_int() const { return std::get_if<std::int32_t>(&value); }
  /// The value of a `Float` constant, else nullptr.
  const float* as_float() const { return std::get_if<float>(&value); }
  /// The text of a `String` constant, else nullptr.
  const std::string* as_string() const;
  /// The text of a `Resource` constant, else nullptr.
  const std::string* as_resource() const;
  /// The prefab of a `Prefab` constant, else nullptr.
  const Pop* as_prefab() const;
  /// The type path carried by a typed null, else nullptr.
  const ast::TreePath* null_type_path() const;

  /// Writes the value as DM source text.
  std::string display() const;
  /// A structural rendering for warnings.
  std::string debug_text() const;
  /// Constant equality: an int meets a float through f32, NaN equals NaN.
  bool equals(const Constant& other) const;
  /// The DM truth value.
  bool is_truthy() const;
  /// A deep copy.
  Constant clone() const;

 private:
  static constexpr std::size_t kIntIndex = static_cast<std::size_t>(Kind::Int);
  static constexpr std::size_t kFloatIndex = static_cast<std::size_t>(Kind::Float);
  /// Whether this holds an integer or a float, whose storage needs no
  /// destruction before it is built over.
  bool is_scalar() const { return value.index() == kIntIndex || value.index() == kFloatIndex; }
  /// A copy of the value: a scalar made anew, anything else copied.
  Value copied() const;
  /// The value moved out: a scalar made anew, anything else moved.
  Value taken();
};

/// One element: the value (or key), and the value associated with a key.
struct ConstPair {
  Constant first;
  std::optional<Constant> second;
};
static_assert(sizeof(void*) != 8 || sizeof(Constant) == 40, "a constant fits a 48-byte heap block");

// Defined once `ConstPair` is complete: copying or destroying a `Constant`
// reaches its element lists, which some compilers insist on seeing whole.
inline Constant::Constant() : value() {}
inline Constant::Constant(Value v) : value(std::move(v)) {}
inline Constant::Value Constant::copied() const {
  if (value.index() == kIntIndex) return Value(std::in_place_index<kIntIndex>, *std::get_if<kIntIndex>(&value));
  if (value.index() == kFloatIndex) return Value(std::in_place_index<kFloatIndex>, *std::get_if<kFloatIndex>(&value));
  return value;
}
inline Constant::Value Constant::taken() {
  if (value.index() == kIntIndex) return Value(std::in_place_index<kIntIndex>, *std::get_if<kIntIndex>(&value));
  if (value.index() == kFloatIndex) return Value(std::in_place_index<kFloatIndex>, *std::get_if<kFloatIndex>(&value));
  return std::move(value);
}
inline Constant::Constant(const Constant& other) : value(other.copied()) {}
inline Constant::Constant(Constant&& other) noexcept(std::is_nothrow_move_constructible_v<Value>)
    : value(other.taken()) {}
// A scalar held here needs no destruction, so the new value is built over it.
inline Constant& Constant::operator=(const Constant& other) {
  if (this == &other) return *this;
  if (is_scalar()) {
    std::construct_at(&value, other.copied());
  } else {
    value = other.value;
  }
  return *this;
}
inline Constant& Constant::operator=(Constant&& other) noexcept(std::is_nothrow_move_assignable_v<Value>) {
  if (this == &other) return *this;
  if (is_scalar()) {
    std::construct_at(&value, other.taken());
  } else {
    value = std::move(other.value);
  }
  return *this;
}
inline Constant::~Constant() {
  if (!is_scalar()) std::destroy_at(&value);
}
// Every kind is made in place rather than moved in through a whole `Value`.
inline Constant Constant::make_null() { return Constant(); }
inline Constant Constant::make_int(std::int32_t v) { return Constant(std::in_place_index<kIntIndex>, v); }
inline Constant Constant::make_float(float v) { return Constant(std::in_place_index<kFloatIndex>, v); }
inline Constant Constant::make_string(std::string text) {
  return Constant(std::in_place_index<static_cast<std::size_t>(Kind::String)>, String{std::move(text)});
}
inline Constant Constant::make_resource(std::string text) {
  return Constant(std::in_place_index<static_cast<std::size_t>(Kind::Resource)>, Resource{std::move(text)});
}
namespace detail {
/// Turns into the text kind `T` made from `text`, so that the variant builds
/// the kind, and its string, in place from it.
template <class T>
struct TextOf {
  std::string_view text;
  operator T() const { return T{std::string(text)}; }
};
}  // namespace detail

inline Constant Constant::make_string_copy(std::string_view text) {
  return Constant(std::in_place_index<static_cast<std::size_t>(Kind::String)>, detail::TextOf<String>{text});
}
inline Constant Constant::make_resource_copy(std::string_view text) {
  return Constant(std::in_place_index<static_cast<std::size_t>(Kind::Resource)>, detail::TextOf<Resource>{text});
}
inline Constant Constant::clone() const { return *this; }

/// A folded value, or the diagnostic that ended the fold.
using Folded = std::variant<Constant, error::DMError>;

/// How deep an expression may nest before folding gives up with a
/// diagnostic: map values are outside input and each level costs up to a
/// few kilobytes of stack. It is above the parser's nesting limit, so
/// whatever parses also folds.
inline constexpr int kMaxFoldDepth = 600;

struct EvaluationRun;

/// The folding context of one fold: made by a caller, used once, dropped.
struct ConstantFolder {
  /// Needed for identifiers, fields of typed nulls and relative prefab paths.
  objtree::ObjectTree* tree = nullptr;
  /// Read only by defined(...).
  const preprocessor::DefineMap* defines = nullptr;
  /// Where every diagnostic of this fold is reported.
  error::Location location;
  /// The type whose vars bare identifiers name.
  objtree::NodeIndex scope_type = 0;
  /// Current nesting of `expr` calls.
  int depth = 0;
  /// Set inside `evaluate_all`: its var entries remember where their
  /// governing declarations are, and its walks up the parent types where
  /// they found a name (var_eval.cpp).
  EvaluationRun* run = nullptr;

  ConstantFolder() = default;
  explicit ConstantFolder(objtree::ObjectTree* tree_, const preprocessor::DefineMap* defines_ = nullptr,
                          error::Location location_ = {}, objtree::NodeIndex scope_type_ = 0)
      : tree(tree_), defines(defines_), location(location_), scope_type(scope_type_) {}

  /// Folds one expression, consuming it; `type_hint` is the declared type path
  /// of the var being folded.
  Folded expr(const ast::Expression& expression, const ast::TreePath* type_hint = nullptr);
  /// Applies a binary operator to two folded operands.
  Folded binary(Constant lhs, Constant rhs, ast::BinaryOp op);
  /// Folds one leaf of an expression.
  Folded term(const ast::Term& term, const ast::TreePath* type_hint = nullptr);
  /// Folds a prefab, resolving relative paths in `tree`.
  std::variant<Pop, error::DMError> prefab(const ast::Prefab& prefab);
  /// Folds an argument list; key = value entries become pairs.
  std::variant<ConstArgs, error::DMError> arguments(std::span<const ast::Expression> args);
  /// Folds a call of a built-in function by name.
  Folded call(std::string_view name, std::span<const ast::Expression> args);
  /// Folds sin/cos/arcsin/arccos of one numeric argument in degrees.
  Folded trig_op(std::span<const ast::Expression> args, float (*fn)(float));
  /// Finds and folds a var along the `parent_type` chain (var_eval.cpp).
  Folded recursive_lookup(objtree::NodeIndex type, std::string_view name, bool must_be_const);

  // The folder's own steps hand a value back as itself and leave a failure in
  // `failure`, so that no result wrapper is built, moved and destroyed at
  // every node; the calls above turn that back into one result.

  /// The diagnostic that stopped the fold; set by the steps below.
  std::optional<error::DMError> failure;
  /// `expr` as a bare value: a null once `failure` is set.
  Constant expr_value(const ast::Expression& expression, const ast::TreePath* type_hint = nullptr);
  /// `recursive_lookup` as a bare value: a null once `failure` is set (var_eval.cpp).
  Constant lookup_value(objtree::NodeIndex type, std::string_view name, bool must_be_const);

  /// The error diagnostic of this fold with `description`.
  error::DMError fail(std::string description) const { return error::DMError(location, std::move(description)); }
};

/// The outcome of looking a var up on one type: its constant, or the type
/// where the search continues (none: the var has no declaration at all).
struct ConstLookup {
  struct Found {
    Constant constant;
  };
  struct Continue {
    std::optional<objtree::NodeIndex> parent;
  };
  std::variant<Found, Continue> outcome;
};

/// Folds and caches the var `name` on `type` (var_eval.cpp).
std::variant<ConstLookup, error::DMError> constant_ident_lookup(objtree::ObjectTree& tree, objtree::NodeIndex type,
                                                                std::string_view name, bool must_be_const);

/// Gives `init`, the value of the var `name` on a type of `tree`, the
/// initialiser `value` as the tree keeps it (var_eval.cpp). In a tree that
/// keeps only values, one that names nothing (no var, no relative path, no
/// macro table) is folded at once (`fold_when_parsed`) and its value kept in
/// place of its syntax tree, to be taken up when evaluation reaches the var;
/// any other, one whose value is a null, and `parent_type` are kept as parsed.
void store_initialiser(const objtree::ObjectTree& tree, std::string_view name, objtree::VarInit& init,
                       ast::Expression&& value);

/// Folds and caches every var of the tree that may be needed, reporting
/// failures into `context` (var_eval.cpp).
void evaluate_all(error::Context& context, objtree::ObjectTree& tree);

/// Lexes, parses and folds the DM expression written in `text`; leftover
/// text after the expression is an error. Needs no state from the caller.
Folded evaluate_str(error::Location location, std::string_view text);

}  // namespace tarnwick::constants
