// The syntax tree of DM expressions, type paths, prefabs and declared var
// types, built by the parser and read by the object tree and constant folder.
// Trees may be arbitrarily deep (a long `a + b + c ...` chain is a left-deep
// tree), so copying, printing and destroying an expression never recurse per
// level without bound: they walk an explicit work list on the heap
// (destruction recurses through the first few levels of the common forms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick/compact_text.h"
#include "tarnwick/error.h"
#include "tarnwick/ordered_map.h"
#include "tarnwick/thin_vector.h"

namespace tarnwick::ast {

using error::Location;

struct Expression;

/// An owning pointer with value semantics: copying copies the pointee. Only a
/// moved-from box is empty.
template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(T&& value) : ptr_(new T(std::move(value))) {}
  /// A box holding a `T` built in place from `args`.
  template <class... Args>
  explicit Box(std::in_place_t, Args&&... args) : ptr_(new T(std::forward<Args>(args)...)) {}
  explicit Box(const T& value) : ptr_(new T(value)) {}
  Box(const Box& other) : ptr_(other.ptr_ ? new T(*other.ptr_) : nullptr) {}
  Box(Box&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Box& operator=(const Box& other) {
    if (this != &other) *this = Box(other);
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    if (this != &other) {
      T* old = std::exchange(ptr_, std::exchange(other.ptr_, nullptr));
      delete old;
    }
    return *this;
  }
  ~Box() { delete ptr_; }

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_; }
  const T* operator->() const { return ptr_; }
  T* get() { return ptr_; }
  const T* get() const { return ptr_; }
  /// Replaces the value with one built from `args`.
  template <class... Args>
  T& emplace(Args&&... args) {
    T* fresh = new T(std::forward<Args>(args)...);
    delete std::exchange(ptr_, fresh);
    return *fresh;
  }
  /// Gives up the value, which the caller then deletes; the box is left empty.
  T* release() { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

/// A box for a big, rarely used part of a node, so that the node stays small:
/// it is made from the value, reads as a reference to it, and always holds
/// one unless moved from.
template <class T>
class Indirect : public Box<T> {
 public:
  Indirect() : Box<T>(T{}) {}
  Indirect(T&& value) : Box<T>(std::move(value)) {}
  Indirect(const T& value) : Box<T>(value) {}
  operator T&() { return **this; }
  operator const T&() const { return **this; }
};

/// A value with the source position of its first token.
template <class T>
struct Spanned {
  Location location;
  T elem;
};

// ---- Enumerations ----

enum class UnaryOp : std::uint8_t { Neg, Not, BitNot, PreIncr, PostIncr, PreDecr, PostDecr };

enum class BinaryOp : std::uint8_t {
  Add, Sub, Mul, Div, Pow, Mod, Eq, NotEq, Less, Greater, LessEq, GreaterEq,
  Equiv, NotEquiv, BitAnd, BitXor, BitOr, LShift, RShift, And, Or, In, To,
};

enum class AssignOp : std::uint8_t {
  Assign, AddAssign, SubAssign, MulAssign, DivAssign, ModAssign,
  BitAndAssign, BitOrAssign, BitXorAssign, LShiftAssign, RShiftAssign,
};

enum class FieldAccessKind : std::uint8_t { Dot, Colon, SafeDot, SafeColon };

enum class PathOp : std::uint8_t { Slash, Dot, Colon };

enum class ProcDeclKind : std::uint8_t { Proc, Verb };

/// The operator text: "-", "!", "~", "++" or "--".
std::string_view display(UnaryOp op);
/// True for the operators written before their operand.
bool is_prefix(UnaryOp op);
/// The operator text, e.g. "+", "**", "in", "to".
std::string_view display(BinaryOp op);
/// "/", "." or ":".
std::string_view display(PathOp op);
/// "proc" or "verb".
std::string_view display(ProcDeclKind kind);
/// ".", ":", "?." or "?:".
std::string_view display(FieldAccessKind kind);

/// The variant name, e.g. "PostIncr".
std::string_view debug_text(UnaryOp op);
/// The variant name, e.g. "NotEq".
std::string_view debug_text(BinaryOp op);
/// The variant name, e.g. "AddAssign".
std::string_view debug_text(AssignOp op);
/// The variant name: "Slash", "Dot" or "Colon".
std::string_view debug_text(PathOp op);
/// The variant name, e.g. "SafeDot".
std::string_view debug_text(FieldAccessKind kind);

/// A unary operator applied to an operand already in display form.
struct Around {
  UnaryOp op;
  std::string_view operand;

  /// Appends the operand with the operator before or after it, no space.
  void display(std::string& out) const;
  /// The same as a new text.
  std::string display() const;
};

// ---- Paths ----

/// A type path as written: each segment with the separator before it.
using TypePath = std::vector<std::pair<PathOp, std::string>>;
/// The segments of an object-tree declaration's path.
using TreePath = std::vector<std::string>;
/// The names of the identifier and field steps leading to an operand.
using NameChain = std::vector<std::string>;

/// Appends "/" + segment for every segment.
void format_tree_path(std::string& out, const TreePath& path);
/// "/obj/item" for the segments obj and item.
std::string format_tree_path(const TreePath& path);
/// Appends separator + segment for every pair.
void format_type_path(std::string& out, const TypePath& path);
/// "/obj.a:b" for (Slash, obj), (Dot, a), (Colon, b).
std::string format_type_path(const TypePath& path);

/// Appends " {a = 1; b = 2}" for a non-empty map, nothing for an empty one;
/// `show(out, value)` appends one value's display text.
template <class V, class Show>
void format_vars(std::string& out, const OrderedMap<V>& vars, Show&& show) {
  if (vars.empty()) return;
  out += " {";
  bool first = true;
  for (const auto& [name, value] : vars) {
    if (!first) out += "; ";
    first = false;
    out += name;
    out += " = ";
    show(out, value);
  }
  out += "}";
}

// ---- Flag sets ----

/// The flag words of a declared var.
struct VarTypeFlags {
  static constexpr std::uint8_t STATIC = 0x01;
  static constexpr std::uint8_t CONST = 0x04;
  static constexpr std::uint8_t TMP = 0x08;
  static constexpr std::uint8_t FINAL = 0x10;
  static constexpr std::uint8_t PRIVATE = 0x20;
  static constexpr std::uint8_t PROTECTED = 0x40;

  std::uint8_t bits = 0;

  /// The flag one path word sets ("global", "static", "const", "tmp" and the
  /// three checker words), compared byte for byte; none for any other word.
  static std::optional<VarTypeFlags> from_name(std::string_view word);

  /// Whether every bit of `flag` is set.
  bool contains(std::uint8_t flag) const { return (bits & flag) == flag; }
  bool is_static() const { return contains(STATIC); }
  bool is_const() const { return contains(CONST); }
  bool is_tmp() const { return contains(TMP); }
  bool is_final() const { return contains(FINAL); }
  bool is_private() const { return contains(PRIVATE); }
  bool is_protected() const { return contains(PROTECTED); }
  VarTypeFlags& operator|=(VarTypeFlags o) {
    bits = static_cast<std::uint8_t>(bits | o.bits);
    return *this;
  }
  friend bool operator==(VarTypeFlags, VarTypeFlags) = default;
};

/// The declared type of a var or parameter.
struct VarType {
  VarTypeFlags flags;
  TreePath type_path;
  friend bool operator==(const VarType&, const VarType&) = default;
};

/// Removes the leading flag words of `path`, OR-ing their bits into `flags`;
/// the words from the first non-flag word on stay.
TreePath split_var_flags(std::vector<std::string> path, VarTypeFlags& flags);

/// The accepted input kinds of an `as` clause.
struct InputType {
  static constexpr std::uint32_t MOB = 0x1;
  static constexpr std::uint32_t OBJ = 0x2;
  static constexpr std::uint32_t TEXT = 0x4;
  static constexpr std::uint32_t NUM = 0x8;
  static constexpr std::uint32_t FILE = 0x10;
  static constexpr std::uint32_t TURF = 0x20;
  static constexpr std::uint32_t KEY = 0x40;
  static constexpr std::uint32_t NULL_ = 0x80;  // "null"; NULL itself is a macro
  static constexpr std::uint32_t AREA = 0x100;
  static constexpr std::uint32_t ICON = 0x200;
  static constexpr std::uint32_t SOUND = 0x400;
  static constexpr std::uint32_t MESSAGE = 0x800;
  static constexpr std::uint32_t ANYTHING = 0x1000;
  static constexpr std::uint32_t PASSWORD = 0x8000;
  static constexpr std::uint32_t COMMAND_TEXT = 0x10000;
  static constexpr std::uint32_t COLOR = 0x20000;

  std::uint32_t bits = 0;

  /// The bit of one lower-case input word such as "mob" or "command_text".
  static std::optional<InputType> from_str(std::string_view word);

  /// No kind at all.
  bool empty() const { return bits == 0; }
  InputType& operator|=(InputType o) {
    bits |= o.bits;
    return *this;
  }
  friend bool operator==(InputType, InputType) = default;

  /// "MOB | OBJ", "NULL | 0x2000", "(empty)".
  std::string debug_text() const;
};

// ---- Expressions ----

/// The type of a `new` written as a prefab-less chain: `new a.b[1]()`.
struct MiniFollow {
  struct Index {
    Box<Expression> expr;
  };
  struct Field {
    FieldAccessKind kind;
    std::string name;
  };
  std::variant<Index, Field> v;

  /// e.g. Field(Dot, "b") or Index(...)
  std::string debug_text() const;
};

/// A type path with its var overrides, in the order of their last assignment.
struct Prefab {
  TypePath path;
  OrderedMap<Expression> vars;

  /// Prefab { path: [(Slash, "obj")], vars: {"a": ...} }
  std::string debug_text() const;
};

/// What follows the word `new`.
struct NewType {
  struct Implicit {};
  struct Prefab {
    Indirect<ast::Prefab> prefab;
  };
  struct MiniExpr {
    std::string ident;
    std::vector<MiniFollow> fields;
  };
  std::variant<Implicit, Prefab, MiniExpr> v;

  /// Implicit, Prefab(...) or MiniExpr { ident: ..., fields: [...] }
  std::string debug_text() const;
};

/// The leaf of an expression. Prefabs, `new` types, calls and texts with
/// embedded expressions are boxed, the rarer argument lists are thin and
/// names and literal texts are compact: every expression holds a term in
/// place, so no form may be larger than a compact text (24 bytes).
struct Term {
  struct Null {};
  struct Int {
    std::int32_t value;
  };
  struct Float {
    float value;
  };
  struct Ident {
    CompactText name;  // "." for a lone dot
  };
  struct String {
    CompactText text;
  };
  struct Resource {
    CompactText text;
  };
  struct As {
    InputType input_type;
  };
  struct Expr {
    Box<Expression> expr;
  };
  struct Prefab {
    Indirect<ast::Prefab> prefab;
  };
  /// A text with embedded expressions: the text before the first one, then
  /// each expression (none where the brackets were empty) with the text after
  /// it. Both live in one box, which keeps the term small.
  struct InterpString {
    using Part = std::pair<std::optional<Expression>, std::string>;
    InterpString() = default;
    InterpString(std::string first, std::vector<Part> parts);
    const std::string& first() const { return parts_->first; }
    std::string& first() { return parts_->first; }
    const std::vector<Part>& parts() const { return parts_->parts; }
    std::vector<Part>& parts() { return parts_->parts; }
    /// False only once moved from.
    bool holds() const { return static_cast<bool>(parts_); }

   private:
    struct Parts {
      std::string first;
      std::vector<Part> parts;
    };
    Indirect<Parts> parts_;
  };
  /// A call of a proc by name; the name and the arguments share one box,
  /// which keeps the term small.
  struct Call {
    Call() = default;
    Call(std::string name, std::vector<Expression> args);
    const std::string& name() const { return parts_->name; }
    std::string& name() { return parts_->name; }
    const std::vector<Expression>& args() const { return parts_->args; }
    std::vector<Expression>& args() { return parts_->args; }
    /// False only once moved from.
    bool holds() const { return static_cast<bool>(parts_); }

   private:
    struct Parts {
      std::string name;
      std::vector<Expression> args;
    };
    Indirect<Parts> parts_;
  };
  struct SelfCall {
    std::vector<Expression> args;
  };
  struct ParentCall {
    std::vector<Expression> args;
  };
  struct New {
    Indirect<NewType> type_;
    std::optional<ThinVector<Expression>> args;
  };
  struct List {
    std::vector<Expression> args;
  };
  struct Input {
    ThinVector<Expression> args;
    InputType input_type;
    Box<Expression> in_list;  // empty when there is no `in` clause
  };
  struct Locate {
    ThinVector<Expression> args;
    std::optional<Box<Expression>> in_list;
  };
  struct Pick {
    std::vector<std::pair<std::optional<Expression>, Expression>> entries;  // (weight, value)
  };
  struct DynamicCall {
    ThinVector<Expression> first;
    ThinVector<Expression> second;
  };

  using Variant = std::variant<Null, Int, Float, Ident, String, Resource, As, Expr, Prefab,
                               InterpString, Call, SelfCall, ParentCall, New, List, Input, Locate,
                               Pick, DynamicCall>;
  Variant v;

  /// Whether this is the alternative `A`.
  template <class A>
  bool is() const { return std::holds_alternative<A>(v); }
  /// The alternative `A`, or null.
  template <class A>
  const A* get() const { return std::get_if<A>(&v); }
  template <class A>
  A* get() { return std::get_if<A>(&v); }

  /// The term of a bare expression with any number of parentheses removed;
  /// any other expression wrapped in `Expr`.
  static Term from_expression(Expression expr);

  /// e.g. Int(1), Ident("x"), New { type_: Implicit, args: None }
  std::string debug_text() const;
};

/// A postfix step after a term: `[i]`, `.name`, `.name(args)`.
struct Follow {
  struct Index {
    Box<Expression> expr;
  };
  struct Field {
    FieldAccessKind kind;
    std::string name;
  };
  struct Call {
    FieldAccessKind kind;
    std::string name;
    std::vector<Expression> args;
  };
  std::variant<Index, Field, Call> v;

  /// Whether this is the alternative `A`.
  template <class A>
  bool is() const { return std::holds_alternative<A>(v); }
  /// The alternative `A`, or null.
  template <class A>
  const A* get() const { return std::get_if<A>(&v); }

  /// e.g. Call(Dot, "icon", [Base { ... }])
  std::string debug_text() const;
};

/// The unary operators and postfix steps of an operand. Both lists are empty
/// in most operands, so they share one box that exists only once either has
/// an element: an operand pays one pointer for the two.
class OperandSteps {
 public:
  OperandSteps() = default;
  OperandSteps(const OperandSteps& other)
      : lists_(other.lists_ ? std::make_unique<Lists>(*other.lists_) : nullptr) {}
  OperandSteps(OperandSteps&&) noexcept = default;
  OperandSteps& operator=(const OperandSteps& other) {
    if (this != &other) *this = OperandSteps(other);
    return *this;
  }
  OperandSteps& operator=(OperandSteps&&) noexcept = default;
  ~OperandSteps() = default;

  std::span<const UnaryOp> unary() const {
    return lists_ ? std::span<const UnaryOp>(lists_->unary) : std::span<const UnaryOp>();
  }
  std::span<const Spanned<Follow>> follow() const {
    return lists_ ? std::span<const Spanned<Follow>>(lists_->follow)
                  : std::span<const Spanned<Follow>>();
  }
  std::span<Spanned<Follow>> follow() {
    return lists_ ? std::span<Spanned<Follow>>(lists_->follow) : std::span<Spanned<Follow>>();
  }
  /// Whether either list was ever made (a plain operand has none).
  bool made() const { return lists_ != nullptr; }
  /// The list of unary operators for adding to, made on first use.
  std::vector<UnaryOp>& unary_list() { return lists().unary; }
  /// The list of postfix steps for adding to, made on first use.
  std::vector<Spanned<Follow>>& follow_list() { return lists().follow; }

 private:
  struct Lists {
    std::vector<UnaryOp> unary;
    std::vector<Spanned<Follow>> follow;
  };
  Lists& lists() {
    if (!lists_) lists_ = std::make_unique<Lists>();
    return *lists_;
  }

  std::unique_ptr<Lists> lists_;
};

struct Operands;

/// The two operands of an operator, owned together in one heap block (one
/// allocation per operator rather than one per operand). Only a moved-from
/// pair is empty.
class OperandPair {
 public:
  OperandPair() = default;
  /// A pair of two fresh null terms.
  explicit OperandPair(std::in_place_t);
  /// A pair holding `lhs` and `rhs`.
  OperandPair(Expression&& lhs, Expression&& rhs);
  OperandPair(OperandPair&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  OperandPair& operator=(OperandPair&& other) noexcept;
  OperandPair(const OperandPair&) = delete;
  OperandPair& operator=(const OperandPair&) = delete;
  ~OperandPair();

  Expression& lhs() { return first(); }
  const Expression& lhs() const { return const_cast<OperandPair*>(this)->first(); }
  Expression& rhs() { return second(); }
  const Expression& rhs() const { return const_cast<OperandPair*>(this)->second(); }
  /// Gives up the block, which the caller then deletes; the pair is left empty.
  Operands* release() { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  Expression& first();
  Expression& second();

  Operands* ptr_ = nullptr;
};

/// A DM expression. Copies are deep; copy, destruction and `debug_text` use
/// a heap work list (destruction after a bounded recursion), so no depth of
/// nesting can exhaust the stack.
///
/// The four forms share 48 bytes with no tag of their own: the word after a
/// `Base`'s term is its `OperandSteps` pointer, whose low bits are clear, and
/// the other forms keep a small form number in the same word.
struct Expression {
  struct Base {
    Spanned<Term> term;
    OperandSteps steps;

    /// The prefix operators left to right, then the postfix ones.
    std::span<const UnaryOp> unary() const { return steps.unary(); }
    /// The postfix steps in source order.
    std::span<const Spanned<Follow>> follow() const { return steps.follow(); }
  };
  struct BinaryOp {
    ast::BinaryOp op;
    OperandPair operands;

    Expression& lhs() { return operands.lhs(); }
    const Expression& lhs() const { return operands.lhs(); }
    Expression& rhs() { return operands.rhs(); }
    const Expression& rhs() const { return operands.rhs(); }
  };
  struct AssignOp {
    ast::AssignOp op;
    OperandPair operands;

    Expression& lhs() { return operands.lhs(); }
    const Expression& lhs() const { return operands.lhs(); }
    Expression& rhs() { return operands.rhs(); }
    const Expression& rhs() const { return operands.rhs(); }
  };
  struct TernaryOp {
    Box<Expression> cond;
    Box<Expression> if_;
    Box<Expression> else_;
  };

  /// The null term at no position, with no operators; built in place, as the
  /// parser starts every node from one.
  Expression() {
    new (&u_.base) Base();
    u_.base.term.location = Location::unknown();
  }
  /// The same built in place from one form.
  Expression(Base&& value) { new (&u_.base) Base(std::move(value)); }
  Expression(BinaryOp&& value) { build<BinaryOp>(std::move(value)); }
  Expression(AssignOp&& value) { build<AssignOp>(std::move(value)); }
  Expression(TernaryOp&& value) { build<TernaryOp>(std::move(value)); }
  /// A deep copy, as `clone`.
  Expression(const Expression& other);
  Expression(Expression&& other) noexcept { take_from(std::move(other)); }
  Expression& operator=(const Expression& other);
  Expression& operator=(Expression&& other) noexcept;
  /// Leaves and moved-from expressions hold no child and go at once; the
  /// others release their children by a bounded recursion, then through a
  /// heap work list.
  ~Expression() {
    // A plain term with no operator and no step, the most common node by
    // far, goes inline; the rest goes out of line, so that the many leaves
    // do not pay for its frame.
    if (index() == 0 && !u_.base.steps.made() && u_.base.term.elem.v.index() <= kLastPlainTerm)
      [[likely]] u_.base.~Base();
    else
      destroy_held();
  }

  /// A bare term: no unary operators and no follows.
  static Expression from_term(Location location, Term term);
  /// `lhs op rhs` for a binary operator.
  static Expression binary(ast::BinaryOp op, Expression&& lhs, Expression&& rhs);
  /// `lhs op rhs` for an assignment operator.
  static Expression assign(ast::AssignOp op, Expression&& lhs, Expression&& rhs);
  /// `cond ? if_ : else_`.
  static Expression ternary(Expression&& cond, Expression&& if_, Expression&& else_);

  /// 0 for `Base`, 1 for `BinaryOp`, 2 for `AssignOp`, 3 for `TernaryOp`.
  std::size_t index() const {
    std::uintptr_t word;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(this) + kFormWordOffset, sizeof word);
    return static_cast<std::size_t>(word & kFormMask);
  }
  /// Whether this is the alternative `A`.
  template <class A>
  bool is() const { return index() == form_of<A>(); }
  /// The alternative `A`, or null.
  template <class A>
  const A* get() const { return is<A>() ? &node<A>() : nullptr; }
  template <class A>
  A* get() { return is<A>() ? &node<A>() : nullptr; }
  /// Replaces the contents with a fresh `Node` built from `args`.
  template <class Node, class... Args>
  Node& emplace(Args&&... args) {
    reset();
    if constexpr (std::is_same_v<Node, Base>)
      new (&u_.base) Base(std::forward<Args>(args)...);
    else
      build<Node>(Node{std::forward<Args>(args)...});
    return node<Node>();
  }
  /// Makes this the operator node `Node` (`BinaryOp` or `AssignOp`) of `op`
  /// over `pair`: the contents move into the pair's left slot, which must be
  /// a fresh null term, and the pair moves into the node, left empty. The
  /// parser attaches every operator so; a plain left side moves without a
  /// dispatch over the forms or a release of children.
  template <class Node, class Op>
  void wrap_left(Op op, OperandPair& pair) noexcept;
  /// `f` called with the form held.
  template <class F>
  decltype(auto) visit(F&& f) {
    switch (index()) {
      case 0: return f(u_.base);
      case 1: return f(u_.binary.node);
      case 2: return f(u_.assign.node);
      default: return f(u_.ternary.node);
    }
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    switch (index()) {
      case 0: return f(std::as_const(u_.base));
      case 1: return f(std::as_const(u_.binary.node));
      case 2: return f(std::as_const(u_.assign.node));
      default: return f(std::as_const(u_.ternary.node));
    }
  }

  /// A deep copy sharing nothing with this expression.
  Expression clone() const;
  /// The term of a bare `Base` (no unary, no follow), without its location.
  std::optional<Term> into_term() &&;

  /// e.g. BinaryOp { op: Add, lhs: Base { ... }, rhs: Base { ... } }
  std::string debug_text() const;

  /// A quick test that holds for the common forms without children: a plain
  /// term with no follows, or operators whose operands were moved out.
  [[gnu::always_inline]] bool is_childless() const {
    switch (index()) {
      case 0:
        return u_.base.follow().empty() && u_.base.term.elem.v.index() <= kLastPlainTerm;
      case 1: return !u_.binary.node.operands;
      case 2: return !u_.assign.node.operands;
      default:
        return !u_.ternary.node.cond && !u_.ternary.node.if_ && !u_.ternary.node.else_;
    }
  }

 private:
  // The word after a `Base`'s term: its steps pointer, or a form number.
  static constexpr std::size_t kFormWordOffset = sizeof(Spanned<Term>);
  static constexpr std::uintptr_t kFormMask = 7;
  // The operator forms, padded so that their form number sits in that word.
  template <class T>
  struct Held {
    // The padding is left unset: nothing reads it.
    Held(T&& value, std::uintptr_t form_number) : node(std::move(value)), form(form_number) {}
    T node;
    unsigned char padding[kFormWordOffset - sizeof(T)];
    std::uintptr_t form;
  };
  union Storage {
    Storage() {}
    ~Storage() {}
    Base base;
    Held<BinaryOp> binary;
    Held<AssignOp> assign;
    Held<TernaryOp> ternary;
  };

  template <class A>
  static constexpr std::size_t form_of() {
    if constexpr (std::is_same_v<A, Base>) return 0;
    else if constexpr (std::is_same_v<A, BinaryOp>) return 1;
    else if constexpr (std::is_same_v<A, AssignOp>) return 2;
    else {
      static_assert(std::is_same_v<A, TernaryOp>);
      return 3;
    }
  }
  template <class A>
  A& node() {
    if constexpr (std::is_same_v<A, Base>) return u_.base;
    else if constexpr (std::is_same_v<A, BinaryOp>) return u_.binary.node;
    else if constexpr (std::is_same_v<A, AssignOp>) return u_.assign.node;
    else return u_.ternary.node;
  }
  template <class A>
  const A& node() const { return const_cast<Expression*>(this)->node<A>(); }
  template <class A>
  Held<A>& held() {
    if constexpr (std::is_same_v<A, BinaryOp>) return u_.binary;
    else if constexpr (std::is_same_v<A, AssignOp>) return u_.assign;
    else return u_.ternary;
  }
  // Builds an operator form in the (free) storage.
  template <class A>
  void build(A&& value) {
    new (&held<A>()) Held<A>(std::move(value), form_of<A>());
  }
  // Builds the form of `other` here from its contents; `other` keeps its
  // form, moved from.
  void take_from(Expression&& other) noexcept {
    switch (other.index()) {
      case 0: new (&u_.base) Base(std::move(other.u_.base)); break;
      case 1: build<BinaryOp>(std::move(other.u_.binary.node)); break;
      case 2: build<AssignOp>(std::move(other.u_.assign.node)); break;
      default: build<TernaryOp>(std::move(other.u_.ternary.node)); break;
    }
  }
  // Ends the form held, whose children are already gone or released by
  // their own boxes.
  void destroy() noexcept {
    switch (index()) {
      case 0: u_.base.~Base(); break;
      case 1: u_.binary.~Held<BinaryOp>(); break;
      case 2: u_.assign.~Held<AssignOp>(); break;
      default: u_.ternary.~Held<TernaryOp>(); break;
    }
  }
  // Releases the contents, leaving the storage free for a new form.
  void reset() noexcept {
    if (!is_childless()) release_children();
    destroy();
  }
  // Takes every descendant out of this expression and releases it.
  void release_children();
  // Destroys any form but a plain leaf, releasing its children first.
  void destroy_held() noexcept;
  // Terms up to `As` in `Term::Variant` hold no expression.
  static constexpr std::size_t kLastPlainTerm = 6;
  static_assert(std::is_same_v<std::variant_alternative_t<kLastPlainTerm, Term::Variant>, Term::As>);

  Storage u_;
};
// The steps of a `Base` are the word that tells the forms apart.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(Expression::Base, steps) == sizeof(Spanned<Term>));
#pragma GCC diagnostic pop
static_assert(alignof(OperandSteps) == alignof(std::uintptr_t));
struct Operands {
  Expression lhs;
  Expression rhs;
};
// Default-initialised: value-initialising the block would first zero all of
// it, although both operands set themselves up.
inline OperandPair::OperandPair(std::in_place_t) : ptr_(new Operands) {}
inline OperandPair::OperandPair(Expression&& lhs, Expression&& rhs)
    : ptr_(new Operands{std::move(lhs), std::move(rhs)}) {}
inline OperandPair& OperandPair::operator=(OperandPair&& other) noexcept {
  if (this != &other) delete std::exchange(ptr_, std::exchange(other.ptr_, nullptr));
  return *this;
}
inline OperandPair::~OperandPair() { delete ptr_; }
inline Expression& OperandPair::first() { return ptr_->lhs; }
inline Expression& OperandPair::second() { return ptr_->rhs; }
template <class Node, class Op>
void Expression::wrap_left(Op op, OperandPair& pair) noexcept {
  static_assert(std::is_same_v<Node, BinaryOp> || std::is_same_v<Node, AssignOp>);
  // A fresh null term owns nothing, so the slot is built over without its
  // destructor; so is this node once a plain term has moved out of it (a
  // moved-from compact text holds no block).
  Expression& slot = pair.lhs();
  if (index() == 0) [[likely]] {
    const bool plain = u_.base.term.elem.v.index() <= kLastPlainTerm;
    new (&slot.u_.base) Base(std::move(u_.base));
    if (!plain) u_.base.~Base();
  } else {
    slot.take_from(std::move(*this));
    destroy();
  }
  build<Node>(Node{op, std::move(pair)});
}
// Defined once `Expression` is complete, which building their boxes needs.
inline Term::InterpString::InterpString(std::string first, std::vector<Part> parts)
    : parts_(Parts{std::move(first), std::move(parts)}) {}
inline Term::Call::Call(std::string name, std::vector<Expression> args)
    : parts_(Parts{std::move(name), std::move(args)}) {}

// Var initialisers keep their trees for the whole load, one box per operand:
// a size that grows past these costs memory and page faults on every one.
static_assert(sizeof(Term) <= 32);
static_assert(sizeof(Expression) <= 48);

/// The bracket pairs after a var name, as in x[3][4].
struct VarSuffix {
  // Thin: nearly every declared var has none, and each declaration makes
  // and drops a suffix or two.
  ThinVector<std::optional<Expression>> dimensions;

  /// new /list(d1, d2, ...) of the present dimensions; none when all are empty.
  std::optional<Expression> into_initializer() &&;
};

/// The debug text of a text: double-quoted with escapes.
void debug_string(std::string& out, std::string_view text);
/// The debug text of a 32-bit float: shortest round-trip digits, never in
/// exponent form, always with a decimal point ("3.0", "NaN", "-inf").
void debug_float(std::string& out, float value);
/// "Spanned { location: ..., elem: ... }" for any element with `debug_text`.
template <class T>
std::string debug_text(const Spanned<T>& spanned) {
  return "Spanned { location: " + spanned.location.debug_text() +
         ", elem: " + spanned.elem.debug_text() + " }";
}

// ---- Annotations ----

/// What a stretch of source is, for tools that ask the parser to record it.
struct Annotation {
  struct BlockPath { TreePath path; };
  struct DeclaredPath { bool absolute; TreePath path; };
  struct PrefabPath { TypePath path; };
  struct VarEntryPath { TreePath path; };
  struct ProcSignatureSpan { TreePath path; std::size_t index; };
  struct ProcCodeSpan { TreePath path; std::size_t index; };
  struct LocalVarDecl { VarType var_type; std::string name; };
  struct BareCall { std::string name; };
  struct BareIdent { std::string name; };
  struct ChainCall { NameChain chain; std::string name; };
  struct ChainField { NameChain chain; std::string name; };
  struct ParentProcCall {};
  struct DotTerm {};
  struct PathSegment { std::size_t index; };
  struct MacroDefinition { std::string name; };
  struct MacroExpansion { std::string name; Location definition; };
  struct OpenFollow { NameChain chain; };
  struct OpenPrefabPath { PathOp op; TypePath path; };
  struct OpenDeclaredPath { bool absolute; TreePath path; };
  struct CallArguments { NameChain chain; std::string proc_name; std::size_t count; };
  struct CallArgument { std::size_t index; };

  std::variant<BlockPath, DeclaredPath, PrefabPath, VarEntryPath, ProcSignatureSpan, ProcCodeSpan,
               LocalVarDecl, BareCall, BareIdent, ChainCall, ChainField, ParentProcCall, DotTerm,
               PathSegment, MacroDefinition, MacroExpansion, OpenFollow, OpenPrefabPath,
               OpenDeclaredPath, CallArguments, CallArgument>
      v;
};

// ---- Proc parameters and statements ----

/// One parameter of a proc definition.
struct Parameter {
  VarType var_type;  // "list" in front when the name carried bracket pairs
  std::string name;  // "..." for the rest parameter
  std::optional<Expression> default_;
  InputType input_type;
  std::optional<Expression> in_list;
  Location location;  // the token after the path; the '...' of a rest parameter
};

struct Statement;
/// The located statements of a proc body or of a compound statement. A class
/// rather than an alias so that headers can forward-declare it.
struct Block : std::vector<Spanned<Statement>> {
  using std::vector<Spanned<Statement>>::vector;
};

/// One local var of a `var` statement.
struct LocalVar {
  VarType var_type;
  std::string name;
  std::optional<Expression> value;  // written after '=', or implied by [n]
};

/// One value of a switch case: a single value or `low to high`.
struct CaseMatch {
  struct Single {
    Expression value;
  };
  struct Range {
    Expression low;
    Expression high;
  };
  std::variant<Single, Range> v;
};

/// How a `set` statement assigns: `set name = value` or `set name in value`.
enum class SetMode : std::uint8_t { Assign = 0, In = 1 };

/// One statement of a proc body.
struct Statement {
  struct Expr {
    Expression expr;
  };
  struct Return {
    std::optional<Expression> value;
  };
  struct Throw {
    Expression value;
  };
  struct While {
    Expression condition;
    Block block;
  };
  struct DoWhile {
    Block block;
    Spanned<Expression> condition;  // located at its '('
  };
  struct If {
    std::vector<std::pair<Spanned<Expression>, Block>> arms;  // at least one
    std::optional<Block> else_arm;
  };
  struct ForLoop {
    std::optional<Box<Statement>> init;
    std::optional<Expression> test;
    std::optional<Box<Statement>> inc;
    Block block;
  };
  struct ForList {
    std::optional<VarType> var_type;
    std::string name;
    InputType input_type;
    std::optional<Expression> in_list;
    Block block;
  };
  struct ForRange {
    std::optional<VarType> var_type;
    std::string name;
    Expression start;
    Expression end;
    std::optional<Expression> step;
    Block block;
  };
  struct Var {
    LocalVar var;
  };
  struct Vars {
    std::vector<LocalVar> vars;  // two or more
  };
  struct Setting {
    std::string name;
    SetMode mode;
    Expression value;
  };
  struct Spawn {
    std::optional<Expression> delay;
    Block block;
  };
  struct Switch {
    Expression input;
    std::vector<std::pair<Spanned<std::vector<CaseMatch>>, Block>> cases;
    std::optional<Block> default_;
  };
  struct TryCatch {
    Block try_block;
    std::vector<TreePath> catch_params;
    Block catch_block;
  };
  struct Continue {
    std::optional<std::string> label;
  };
  struct Break {
    std::optional<std::string> label;
  };
  struct Goto {
    std::string label;
  };
  struct Label {
    std::string name;
    Block block;
  };
  struct Del {
    Expression value;
  };
  struct Crash {
    Expression value;
  };

  using Variant = std::variant<Expr, Return, Throw, While, DoWhile, If, ForLoop, ForList, ForRange,
                               Var, Vars, Setting, Spawn, Switch, TryCatch, Continue, Break, Goto,
                               Label, Del, Crash>;
  Variant v;

  /// Whether this is the alternative `A`.
  template <class A>
  bool is() const { return std::holds_alternative<A>(v); }
  /// The alternative `A`, or null.
  template <class A>
  const A* get() const { return std::get_if<A>(&v); }
  template <class A>
  A* get() { return std::get_if<A>(&v); }
};

}  // namespace tarnwick::ast
