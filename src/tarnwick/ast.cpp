/*
 * Gives the syntax tree its texts and its depth-independent copying, destruction and printing.
 * Fixed tables, indexed by enumeration value or scanned by word, turn operators, flags and input
 * kinds into text and words back into bits. Expressions can nest very deeply, so the tree
 * operations handle one level at a time and put the children on a heap list: `clone` queues source
 * and placeholder pairs, `destroy_held` empties an expression before its members are destroyed,
 * and the debug texts are expanded from stacked pieces. The three share the same idea of a child,
 * so a new form that holds expressions has to be added to each of them.
 */
#include "tarnwick/ast.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <span>
#include <system_error>

namespace tarnwick::ast {

namespace {

// Merges several lambdas into one callable, so that `std::visit` picks the lambda matching the
// alternative held. Where a generic `const auto&` lambda sits beside exact ones, as in
// `clone_term`, overload resolution prefers the exact non-template one, and the generic one
// receives just the remaining alternatives.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets `Overloaded{...}` deduce its base classes from the lambdas in the braces, whose types
// cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Operator texts and variant names, in the order of the enumerations.
constexpr std::array<std::string_view, 7> kUnaryText = {"-", "!", "~", "++", "++", "--", "--"};
// "++" and "--" each appear twice in the text table, so these names are what tells the prefix and
// postfix forms apart in debug texts.
constexpr std::array<std::string_view, 7> kUnaryName = {"Neg",     "Not",      "BitNot",  "PreIncr",
                                                        "PostIncr", "PreDecr", "PostDecr"};
// Runs parallel to `kBinaryName`: index 4 is "**" and "Pow", index 12 is "~=" and "Equiv". An
// operator added to the enumeration needs a row at the same index in both and a larger array size.
// A size raised without its row still compiles and leaves an empty text at the end.
constexpr std::array<std::string_view, 23> kBinaryText = {
    "+", "-", "*",  "/",  "**", "%", "==", "!=", "<", ">",  "<=", ">=",
    "~=", "~!", "&", "^", "|", "<<", ">>", "&&", "||", "in", "to"};
constexpr std::array<std::string_view, 23> kBinaryName = {
    "Add",    "Sub",      "Mul",    "Div",    "Pow",    "Mod",    "Eq",      "NotEq",
    "Less",   "Greater",  "LessEq", "GreaterEq", "Equiv", "NotEquiv", "BitAnd", "BitXor",
    "BitOr",  "LShift",   "RShift", "And",    "Or",     "In",     "To"};
constexpr std::array<std::string_view, 11> kAssignName = {
    "Assign",       "AddAssign",   "SubAssign",    "MulAssign",    "DivAssign",   "ModAssign",
    "BitAndAssign", "BitOrAssign", "BitXorAssign", "LShiftAssign", "RShiftAssign"};
constexpr std::array<std::string_view, 4> kFieldText = {".", ":", "?.", "?:"};
constexpr std::array<std::string_view, 4> kFieldName = {"Dot", "Colon", "SafeDot", "SafeColon"};
// Slash comes first here, so "." has index 1, whereas in `kFieldText` it has index 0; the path and
// field tables are not interchangeable.
constexpr std::array<std::string_view, 3> kPathText = {"/", ".", ":"};
constexpr std::array<std::string_view, 3> kPathName = {"Slash", "Dot", "Colon"};
constexpr std::array<std::string_view, 2> kProcKindText = {"proc", "verb"};

// One word and the single flag it stands for. Two words may share a bit, as "global" and "static"
// do, so the mapping cannot be turned round to recover the word from the flag.
struct FlagWord {
  std::string_view word;
  std::uint8_t bit;
};
// The words that set a var flag; 0x02 has no word.
constexpr std::array<FlagWord, 8> kVarFlagWords = {{
    {"global", VarTypeFlags::STATIC},
    {"static", VarTypeFlags::STATIC},
    {"const", VarTypeFlags::CONST},
    {"tmp", VarTypeFlags::TMP},
    {"Vondrel_final", VarTypeFlags::FINAL},
    {"Vondrel_private", VarTypeFlags::PRIVATE},
    {"Vondrel_protected", VarTypeFlags::PROTECTED},
    {"", 0},
}};

// Pairs an input bit with two spellings: `name` is written by `InputType::debug_text`, while
// `word` is what `InputType::from_str` matches exactly, case included.
struct InputWord {
  std::uint32_t bit;
  std::string_view name;
  std::string_view word;
};
// Named input kinds, in the order their names are listed in debug texts.
constexpr std::array<InputWord, 16> kInputWords = {{
    {InputType::MOB, "MOB", "mob"},
    {InputType::OBJ, "OBJ", "obj"},
    {InputType::TEXT, "TEXT", "text"},
    {InputType::NUM, "NUM", "num"},
    {InputType::FILE, "FILE", "file"},
    {InputType::TURF, "TURF", "turf"},
    {InputType::KEY, "KEY", "key"},
    {InputType::NULL_, "NULL", "null"},
    {InputType::AREA, "AREA", "area"},
    {InputType::ICON, "ICON", "icon"},
    {InputType::SOUND, "SOUND", "sound"},
    {InputType::MESSAGE, "MESSAGE", "message"},
    {InputType::ANYTHING, "ANYTHING", "anything"},
    {InputType::PASSWORD, "PASSWORD", "password"},
    {InputType::COMMAND_TEXT, "COMMAND_TEXT", "command_text"},
    {InputType::COLOR, "COLOR", "color"},
}};

// Both the table length and the enumeration are deduced, so one function serves all the operator
// tables.
template <class E, std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& table, E value) {
  // The enumeration value is the index itself, so the enumerators must count up from zero without
  // gaps and in table order.
  return table[static_cast<std::size_t>(value)];
}

}  // namespace

// `display` yields the source spelling and `debug_text` the variant name: PreIncr and PostIncr
// both display as "++" but read "PreIncr" and "PostIncr" in debug texts.
std::string_view display(UnaryOp op) { return lookup(kUnaryText, op); }
// Needed beside `display`, because the operator text alone does not say on which side of the
// operand it belongs.
bool is_prefix(UnaryOp op) { return op != UnaryOp::PostIncr && op != UnaryOp::PostDecr; }
std::string_view display(BinaryOp op) { return lookup(kBinaryText, op); }
std::string_view display(PathOp op) { return lookup(kPathText, op); }
std::string_view display(ProcDeclKind kind) { return lookup(kProcKindText, kind); }
std::string_view display(FieldAccessKind kind) { return lookup(kFieldText, kind); }
std::string_view debug_text(UnaryOp op) { return lookup(kUnaryName, op); }
std::string_view debug_text(BinaryOp op) { return lookup(kBinaryName, op); }
std::string_view debug_text(AssignOp op) { return lookup(kAssignName, op); }
std::string_view debug_text(PathOp op) { return lookup(kPathName, op); }
std::string_view debug_text(FieldAccessKind kind) { return lookup(kFieldName, kind); }

// Appends to `out` instead of replacing it. With operand "x", PreIncr gives "++x" and PostDecr
// gives "x--".
void Around::display(std::string& out) const {
  if (is_prefix(op)) {
    // The qualification is required: inside the class, the member `display` hides the free
    // functions of that name.
    out += ast::display(op);
    out += operand;
  } else {
    out += operand;
    out += ast::display(op);
  }
}

std::string Around::display() const {
  std::string out;
  display(out);
  return out;
}

// Appends a slash before each segment, the first included: {"obj", "item"} adds "/obj/item", and
// an empty path adds nothing.
void format_tree_path(std::string& out, const TreePath& path) {
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
}

std::string format_tree_path(const TreePath& path) {
  std::string out;
  format_tree_path(out, path);
  return out;
}

// Like `format_tree_path`, but each segment brings its own separator: (Slash, "obj") followed by
// (Dot, "x") adds "/obj.x".
void format_type_path(std::string& out, const TypePath& path) {
  for (const auto& [op, segment] : path) {
    out += display(op);
    out += segment;
  }
}

std::string format_type_path(const TypePath& path) {
  std::string out;
  format_type_path(out, path);
  return out;
}

// Gives a value holding one flag, or nothing for a word that is not a flag. Rows with bit 0 are
// passed over, so a successful result is never an empty flag set.
std::optional<VarTypeFlags> VarTypeFlags::from_name(std::string_view word) {
  for (const auto& row : kVarFlagWords)
    if (row.bit != 0 && row.word == word) return VarTypeFlags{row.bit};
  return std::nullopt;
}

// Strips the leading flag words from a path and adds them to `flags`. For {"static", "tmp", "obj",
// "item"} it adds STATIC and TMP and returns {"obj", "item"}. A path made of flag words alone
// comes back empty.
TreePath split_var_flags(std::vector<std::string> path, VarTypeFlags& flags) {
  std::size_t dropped = 0;
  while (dropped < path.size()) {
    auto flag = VarTypeFlags::from_name(path[dropped]);
    // Stops at the first word that is not a flag, so a flag word further in remains an ordinary
    // segment: {"obj", "tmp"} is returned whole.
    if (!flag) break;
    flags |= *flag;
    ++dropped;
  }
  // Erases the prefix in one step after counting it, so the remaining segments are shifted once
  // and `path[dropped]` stays a valid index during the loop.
  path.erase(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(dropped));
  return path;
}

// Matches one whole word and yields that one kind; a combination of kinds has to be built by the
// caller from several results.
std::optional<InputType> InputType::from_str(std::string_view word) {
  for (const auto& row : kInputWords)
    if (row.word == word) return InputType{row.bit};
  return std::nullopt;
}

// Joins the names of the set bits with " | " in table order, not in the order they were written:
// MOB and OBJ together always give "MOB | OBJ".
std::string InputType::debug_text() const {
  if (bits == 0) return "(empty)";
  std::string out;
  // Starts as all the set bits and loses each one that gets a name; whatever is left has no row in
  // the table.
  std::uint32_t unnamed = bits;
  for (const auto& row : kInputWords) {
    if ((bits & row.bit) == 0) continue;
    unnamed &= ~row.bit;
    if (!out.empty()) out += " | ";
    out += row.name;
  }
  // Bits without a name are shown together as one hexadecimal number, so no set bit disappears
  // from the text. The buffer suffices: "0x", eight digits for 32 bits and the terminator take 11
  // characters.
  if (unnamed != 0) {
    if (!out.empty()) out += " | ";
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", unnamed);
    out += buf;
  }
  return out;
}

// ---- Walking the children of an expression ----
//
// The children of an expression are the expressions it holds without another
// expression in between: operands, the inner expression of `(...)`, call
// arguments, override values, indices and so on. Destruction, copying and
// printing visit them through a work list instead of recursing.

namespace {

// A boxed part read as a value; a moved-from box reads as an empty one.
template <class T>
const T& held(const Indirect<T>& part) {
  // One shared object per type with static lifetime, so the returned reference, and pointers into
  // it queued by the cloning and printing code, remain valid after the call.
  static const T empty{};
  return part ? *part : empty;
}

// Destruction takes each level's children out of it before it goes: a child
// that holds nothing is released at once, the others are queued (boxes by
// their pointer, lists by their buffer), so nothing is moved, and the queues
// stay empty, with no allocation, for the many shallow expressions.
// A last-in first-out list whose first `N` entries sit in place: the many
// shallow trees are taken apart without allocating.
template <class T, std::size_t N>
class WorkStack {
 public:
  bool empty() const { return size_ == 0; }
  // `size_` counts entries in both stores, so the entry at position `size_` goes in place while
  // that is below `N` and into `spill_` afterwards. With N = 2, the third push becomes
  // `spill_[0]`.
  void push(T&& item) {
    if (size_ < N)
      held_[size_] = std::move(item);
    else
      spill_.push_back(std::move(item));
    ++size_;
  }
  // The stack must not be empty. After the decrement `size_` is the position of the last entry,
  // which tells which store holds it: with N = 2 and three entries, position 2 is not below 2, so
  // the entry comes from `spill_`.
  T pop() {
    --size_;
    if (size_ < N) return std::move(held_[size_]);
    T item = std::move(spill_.back());
    spill_.pop_back();
    return item;
  }

 private:
  std::array<T, N> held_;  // the first `size_` are set
  std::size_t size_ = 0;
  std::vector<T> spill_;  // the entries past the first `N`, in order
};

// Collects the descendants that still have children of their own. The `take` overloads detach one
// part from its owner, and `release_listed` drains the stacks. The two pointer stacks hold raw
// owning pointers, so whatever is pushed there must be popped and deleted before the object goes.
struct Teardown {
  WorkStack<Expression*, 16> boxes;  // owned; released once their children are out
  WorkStack<Operands*, 16> pairs;    // owned, the same
  WorkStack<std::vector<Expression>, 2> lists;

  // Leaves `pair` empty in both cases. With two childless operands the node can be deleted on the
  // spot, since that delete cannot go deeper than one level.
  void take(OperandPair& pair) {
    if (!pair) return;
    Operands* held = pair.release();
    if (held->lhs.is_childless() && held->rhs.is_childless()) {
      delete held;
      return;
    }
    pairs.push(std::move(held));
  }

  void take(Box<Expression>& box) {
    if (!box) return;
    if (box->is_childless()) {
      box = Box<Expression>();
      return;
    }
    // `release` empties the owner's box, so the owner's destructor finds nothing there and the
    // pointer on the stack is the sole owner.
    boxes.push(box.release());
  }
  void take(std::optional<Box<Expression>>& box) {
    if (box) take(*box);
  }
  // Whether any expression of `list` has children of its own; lists of
  // childless ones are left for their owner to release.
  static bool any_deep(std::span<const Expression> list) {
    // Looks one level down and no further, so the scan costs one test per element however deep the
    // elements are.
    for (const Expression& e : list)
      if (!e.is_childless()) return true;
    return false;
  }
  // Takes the whole buffer when at least one element is deep. The childless elements travel with
  // it and are released together with the list.
  void take(std::vector<Expression>& list) {
    if (!any_deep(list)) return;
    lists.push(std::move(list));
    // A vector that was moved from by assignment is valid but in an unspecified state; clearing it
    // makes sure that the owner keeps no elements.
    list.clear();
  }
  void take(ThinVector<Expression>& list) {
    if (any_deep(list)) lists.push(list.release());
  }
  // Expressions held in other containers are moved onto the heap; these
  // forms are rare.
  void take(Expression& e) {
    // The expression itself stays in its container, which cannot give up a single element, so its
    // contents move to a new heap node that can be queued like any box.
    if (!e.is_childless()) boxes.push(new Expression(std::move(e)));
  }
  void take(Prefab& prefab) {
    for (auto& entry : prefab.vars) take(entry.second);
  }

  // Detaches the expressions held by one term. An alternative added with expressions inside needs
  // a lambda that takes them, or its nested values would be destroyed by plain recursion.
  void take_term(Term& term) {
    std::visit(Overloaded{
                   [](Term::Null&) {}, [](Term::Int&) {}, [](Term::Float&) {}, [](Term::Ident&) {},
                   [](Term::String&) {}, [](Term::Resource&) {}, [](Term::As&) {},
                   [&](Term::Expr& t) { take(t.expr); },
                   // Boxed parts are empty once moved from.
                   [&](Term::Prefab& t) {
                     if (t.prefab) take(*t.prefab);
                   },
                   [&](Term::InterpString& t) {
                     if (!t.holds()) return;
                     for (auto& part : t.parts())
                       if (part.first) take(*part.first);
                     // The deep parts have been moved to the heap by now, so what is cleared here
                     // is shallow and clearing cannot recurse far. The same holds for the Pick
                     // entries below.
                     t.parts().clear();
                   },
                   [&](Term::Call& t) {
                     if (t.holds()) take(t.args());
                   },
                   [&](Term::SelfCall& t) { take(t.args); },
                   [&](Term::ParentCall& t) { take(t.args); },
                   [&](Term::New& t) {
                     if (t.args) take(*t.args);
                     if (!t.type_) return;
                     // A type after `new` can hold expressions in two places: the variable values
                     // of a prefab and the index steps of a mini expression. The implicit form
                     // holds none.
                     if (auto* p = std::get_if<NewType::Prefab>(&t.type_->v))
                       if (p->prefab) take(*p->prefab);
                     if (auto* m = std::get_if<NewType::MiniExpr>(&t.type_->v))
                       for (auto& f : m->fields)
                         if (auto* i = std::get_if<MiniFollow::Index>(&f.v)) take(i->expr);
                   },
                   [&](Term::List& t) { take(t.args); },
                   [&](Term::Input& t) {
                     take(t.args);
                     take(t.in_list);
                   },
                   [&](Term::Locate& t) {
                     take(t.args);
                     take(t.in_list);
                   },
                   [&](Term::Pick& t) {
                     for (auto& [weight, value] : t.entries) {
                       if (weight) take(*weight);
                       take(value);
                     }
                     t.entries.clear();
                   },
                   [&](Term::DynamicCall& t) {
                     take(t.first);
                     take(t.second);
                   },
               },
               term.v);
  }

  // Detaches the children of `e` one level down. The expression object itself survives, and lists
  // of childless expressions may remain in it for its destructor.
  void take_children(Expression& e) {
    e.visit(Overloaded{
                   [&](Expression::Base& b) {
                     take_term(b.term.elem);
                     // The steps after the term carry expressions as well: indices in a box and
                     // call arguments in a list. A plain field step has none.
                     for (auto& f : b.steps.follow()) {
                       if (auto* i = std::get_if<Follow::Index>(&f.elem.v)) take(i->expr);
                       if (auto* c = std::get_if<Follow::Call>(&f.elem.v)) take(c->args);
                     }
                   },
                   [&](Expression::BinaryOp& b) { take(b.operands); },
                   [&](Expression::AssignOp& b) { take(b.operands); },
                   [&](Expression::TernaryOp& t) {
                     take(t.cond);
                     take(t.if_);
                     take(t.else_);
                   },
               });
  }
};

// Copying: the structure of one expression level is copied at once, with a
// placeholder for every child, and each (source child, placeholder) pair is
// queued. Placeholders live in heap buffers or boxes, so moving the containers
// that hold them into place keeps their addresses.
struct CloneTask {
  // `src` is borrowed from the tree being copied, which therefore has to stay unchanged until the
  // task list is empty. `dst` points at a default expression that a later `clone_level`
  // overwrites.
  const Expression* src;
  Expression* dst;
};
using CloneTasks = std::vector<CloneTask>;

// Makes the box at once with a default expression inside and queues the filling. An empty source
// box gives an empty box and no task.
Box<Expression> clone_box(const Box<Expression>& src, CloneTasks& tasks) {
  if (!src) return {};
  Box<Expression> out{Expression()};
  tasks.push_back({src.get(), out.get()});
  return out;
}

OperandPair clone_pair(const OperandPair& src, CloneTasks& tasks) {
  if (!src) return OperandPair();
  // Builds the node with both operands in place, so that their addresses exist before either has
  // been copied.
  OperandPair out(std::in_place);
  tasks.push_back({&src.lhs(), &out.lhs()});
  tasks.push_back({&src.rhs(), &out.rhs()});
  return out;
}

std::optional<Box<Expression>> clone_box(const std::optional<Box<Expression>>& src,
                                         CloneTasks& tasks) {
  if (!src) return std::nullopt;
  return clone_box(*src, tasks);
}

template <class List>
std::vector<Expression> clone_list(const List& src, CloneTasks& tasks) {
  // Created at its final size, so the buffer does not grow while addresses into it are queued.
  // Returning or moving the vector hands over the buffer and keeps those addresses.
  std::vector<Expression> out(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) tasks.push_back({&src[i], &out[i]});
  return out;
}

// Copies the path directly and leaves a placeholder under each variable name, so that the values
// are copied from the task list.
Prefab clone_prefab(const Prefab& src, CloneTasks& tasks) {
  Prefab out;
  out.path = src.path;
  for (const auto& entry : src.vars) out.vars.insert_or_assign(entry.first, Expression());
  // A second pass, because inserting can move the earlier entries. Addresses are taken once the
  // map has its final size, and equal indices pair the source and copied values.
  for (std::size_t i = 0; i < src.vars.size(); ++i)
    tasks.push_back({&src.vars.at_index(i).second, &out.vars.at_index(i).second});
  return out;
}

NewType clone_new_type(const NewType& src, CloneTasks& tasks) {
  return std::visit(Overloaded{
                        [](const NewType::Implicit&) { return NewType{NewType::Implicit{}}; },
                        [&](const NewType::Prefab& p) {
                          return NewType{NewType::Prefab{clone_prefab(held(p.prefab), tasks)}};
                        },
                        [&](const NewType::MiniExpr& m) {
                          NewType::MiniExpr out{m.ident, {}};
                          out.fields.reserve(m.fields.size());
                          for (const auto& f : m.fields) {
                            // An index step holds an expression and gets a placeholder box, while
                            // a field step holds none and is copied outright.
                            if (auto* i = std::get_if<MiniFollow::Index>(&f.v))
                              out.fields.push_back({MiniFollow::Index{clone_box(i->expr, tasks)}});
                            else
                              out.fields.push_back(f);
                          }
                          return NewType{std::move(out)};
                        },
                    },
                    src.v);
}

// Copies one term without entering the expressions in it. Parts that were moved from come out as
// empty terms of the same kind rather than being dereferenced.
Term clone_term(const Term& src, CloneTasks& tasks) {
  return std::visit(
      Overloaded{
          [&](const Term::Expr& t) { return Term{Term::Expr{clone_box(t.expr, tasks)}}; },
          [&](const Term::Prefab& t) { return Term{Term::Prefab{clone_prefab(held(t.prefab), tasks)}}; },
          [&](const Term::InterpString& t) {
            if (!t.holds()) return Term{Term::InterpString{}};
            Term::InterpString out{t.first(), {}};
            const auto& parts = t.parts();
            auto& copies = out.parts();
            // Resized before the loop so that the elements stay put while pointers to them are
            // queued. `emplace` then creates the placeholder that the pointer refers to, and a
            // part without an expression stays empty.
            copies.resize(parts.size());
            for (std::size_t i = 0; i < parts.size(); ++i) {
              copies[i].second = parts[i].second;
              if (parts[i].first) {
                copies[i].first.emplace();
                tasks.push_back({&*parts[i].first, &*copies[i].first});
              }
            }
            return Term{std::move(out)};
          },
          [&](const Term::Call& t) {
            if (!t.holds()) return Term{Term::Call{}};
            return Term{Term::Call{t.name(), clone_list(t.args(), tasks)}};
          },
          [&](const Term::SelfCall& t) { return Term{Term::SelfCall{clone_list(t.args, tasks)}}; },
          [&](const Term::ParentCall& t) {
            return Term{Term::ParentCall{clone_list(t.args, tasks)}};
          },
          [&](const Term::New& t) {
            Term::New out{clone_new_type(held(t.type_), tasks), std::nullopt};
            if (t.args) out.args = clone_list(*t.args, tasks);
            return Term{std::move(out)};
          },
          [&](const Term::List& t) { return Term{Term::List{clone_list(t.args, tasks)}}; },
          [&](const Term::Input& t) {
            return Term{
                Term::Input{clone_list(t.args, tasks), t.input_type, clone_box(t.in_list, tasks)}};
          },
          [&](const Term::Locate& t) {
            return Term{Term::Locate{clone_list(t.args, tasks), clone_box(t.in_list, tasks)}};
          },
          [&](const Term::Pick& t) {
            Term::Pick out;
            // Sized before any address is taken, as with the parts of a text. The weight is
            // optional and gets a task only when present; the value always gets one.
            out.entries.resize(t.entries.size());
            for (std::size_t i = 0; i < t.entries.size(); ++i) {
              if (t.entries[i].first) {
                out.entries[i].first.emplace();
                tasks.push_back({&*t.entries[i].first, &*out.entries[i].first});
              }
              tasks.push_back({&t.entries[i].second, &out.entries[i].second});
            }
            return Term{std::move(out)};
          },
          [&](const Term::DynamicCall& t) {
            return Term{Term::DynamicCall{clone_list(t.first, tasks), clone_list(t.second, tasks)}};
          },
          // The leaves hold no expression.
          [](const auto& leaf) { return Term{leaf}; },
      },
      src.v);
}

// Only the expressions inside a step are deferred; the field kind, names and call kind are copied
// right here.
Follow clone_follow(const Follow& src, CloneTasks& tasks) {
  return std::visit(Overloaded{
                        [&](const Follow::Index& f) {
                          return Follow{Follow::Index{clone_box(f.expr, tasks)}};
                        },
                        [](const Follow::Field& f) { return Follow{f}; },
                        [&](const Follow::Call& f) {
                          return Follow{Follow::Call{f.kind, f.name, clone_list(f.args, tasks)}};
                        },
                    },
                    src.v);
}

// Replaces the placeholder `dst` by a copy of `src` whose own children are again placeholders, and
// queues one task for each of them. Nothing here calls itself, so the nesting depth shows up as
// more tasks, not more stack frames.
void clone_level(const Expression& src, Expression& dst, CloneTasks& tasks) {
  dst = src.visit(
      Overloaded{
          [&](const Expression::Base& b) {
            Expression::Base out;
            out.term = {b.term.location, clone_term(b.term.elem, tasks)};
            if (!b.unary().empty())
              out.steps.unary_list().assign(b.unary().begin(), b.unary().end());
            if (!b.follow().empty()) {
              auto& follow = out.steps.follow_list();
              // The steps may be appended one by one, because the queued addresses point into
              // their boxes and argument buffers, not at the steps themselves.
              follow.reserve(b.follow().size());
              for (const auto& f : b.follow())
                follow.push_back({f.location, clone_follow(f.elem, tasks)});
            }
            return Expression(std::move(out));
          },
          [&](const Expression::BinaryOp& b) {
            return Expression(Expression::BinaryOp{b.op, clone_pair(b.operands, tasks)});
          },
          [&](const Expression::AssignOp& b) {
            return Expression(Expression::AssignOp{b.op, clone_pair(b.operands, tasks)});
          },
          [&](const Expression::TernaryOp& t) {
            return Expression(Expression::TernaryOp{
                clone_box(t.cond, tasks), clone_box(t.if_, tasks), clone_box(t.else_, tasks)});
          },
      });
}

}  // namespace

// Goes through `clone`, so that copying a deeply nested tree, even implicitly, does not recurse.
Expression::Expression(const Expression& other) : Expression(other.clone()) {}

Expression& Expression::operator=(const Expression& other) {
  // The clone is complete before the old contents are touched, so assigning an expression from one
  // of its own descendants works.
  if (this != &other) *this = other.clone();
  return *this;
}

Expression& Expression::operator=(Expression&& other) noexcept {
  // `other` may live inside this expression: take it out before the old
  // contents are released.
  if (this != &other) {
    Expression taken(std::move(other));
    reset();
    take_from(std::move(taken));
  }
  return *this;
}

namespace {

// How many levels of the common forms are taken apart by recursion before
// the work list takes over, so that the stack stays bounded at any depth.
constexpr int kNestedReleaseDepth = 32;

// Takes every descendant out of `e` and releases it through the work list.
void release_listed(Expression& e) {
  // Lives as long as the loop below, which leaves its stacks empty; taking the first level out of
  // `e` seeds them.
  Teardown teardown;
  teardown.take_children(e);
  // Each round pops one item and detaches its children, which may refill any of the three stacks,
  // so the loop ends only when all three are found empty in the same round. Popping before
  // deleting keeps each node with one owner.
  for (;;) {
    if (!teardown.pairs.empty()) {
      // Childless operands are left for the pair's own release.
      Operands* pair = teardown.pairs.pop();
      if (!pair->lhs.is_childless()) teardown.take_children(pair->lhs);
      if (!pair->rhs.is_childless()) teardown.take_children(pair->rhs);
      delete pair;
    } else if (!teardown.boxes.empty()) {
      Expression* e = teardown.boxes.pop();
      teardown.take_children(*e);
      // By now the node holds childless expressions at most, so its destructor, which runs
      // `destroy_held`, goes only a level or so further.
      delete e;
    } else if (!teardown.lists.empty()) {
      // The list is a local, so its buffer and emptied elements are released at the end of this
      // round, after their children have been queued.
      std::vector<Expression> list = teardown.lists.pop();
      for (Expression& e : list)
        if (!e.is_childless()) teardown.take_children(e);
    } else {
      break;
    }
  }
}

// Declared early because the box and list overloads and this one call each other.
void release_nested(Expression& e, int depth);

// Always leaves `box` empty. The box and list overloads pass `depth` on unchanged; the expression
// overload alone counts it down.
void release_nested(Box<Expression>& box, int depth) {
  if (box && !box->is_childless()) release_nested(*box, depth);
  box = Box<Expression>();
}

void release_nested(std::vector<Expression>& list, int depth) {
  for (Expression& arg : list)
    if (!arg.is_childless()) release_nested(arg, depth);
}

// Leaves `e` with no descendants, so that it goes at once. Operators,
// parentheses, lists, calls by name, prefabs and texts with embedded
// expressions (the shapes of nearly every var value) are taken apart by
// recursion, `depth` levels at most, and leave a childless form behind; any
// other form, and anything deeper, goes through the work list.
void release_nested(Expression& e, int depth) {
  // At the limit the rest of the branch goes to the work list. Starting from 32, a chain 100
  // operators deep recurses through the top 32 levels and releases the others iteratively.
  if (depth == 0) return release_listed(e);
  --depth;
  switch (e.index()) {
    case 1: case 2: {
      // Binary and assignment forms are both an operator with an operand pair, so one branch
      // handles the two after picking the pair.
      OperandPair& pair = e.is<Expression::BinaryOp>() ? e.get<Expression::BinaryOp>()->operands
                                                        : e.get<Expression::AssignOp>()->operands;
      if (!pair) return;
      // Detaching the node first leaves the pair empty, which is the state that `destroy_held`
      // reads as nothing left to release.
      Operands* held = pair.release();
      if (!held->lhs.is_childless()) release_nested(held->lhs, depth);
      if (!held->rhs.is_childless()) release_nested(held->rhs, depth);
      delete held;
      return;
    }
    case 3: {
      auto& t = *e.get<Expression::TernaryOp>();
      release_nested(t.cond, depth);
      release_nested(t.if_, depth);
      release_nested(t.else_, depth);
      return;
    }
    default:
      break;
  }
  auto& base = *e.get<Expression::Base>();
  // Steps after the term can hold indices and calls, which this recursion does not look into, so
  // such an expression goes to the work list whole.
  if (!base.follow().empty()) return release_listed(e);
  Term::Variant& term = base.term.elem.v;
  if (auto* paren = std::get_if<Term::Expr>(&term)) {
    release_nested(paren->expr, depth);
  } else if (auto* list = std::get_if<Term::List>(&term)) {
    release_nested(list->args, depth);
  } else if (auto* call = std::get_if<Term::Call>(&term)) {
    // `holds` has to be asked first: a call that was moved from has no argument list to read.
    if (call->holds()) release_nested(call->args(), depth);
  } else if (auto* self = std::get_if<Term::SelfCall>(&term)) {
    release_nested(self->args, depth);
  } else if (auto* parent = std::get_if<Term::ParentCall>(&term)) {
    release_nested(parent->args, depth);
  } else if (auto* prefab = std::get_if<Term::Prefab>(&term)) {
    if (prefab->prefab)
      for (auto& entry : prefab->prefab->vars)
        if (!entry.second.is_childless()) release_nested(entry.second, depth);
  } else if (auto* text = std::get_if<Term::InterpString>(&term)) {
    if (text->holds())
      for (auto& part : text->parts())
        if (part.first && !part.first->is_childless()) release_nested(*part.first, depth);
  } else {
    return release_listed(e);
  }
  // The term holds only childless expressions now; a null term in its
  // place leaves the expression childless.
  term.emplace<Term::Null>();
}

}  // namespace

void Expression::release_children() { release_nested(*this, kNestedReleaseDepth); }

// Ends the lifetime of the active union member after its descendants have been taken out;
// otherwise the member destructors would recurse as deep as the tree. The form word is not changed
// here, so the caller must end the object or build a new form in it.
void Expression::destroy_held() noexcept {
  // One look at the form word serves the test and the destruction.
  switch (index()) {
    case 0:
      // Skips the release for a plain term without steps. The comparison relies on the order of
      // the term alternatives: one that holds expressions has to come after `kLastPlainTerm`, or
      // its children would miss the bounded release.
      if (!u_.base.follow().empty() || u_.base.term.elem.v.index() > kLastPlainTerm)
        release_children();
      u_.base.~Base();
      break;
    case 1:
      // An empty pair means that the operands were already taken out or moved from, so there is
      // nothing to release.
      if (u_.binary.node.operands) release_children();
      u_.binary.~Held<BinaryOp>();
      break;
    case 2:
      if (u_.assign.node.operands) release_children();
      u_.assign.~Held<AssignOp>();
      break;
    default:
      if (!is_childless()) release_children();
      u_.ternary.~Held<TernaryOp>();
      break;
  }
}

// Copies the root level into `out` and then works off the queued children until none is left.
// Tasks refer to heap placeholders, never to `out` itself, so returning `out` does not disturb
// them.
Expression Expression::clone() const {
  Expression out;
  CloneTasks tasks;
  clone_level(*this, out, tasks);
  while (!tasks.empty()) {
    // Taken by value, because `clone_level` appends to `tasks` and may reallocate the vector under
    // a reference.
    CloneTask task = tasks.back();
    tasks.pop_back();
    clone_level(*task.src, *task.dst, tasks);
  }
  return out;
}

// Wraps a term with no unary operators and no steps, the shape that `into_term` accepts and opens
// again.
Expression Expression::from_term(Location location, Term term) {
  return Expression(Base{{location, std::move(term)}, {}});
}

// Moves both operands into one shared heap node, leaving the arguments moved from. `assign` does
// the same for assignments, whereas `ternary` gives each part its own box.
Expression Expression::binary(ast::BinaryOp op, Expression&& lhs, Expression&& rhs) {
  return Expression(BinaryOp{op, OperandPair(std::move(lhs), std::move(rhs))});
}

Expression Expression::assign(ast::AssignOp op, Expression&& lhs, Expression&& rhs) {
  return Expression(AssignOp{op, OperandPair(std::move(lhs), std::move(rhs))});
}

Expression Expression::ternary(Expression&& cond, Expression&& if_, Expression&& else_) {
  return Expression(TernaryOp{Box<Expression>(std::move(cond)), Box<Expression>(std::move(if_)),
                              Box<Expression>(std::move(else_))});
}

// Succeeds only for a bare term; a unary operator or a step would be lost by returning the term
// alone. On success the term is moved out and its location dropped; on failure the expression is
// untouched.
std::optional<Term> Expression::into_term() && {
  auto* base = get<Base>();
  if (!base || !base->unary().empty() || !base->follow().empty()) return std::nullopt;
  return std::move(base->term.elem);
}

// Peels off redundant parentheses. `((5))` becomes the plain term 5, while `((a + b))` keeps one
// layer: the loop reaches the binary form, which is no term, and boxes it in a single Expr.
Term Term::from_expression(Expression expr) {
  for (;;) {
    auto* base = expr.get<Expression::Base>();
    if (!base || !base->unary().empty() || !base->follow().empty())
      return Term{Expr{Box<Expression>(std::move(expr))}};
    auto* inner = base->term.elem.get<Expr>();
    // Ends at the first term that is not a parenthesis. A parenthesis whose box is empty is
    // returned as it is, since there is nothing to unwrap.
    if (!inner || !inner->expr) return std::move(base->term.elem);
    // The inner expression lives in a box owned by `expr`, so it is moved to a local before `expr`
    // is overwritten and that box released.
    Expression next = std::move(*inner->expr);
    expr = std::move(next);
  }
}

// Turns array dimensions into the value `new /list(...)`. Dimensions of 5 and 3 give `new /list(5,
// 3)`, and the dimension expressions are moved out rather than copied.
std::optional<Expression> VarSuffix::into_initializer() && {
  std::vector<Expression> args;
  for (auto& dim : dimensions)
    if (dim) args.push_back(std::move(*dim));
  // Dimensions without a size are skipped, so an empty and a sized one with 5 give `new /list(5)`,
  // and with no sized one at all there is no initializer.
  if (args.empty()) return std::nullopt;
  Prefab list{{{PathOp::Slash, "list"}}, {}};
  Term term{Term::New{NewType{NewType::Prefab{std::move(list)}}, std::move(args)}};
  // The term is made up here and has no place in the source, hence the unknown location.
  return Expression::from_term(Location::unknown(), std::move(term));
}

// ---- Debug texts ----

namespace {

// Characters written as \u{...} in debug texts besides the ASCII and C1
// controls: format and separator characters that would not show.
constexpr std::array<std::pair<char32_t, char32_t>, 11> kUnprintable = {{
    {0x00AD, 0x00AD}, {0x061C, 0x061C}, {0x180E, 0x180E}, {0x200B, 0x200F},
    {0x2028, 0x202E}, {0x2060, 0x206F}, {0xD800, 0xDFFF}, {0xE000, 0xF8FF},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF},
}};
// Combining characters, which would attach to the quote or escape before them.
constexpr std::array<std::pair<char32_t, char32_t>, 16> kCombining = {{
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200C, 0x200C}, {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF}, {0xE0000, 0xE007F},
}};

// Both ends of a range belong to it, so a single character is written as a pair of equal values.
template <std::size_t N>
bool in_ranges(const std::array<std::pair<char32_t, char32_t>, N>& ranges, char32_t c) {
  for (const auto& [lo, hi] : ranges)
    if (c >= lo && c <= hi) return true;
  return false;
}

// Decides by code point alone. The first test covers the ASCII controls, DEL and the C1 block up
// to 0x9F; a space, 0x20, is the first character to pass it.
bool needs_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
  if (c >= 0xF0000) return true;  // private use planes
  return in_ranges(kUnprintable, c) || in_ranges(kCombining, c);
}

// Decodes one UTF-8 sequence at `i`; an invalid one yields U+FFFD over one byte.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // `i` must be below `s.size()` on entry. The bytes are read as unsigned, because a negative
  // `char` would fail the range tests that follow.
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four. For E2 82 AC that is 2, then 0x82 and 0xAC add six bits each: 2, 0x82, 0x20AC.
  char32_t c = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char b = byte(i + static_cast<std::size_t>(k));
    if ((b & 0xC0) != 0x80) {
      // Moves past the lead byte only, so the byte that broke the sequence is decoded afresh: C3
      // 41 gives U+FFFD and then "A".
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // The smallest code point that needs each length, indexed by `len`. It refuses overlong forms:
  // E0 80 80 decodes to 0, which is below 0x800.
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return c;
}

}  // namespace

void debug_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    // Advances `i` past the character, so the `continue` in the cases below moves on to the next
    // one without further stepping.
    char32_t c = decode_utf8(text, i);
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '\'': out += "\\'"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    bool invalid = c == 0xFFFD && text.substr(start, 3) != "\xEF\xBF\xBD";
    if (invalid || needs_escape(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
}

// Appends a float that always shows a decimal point unless it is NaN or infinite, so 1 reads
// "1.0". NaN and the infinities go first, because the digit handling below expects an exponent.
void debug_float(std::string& out, float value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits from the scientific form, laid out in fixed
  // notation: 1e20 becomes 100000000000000000000.0.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  // The sign is set aside and put back at the end, so the digits can be handled as one case. It is
  // read from the text, which also keeps it for negative zero: "-0.0".
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e_pos = sci.find('e');
  // Collects the digits without their point: "1.5e+00" gives "15" with exponent 0.
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  // `std::from_chars` does not accept a leading plus, so that is stepped over; a minus is left for
  // it to read.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The decimal point goes after digit number exponent + 1.
  long point = static_cast<long>(exponent) + 1;
  std::string text;
  // Three layouts by the position of the point. 5e-02 has point -1 and gives "0." + "0" + "5" =
  // "0.05". 1e20 has point 21 and one digit, so 20 zeros and ".0" follow. 1.25e+01 has digits
  // "125" and point 2, which gives "12.5".
  if (point <= 0) {
    text = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    text = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    text = digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  if (negative) out += '-';
  out += text;
}

namespace {

// The debug text is produced as a sequence of pieces: literal text, or a
// child expression to be written in its place. The driver expands child
// pieces from a heap stack, so depth costs no stack frames.
struct Piece {
  // Left empty in a child piece; `render` reads it only when `expr` is null.
  std::string text;
  // Borrowed, so the printed tree must outlive the rendering.
  const Expression* expr = nullptr;
};

// Writes the structure of one level into a list of pieces that it refers to but does not own. Its
// methods never enter a child expression; they record a pointer through `expr`, and `render`
// expands it later at that position.
class DebugWriter {
 public:
  explicit DebugWriter(std::vector<Piece>& pieces) : pieces_(pieces) {}

  void text(std::string_view s) {
    // Literal text is joined to the last piece unless that is a child, so a run of `text` calls
    // makes one piece and the order of text and children is kept.
    if (pieces_.empty() || pieces_.back().expr) pieces_.push_back({});
    pieces_.back().text += s;
  }
  void string(std::string_view s) {
    std::string quoted;
    debug_string(quoted, s);
    text(quoted);
  }
  void expr(const Expression& e) { pieces_.push_back({{}, &e}); }
  // An empty box is one whose contents were moved away; it is marked in the text, so even such a
  // tree can be printed.
  void box(const Box<Expression>& b) {
    if (b) expr(*b);
    else text("<moved>");
  }
  void optional_box(const std::optional<Box<Expression>>& b) {
    if (!b) return text("None");
    text("Some(");
    box(*b);
    text(")");
  }
  void optional_expr(const std::optional<Expression>& e) {
    if (!e) return text("None");
    text("Some(");
    expr(*e);
    text(")");
  }
  // The span must refer to elements that outlast the call, because `expr` stores their addresses.
  void list(std::span<const Expression> items) {
    text("[");
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) text(", ");
      expr(items[i]);
    }
    text("]");
  }
  void location(Location loc) { text(loc.debug_text()); }

  void type_path(const TypePath& path) {
    text("[");
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i) text(", ");
      text("(");
      text(debug_text(path[i].first));
      text(", ");
      string(path[i].second);
      text(")");
    }
    text("]");
  }

  // Lists the variables in the map's own order. The values become child pieces, as they can be
  // arbitrarily deep.
  void prefab(const Prefab& p) {
    text("Prefab { path: ");
    type_path(p.path);
    text(", vars: {");
    bool first = true;
    for (const auto& [name, value] : p.vars) {
      if (!first) text(", ");
      first = false;
      string(name);
      text(": ");
      expr(value);
    }
    text("} }");
  }

  // The index box goes through `box`, so that its expression is deferred like any other child.
  void mini_follow(const MiniFollow& f) {
    if (auto* i = std::get_if<MiniFollow::Index>(&f.v)) {
      text("Index(");
      box(i->expr);
      text(")");
    } else {
      const auto& fld = std::get<MiniFollow::Field>(f.v);
      text("Field(");
      text(debug_text(fld.kind));
      text(", ");
      string(fld.name);
      text(")");
    }
  }

  // A type that holds nothing prints as the empty prefab provided by `held`.
  void new_type(const NewType& t) {
    std::visit(Overloaded{
                   [&](const NewType::Implicit&) { text("Implicit"); },
                   [&](const NewType::Prefab& p) {
                     text("Prefab(");
                     prefab(held(p.prefab));
                     text(")");
                   },
                   [&](const NewType::MiniExpr& m) {
                     text("MiniExpr { ident: ");
                     string(m.ident);
                     text(", fields: [");
                     for (std::size_t i = 0; i < m.fields.size(); ++i) {
                       if (i) text(", ");
                       mini_follow(m.fields[i]);
                     }
                     text("] }");
                   },
               },
               t.v);
  }

  // Writes the variant name and its fields, with embedded expressions left as child pieces. No
  // generic lambda catches the rest, so a new alternative fails to compile until it has a text.
  void term(const Term& t) {
    std::visit(Overloaded{
                   [&](const Term::Null&) { text("Null"); },
                   [&](const Term::Int& x) { text("Int(" + std::to_string(x.value) + ")"); },
                   [&](const Term::Float& x) {
                     std::string s = "Float(";
                     debug_float(s, x.value);
                     text(s + ")");
                   },
                   [&](const Term::Ident& x) { wrap("Ident(", [&] { string(x.name); }); },
                   [&](const Term::String& x) { wrap("String(", [&] { string(x.text); }); },
                   [&](const Term::Resource& x) { wrap("Resource(", [&] { string(x.text); }); },
                   [&](const Term::As& x) { text("As(" + x.input_type.debug_text() + ")"); },
                   [&](const Term::Expr& x) { wrap("Expr(", [&] { box(x.expr); }); },
                   [&](const Term::Prefab& x) { wrap("Prefab(", [&] { prefab(held(x.prefab)); }); },
                   [&](const Term::InterpString& x) {
                     text("InterpString(");
                     // A moved-from text reads as an empty one.
                     string(x.holds() ? std::string_view(x.first()) : std::string_view());
                     text(", [");
                     const std::size_t count = x.holds() ? x.parts().size() : 0;
                     for (std::size_t i = 0; i < count; ++i) {
                       if (i) text(", ");
                       text("(");
                       optional_expr(x.parts()[i].first);
                       text(", ");
                       string(x.parts()[i].second);
                       text(")");
                     }
                     text("])");
                   },
                   [&](const Term::Call& x) {
                     text("Call(");
                     // A moved-from call reads as an empty one.
                     string(x.holds() ? std::string_view(x.name()) : std::string_view());
                     text(", ");
                     list(x.holds() ? std::span<const Expression>(x.args())
                                    : std::span<const Expression>());
                     text(")");
                   },
                   [&](const Term::SelfCall& x) { wrap("SelfCall(", [&] { list(x.args); }); },
                   [&](const Term::ParentCall& x) { wrap("ParentCall(", [&] { list(x.args); }); },
                   [&](const Term::New& x) {
                     text("New { type_: ");
                     new_type(held(x.type_));
                     text(", args: ");
                     if (x.args) {
                       text("Some(");
                       list(*x.args);
                       text(")");
                     } else {
                       text("None");
                     }
                     text(" }");
                   },
                   [&](const Term::List& x) { wrap("List(", [&] { list(x.args); }); },
                   [&](const Term::Input& x) {
                     text("Input { args: ");
                     list(x.args);
                     text(", input_type: " + x.input_type.debug_text() + ", in_list: ");
                     // The argument is passed on as an expression here, while Locate goes through
                     // `optional_box`; both print None when it is absent.
                     if (!x.in_list) {
                       text("None");
                     } else {
                       text("Some(");
                       expr(*x.in_list);
                       text(")");
                     }
                     text(" }");
                   },
                   [&](const Term::Locate& x) {
                     text("Locate { args: ");
                     list(x.args);
                     text(", in_list: ");
                     optional_box(x.in_list);
                     text(" }");
                   },
                   [&](const Term::Pick& x) {
                     text("Pick([");
                     for (std::size_t i = 0; i < x.entries.size(); ++i) {
                       if (i) text(", ");
                       text("(");
                       optional_expr(x.entries[i].first);
                       text(", ");
                       expr(x.entries[i].second);
                       text(")");
                     }
                     text("])");
                   },
                   [&](const Term::DynamicCall& x) {
                     text("DynamicCall(");
                     list(x.first);
                     text(", ");
                     list(x.second);
                     text(")");
                   },
               },
               t.v);
  }

  // Writes one step after a term. The index and the call arguments become child pieces, while
  // kinds and names are written out directly.
  void follow(const Follow& f) {
    std::visit(Overloaded{
                   [&](const Follow::Index& x) { wrap("Index(", [&] { box(x.expr); }); },
                   [&](const Follow::Field& x) {
                     text("Field(");
                     text(debug_text(x.kind));
                     text(", ");
                     string(x.name);
                     text(")");
                   },
                   [&](const Follow::Call& x) {
                     text("Call(");
                     text(debug_text(x.kind));
                     text(", ");
                     string(x.name);
                     text(", ");
                     list(x.args);
                     text(")");
                   },
               },
               f.v);
  }

  // One level of an expression; its children become pieces.
  void expression_level(const Expression& e) {
    e.visit(Overloaded{
                   [&](const Expression::Base& b) {
                     text("Base { unary: [");
                     const auto unary = b.unary();
                     for (std::size_t i = 0; i < unary.size(); ++i) {
                       if (i) text(", ");
                       text(debug_text(unary[i]));
                     }
                     text("], term: Spanned { location: ");
                     location(b.term.location);
                     text(", elem: ");
                     term(b.term.elem);
                     text(" }, follow: [");
                     const auto steps = b.follow();
                     for (std::size_t i = 0; i < steps.size(); ++i) {
                       if (i) text(", ");
                       text("Spanned { location: ");
                       location(steps[i].location);
                       text(", elem: ");
                       follow(steps[i].elem);
                       text(" }");
                     }
                     text("] }");
                   },
                   [&](const Expression::BinaryOp& b) {
                     text("BinaryOp { op: ");
                     text(debug_text(b.op));
                     operands(b.operands);
                   },
                   [&](const Expression::AssignOp& b) {
                     text("AssignOp { op: ");
                     text(debug_text(b.op));
                     operands(b.operands);
                   },
                   [&](const Expression::TernaryOp& t) {
                     text("TernaryOp { cond: ");
                     box(t.cond);
                     text(", if_: ");
                     box(t.if_);
                     text(", else_: ");
                     box(t.else_);
                     text(" }");
                   },
               });
  }

 private:
  // Calls `inner` at once, between the opening text and the closing parenthesis, so the lambdas
  // may capture locals by reference.
  template <class F>
  void wrap(std::string_view open, F&& inner) {
    text(open);
    inner();
    text(")");
  }
  // Finishes the text begun by the BinaryOp and AssignOp cases, including their closing brace.
  void operands(const OperandPair& pair) {
    text(", lhs: ");
    if (pair) expr(pair.lhs());
    else text("<moved>");
    text(", rhs: ");
    if (pair) expr(pair.rhs());
    else text("<moved>");
    text(" }");
  }

  std::vector<Piece>& pieces_;
};

// Expands the pieces depth first with one frame per open level. For 1 + 2 the root level has five
// pieces: text, left child, text, right child, closing text; each child's pieces are written out
// before the next one of the parent.
std::string render(std::vector<Piece> root) {
  std::string out;
  struct Frame {
    std::vector<Piece> pieces;
    // Index of the next piece to write, kept in the frame so that a parent resumes where it
    // stopped once the child has been popped.
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({std::move(root), 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.pieces.size()) {
      stack.pop_back();
      continue;
    }
    // The position is advanced before the child is pushed. Pushing may reallocate the stack and
    // invalidate `top`, which is why the loop fetches it anew in each round.
    const Piece& piece = top.pieces[top.next++];
    if (!piece.expr) {
      out += piece.text;
      continue;
    }
    std::vector<Piece> child;
    DebugWriter(child).expression_level(*piece.expr);
    stack.push_back({std::move(child), 0});
  }
  return out;
}

// Runs `write` for the outermost level and renders what it recorded, so terms, steps and prefabs
// can be printed on their own as well as whole expressions.
template <class F>
std::string render_with(F&& write) {
  std::vector<Piece> pieces;
  DebugWriter writer(pieces);
  write(writer);
  return render(std::move(pieces));
}

}  // namespace

std::string Expression::debug_text() const {
  return render_with([&](DebugWriter& w) { w.expression_level(*this); });
}
std::string Term::debug_text() const {
  return render_with([&](DebugWriter& w) { w.term(*this); });
}
std::string Follow::debug_text() const {
  return render_with([&](DebugWriter& w) { w.follow(*this); });
}
std::string Prefab::debug_text() const {
  return render_with([&](DebugWriter& w) { w.prefab(*this); });
}
std::string NewType::debug_text() const {
  return render_with([&](DebugWriter& w) { w.new_type(*this); });
}
std::string MiniFollow::debug_text() const {
  return render_with([&](DebugWriter& w) { w.mini_follow(*this); });
}

}  // namespace tarnwick::ast
