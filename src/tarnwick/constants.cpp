/*
 * Builds folded constants, hands out typed views of them, renders them as DM source or as a
 * structural debug form, and compares them. Rendering and equality branch on `kind()` and recurse,
 * since a constant can hold prefabs and argument lists whose entries are constants again. Both
 * renderers append to one string passed down by reference, and the public methods at the end of
 * each half only create that string and return it. The source form drops details that the debug
 * form keeps, such as the path of a typed null.
 */
#include "tarnwick/constants.h"

#include <cmath>
#include <string>

#include "tarnwick/lexer.h"

namespace tarnwick::constants {

namespace {

// One row of names per function: `display` is the spelling in DM source, `debug` the one in
// structural output.
struct ConstFnName {
  std::string_view display;
  std::string_view debug;
};
// In the order of `ConstFn`.
constexpr ConstFnName kConstFnNames[] = {
    {"icon", "Icon"}, {"matrix", "Matrix"}, {"newlist", "Newlist"},
    {"sound", "Sound"}, {"filter", "Filter"}, {"file", "File"},
};

// Compares entry by entry in written order, so the same entries in another order are unequal. A
// plain element also differs from a key whose value is null: `list("a")` is not `list("a" =
// null)`.
bool args_equal(const ConstArgs& a, const ConstArgs& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].first.equals(b[i].first)) return false;
    if (a[i].second.has_value() != b[i].second.has_value()) return false;
    if (a[i].second && !a[i].second->equals(*b[i].second)) return false;
  }
  return true;
}

// Treats two NaNs as equal, which plain `==` would not, so that a constant holding NaN still
// equals its own copy. Zero and negative zero compare equal.
bool float_equal(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b;
}

}  // namespace

// The enum's number is the row index, so `Filter`, number 4, reads the fifth row. A new function
// needs its row at the matching place in the table.
std::string_view display(ConstFn fn) { return kConstFnNames[static_cast<std::size_t>(fn)].display; }
std::string_view debug_name(ConstFn fn) { return kConstFnNames[static_cast<std::size_t>(fn)].debug; }

const Constant& Constant::null() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const Constant shared = Constant(Null{});
  return shared;
}

Constant Constant::make_typed_null(ast::TreePath type_path) { return Constant(Null{std::move(type_path)}); }
Constant Constant::make_prefab(Pop pop) { return Constant(Prefab{ast::Box<Pop>(std::move(pop))}); }
Constant Constant::make_list(ConstArgs args) { return Constant(List{std::move(args)}); }
Constant Constant::make_call(ConstFn fn, ConstArgs args) { return Constant(Call{fn, std::move(args)}); }
Constant Constant::make_new(std::optional<Pop> type, std::optional<ConstArgs> args) {
  std::shared_ptr<const Pop> shared;
  // The type moves to the heap once, and later copies of the constant share it. Without a type the
  // pointer stays null, which the renderers and `equals` test before following it.
  if (type) shared = std::make_shared<const Pop>(std::move(*type));
  return Constant(New{std::move(shared), std::move(args)});
}

const std::string* Constant::as_string() const {
  // The returned pointer leads into this constant, so it is good only until the constant is
  // assigned to or destroyed.
  const auto* s = std::get_if<String>(&value);
  return s ? &s->text : nullptr;
}
const std::string* Constant::as_resource() const {
  const auto* s = std::get_if<Resource>(&value);
  return s ? &s->text : nullptr;
}
const Pop* Constant::as_prefab() const {
  const auto* p = std::get_if<Prefab>(&value);
  return p ? p->pop.get() : nullptr;
}
const ast::TreePath* Constant::null_type_path() const {
  const auto* n = std::get_if<Null>(&value);
  // A plain null and a constant of another kind both give nullptr here; use `is_null` to tell them
  // apart.
  return n && n->type_path ? &*n->type_path : nullptr;
}

bool Pop::equals(const Pop& other) const {
  // The size check comes first because the loop uses one index for both maps. Overrides are
  // compared by position, so `{a = 1; b = 2}` and `{b = 2; a = 1}` are unequal.
  if (path != other.path || vars.size() != other.vars.size()) return false;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    const auto& [an, av] = vars.at_index(i);
    const auto& [bn, bv] = other.vars.at_index(i);
    if (an != bn || !av.equals(bv)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- display

namespace {

// Declared ahead because prefabs and list entries call back into it for their nested values.
void display_to(std::string& out, const Constant& c);

void display_pop(std::string& out, const Pop& pop) {
  ast::format_tree_path(out, pop.path);
  ast::format_vars(out, pop.vars, [](std::string& o, const Constant& v) { display_to(o, v); });
}

void display_entry(std::string& out, const ConstPair& pair) {
  display_to(out, pair.first);
  if (pair.second) {
    out += " = ";
    display_to(out, *pair.second);
  }
}

// Entries of `new` and calls: always ", " between them.
void display_args(std::string& out, const ConstArgs& args) {
  out += '(';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    display_entry(out, args[i]);
  }
  out += ')';
}

void display_to(std::string& out, const Constant& c) {
  switch (c.kind()) {
    case Constant::Kind::Null:
      // A typed null prints the same as a plain one; its path shows only in the debug form.
      out += "null";
      return;
    case Constant::Kind::New: {
      const auto& n = std::get<Constant::New>(c.value);
      out += "new";
      if (n.type_) {
        out += ' ';
        display_pop(out, *n.type_);
      }
      // Absent arguments and an empty list stay distinct: the first prints `new`, the second
      // `new()`.
      if (n.args) display_args(out, *n.args);
      return;
    }
    case Constant::Kind::List: {
      // A list separates with "," after a plain element and ", " after a
      // keyed one.
      const auto& args = std::get<Constant::List>(c.value).args;
      out += "list(";
      for (std::size_t i = 0; i < args.size(); ++i) {
        // The separator depends on the entry before it, not the one about to be written: 1, then 2
        // = 3, then 4 gives `list(1,2 = 3, 4)`.
        if (i) out += args[i - 1].second ? ", " : ",";
        display_entry(out, args[i]);
      }
      out += ')';
      return;
    }
    case Constant::Kind::Call: {
      const auto& call = std::get<Constant::Call>(c.value);
      out += display(call.fn);
      display_args(out, call.args);
      return;
    }
    case Constant::Kind::Prefab:
      display_pop(out, *std::get<Constant::Prefab>(c.value).pop);
      return;
    case Constant::Kind::String:
      lexer::Quote{*c.as_string()}.display_to(out);
      return;
    case Constant::Kind::Resource:
      out += '\'';
      out += *c.as_resource();
      out += '\'';
      return;
    case Constant::Kind::Int:
      // Integers share the float formatter, so one beyond 24 bits of precision is rounded:
      // 16777217 is formatted as 16777216. The debug form prints the exact digits.
      lexer::FormatFloat{static_cast<float>(*c.as_int())}.display_to(out);
      return;
    case Constant::Kind::Float:
      lexer::FormatFloat{*c.as_float()}.display_to(out);
      return;
  }
}

// ------------------------------------------------------------ debug form

void debug_to(std::string& out, const Constant& c);

void debug_path(std::string& out, const ast::TreePath& path) {
  out += '[';
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += ", ";
    ast::debug_string(out, path[i]);
  }
  out += ']';
}

void debug_pop(std::string& out, const Pop& pop) {
  out += "Pop { path: ";
  debug_path(out, pop.path);
  out += ", vars: {";
  bool first = true;
  for (const auto& [name, value] : pop.vars) {
    if (!first) out += ", ";
    first = false;
    ast::debug_string(out, name);
    out += ": ";
    debug_to(out, value);
  }
  out += "} }";
}

// Each entry becomes a pair whose second half says whether a value is associated: 1 followed by 2
// = 3 gives `[(Int(1), None), (Int(2), Some(Int(3)))]`.
void debug_args(std::string& out, const ConstArgs& args) {
  out += '[';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += '(';
    debug_to(out, args[i].first);
    out += ", ";
    if (args[i].second) {
      out += "Some(";
      debug_to(out, *args[i].second);
      out += ')';
    } else {
      out += "None";
    }
    out += ')';
  }
  out += ']';
}

// Names the kind around each value, so constants that read alike as source, such as an integer and
// a float of the same value, can be told apart.
void debug_to(std::string& out, const Constant& c) {
  switch (c.kind()) {
    case Constant::Kind::Null: {
      const auto& n = std::get<Constant::Null>(c.value);
      out += "Null(";
      if (n.type_path) {
        out += "Some(";
        debug_path(out, *n.type_path);
        out += ')';
      } else {
        out += "None";
      }
      out += ')';
      return;
    }
    case Constant::Kind::New: {
      const auto& n = std::get<Constant::New>(c.value);
      out += "New { type_: ";
      if (n.type_) {
        out += "Some(";
        debug_pop(out, *n.type_);
        out += ')';
      } else {
        out += "None";
      }
      out += ", args: ";
      if (n.args) {
        out += "Some(";
        debug_args(out, *n.args);
        out += ')';
      } else {
        out += "None";
      }
      out += " }";
      return;
    }
    case Constant::Kind::List:
      out += "List(";
      debug_args(out, std::get<Constant::List>(c.value).args);
      out += ')';
      return;
    case Constant::Kind::Call: {
      const auto& call = std::get<Constant::Call>(c.value);
      out += "Call(";
      out += debug_name(call.fn);
      out += ", ";
      debug_args(out, call.args);
      out += ')';
      return;
    }
    case Constant::Kind::Prefab:
      out += "Prefab(";
      debug_pop(out, *std::get<Constant::Prefab>(c.value).pop);
      out += ')';
      return;
    case Constant::Kind::String:
      out += "String(";
      ast::debug_string(out, *c.as_string());
      out += ')';
      return;
    case Constant::Kind::Resource:
      out += "Resource(";
      ast::debug_string(out, *c.as_resource());
      out += ')';
      return;
    case Constant::Kind::Int:
      out += "Int(";
      out += std::to_string(*c.as_int());
      out += ')';
      return;
    case Constant::Kind::Float:
      out += "Float(";
      ast::debug_float(out, *c.as_float());
      out += ')';
      return;
  }
}

}  // namespace

std::string Pop::display() const {
  std::string out;
  display_pop(out, *this);
  return out;
}

std::string Pop::debug_text() const {
  std::string out;
  debug_pop(out, *this);
  return out;
}

std::string Constant::display() const {
  std::string out;
  display_to(out, *this);
  return out;
}

std::string Constant::debug_text() const {
  std::string out;
  debug_to(out, *this);
  return out;
}

// --------------------------------------------------------------- equality

bool Constant::equals(const Constant& other) const {
  const Kind a = kind(), b = other.kind();
  // Mixed numbers must be handled before the kinds are compared, or 1 and 1.0 would be unequal.
  // The integer is rounded to float first, so integer 16777217 equals float 16777216, although the
  // integers 16777217 and 16777216 differ.
  if (a == Kind::Int && b == Kind::Float) return float_equal(static_cast<float>(*as_int()), *other.as_float());
  if (a == Kind::Float && b == Kind::Int) return float_equal(*as_float(), static_cast<float>(*other.as_int()));
  // From here both sides have the same kind, so each `std::get` and dereferenced accessor on
  // `other` matches what it holds.
  if (a != b) return false;
  switch (a) {
    case Kind::Null:
      // The declared path counts: a typed null is unequal to a plain one and to one with another
      // path.
      return std::get<Null>(value).type_path == std::get<Null>(other.value).type_path;
    case Kind::New: {
      const auto& x = std::get<New>(value);
      const auto& y = std::get<New>(other.value);
      // Presence must agree before either side is dereferenced; two missing types count as equal,
      // and the arguments follow the same rule.
      if ((x.type_ == nullptr) != (y.type_ == nullptr)) return false;
      if (x.type_ && !x.type_->equals(*y.type_)) return false;
      if (x.args.has_value() != y.args.has_value()) return false;
      return !x.args || args_equal(*x.args, *y.args);
    }
    case Kind::List:
      return args_equal(std::get<List>(value).args, std::get<List>(other.value).args);
    case Kind::Call: {
      const auto& x = std::get<Call>(value);
      const auto& y = std::get<Call>(other.value);
      return x.fn == y.fn && args_equal(x.args, y.args);
    }
    case Kind::Prefab:
      return std::get<Prefab>(value).pop->equals(*std::get<Prefab>(other.value).pop);
    case Kind::String:
      return *as_string() == *other.as_string();
    case Kind::Resource:
      return *as_resource() == *other.as_resource();
    case Kind::Int:
      return *as_int() == *other.as_int();
    case Kind::Float:
      return float_equal(*as_float(), *other.as_float());
  }
  return false;
}

bool Constant::is_truthy() const {
  switch (kind()) {
    case Kind::Null:
      return false;
    case Kind::String:
      return !as_string()->empty();
    case Kind::Int:
      return *as_int() != 0;
    case Kind::Float:
      return *as_float() != 0.0f;  // NaN compares unequal, so it is true
    // These are true whatever they contain, so an empty list is true while an empty string is
    // false.
    case Kind::New:
    case Kind::List:
    case Kind::Call:
    case Kind::Prefab:
    case Kind::Resource:
      return true;
  }
  return false;
}

}  // namespace tarnwick::constants
