// A small builder for object trees in tests: types by path, var declarations
// and overrides with hand-built initialisers, each at its own source line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/ast.h"
#include "tarnwick/constants.h"
#include "tarnwick/error.h"
#include "tarnwick/objtree.h"

namespace tarnwick::testing {

using ast::BinaryOp;
using ast::Expression;
using ast::Term;

inline Expression num(std::int32_t v) {
  return Expression::from_term(error::Location(1, 1, 1), Term{Term::Int{v}});
}
inline Expression real(float v) {
  return Expression::from_term(error::Location(1, 1, 1), Term{Term::Float{v}});
}
inline Expression ident(std::string name) {
  return Expression::from_term(error::Location(1, 1, 1), Term{Term::Ident{std::move(name)}});
}
inline Expression str(std::string text) {
  return Expression::from_term(error::Location(1, 1, 1), Term{Term::String{std::move(text)}});
}
inline Expression res(std::string text) {
  return Expression::from_term(error::Location(1, 1, 1), Term{Term::Resource{std::move(text)}});
}
inline Expression call(std::string name) {
  return Expression::from_term(error::Location(1, 1, 1), Term{Term::Call{std::move(name), {}}});
}
inline Expression bin(BinaryOp op, Expression a, Expression b) {
  return Expression::binary(op, std::move(a), std::move(b));
}
/// An absolute prefab such as /obj/item, with optional overrides.
inline Expression prefab(const std::vector<std::string>& segments,
                         std::vector<std::pair<std::string, Expression>> vars = {}) {
  ast::Prefab p;
  for (const auto& s : segments) p.path.emplace_back(ast::PathOp::Slash, s);
  for (auto& [name, value] : vars) p.vars.insert_or_assign(name, std::move(value));
  return Expression::from_term(error::Location(1, 1, 1), Term{Term::Prefab{std::move(p)}});
}

struct TreeFixture {
  objtree::ObjectTree tree = objtree::ObjectTree::make_default();
  error::Context context = error::Context::make_default();
  std::uint32_t next_line = 1;
  /// With `values_only`, the tree keeps only values, as a loader's does: values
  /// that name nothing are folded as they are stored
  /// (`constants::store_initialiser`) and the other trees go once evaluated.
  explicit TreeFixture(bool values_only = false) { tree.keep_initialisers = !values_only; }

  error::Location next_location() { return error::Location(1, next_line++, 1); }

  /// The type at `path` ("/a/b"), created with its intermediate types.
  objtree::NodeIndex type(std::string_view path) {
    objtree::NodeIndex at = objtree::kRoot;
    std::size_t pos = 1;
    while (pos <= path.size()) {
      auto end = path.find('/', pos);
      if (end == std::string_view::npos) end = path.size();
      if (end > pos) at = tree.subtype_or_add(next_location(), at, path.substr(pos, end - pos), 1);
      pos = end + 1;
    }
    return at;
  }

  /// Declares `var/<flags>/<type_path>/name = init` on `path`; returns its location.
  error::Location declare(std::string_view path, std::string_view name,
                          std::optional<Expression> init, std::uint8_t flags = 0,
                          ast::TreePath type_path = {}) {
    const auto at = type(path);
    const auto loc = next_location();
    objtree::VarInit value = stored(name, std::move(init), loc);
    objtree::VarDecl decl;
    decl.flags.bits = flags;
    decl.set_type_path(std::move(type_path));
    decl.location = loc;
    decl.id = tree.take_decl_id();
    tree.insert_var(at, name, std::move(value), decl);
    return loc;
  }

  /// Overrides `name = init` on `path` without a declaration; returns its location.
  error::Location set(std::string_view path, std::string_view name, std::optional<Expression> init) {
    const auto at = type(path);
    const auto loc = next_location();
    tree.insert_var(at, name, stored(name, std::move(init), loc), std::nullopt);
    return loc;
  }

  /// The value of var `name` as the parser would store it.
  objtree::VarInit stored(std::string_view name, std::optional<Expression> init, error::Location loc) const {
    objtree::VarInit value;
    value.location = loc;
    if (init) constants::store_initialiser(tree, name, value, std::move(*init));
    return value;
  }

  /// Links every type to its path parent, as resolution would without `parent_type` vars.
  void link_by_path() {
    for (auto& node : tree.nodes) {
      if (&node != &tree.nodes[objtree::kRoot]) node.parent_type = node.parent;
    }
  }

  const objtree::VarEntry* entry(std::string_view path, std::string_view name) {
    return tree.node(type(path)).vars.find(name);
  }

  std::vector<std::string> descriptions() const {
    std::vector<std::string> out;
    for (const auto& e : context.errors) out.push_back(e.description);
    return out;
  }
};

}  // namespace tarnwick::testing
