// Evaluation of var initialisers: every var that may be read later is folded
// once and its constant cached on the tree. A var named inside an initialiser
// is looked up along the parent-type chain and folded on demand, in the scope
// of the type that lists it.

#include <fmt/core.h>

#include "tarnwick/constants.h"
#include "tarnwick/objtree.h"

namespace tarnwick::constants {

namespace {

using objtree::kNoNode;
using objtree::kRoot;
using objtree::NodeIndex;
using objtree::ObjectTree;
using objtree::VarDecl;

/// How deeply initialisers may nest through references to other vars,
/// counted in folded expressions along the chain. Every level costs stack, and
/// a chain of references is written by the code base, not by us.
constexpr int kMaxReferenceDepth = 192;
static_assert(kMaxReferenceDepth < kMaxFoldDepth);

/// The nearest declaration of `name` from `type` up the parent-type chain.
/// The walk is bounded by the number of types, so a cycle of links ends it.
const VarDecl* governing_declaration(const ObjectTree& tree, NodeIndex type,
                                     std::string_view name) {
  NodeIndex at = type;
  for (std::size_t steps = 0; at != kNoNode && steps < tree.size(); ++steps) {
    const auto& node = tree.node(at);
    if (const auto* entry = node.vars.find(name); entry && entry->declaration) {
      return &*entry->declaration;
    }
    if (at == kRoot) break;
    at = node.parent_type;
  }
  return nullptr;
}

bool const_evaluable(const VarDecl& decl) {
  const auto& flags = decl.var_type.flags;
  return flags.is_const() || (!flags.is_static() && !flags.is_protected());
}

/// Folds and caches `name` on `type`, governed by `decl` (none: undeclared);
/// `depth` is the fold nesting reached by the initialisers that led here.
/// Without `want_value` a found constant is only cached, and the result
/// carries a plain null instead of a copy.
std::variant<ConstLookup, error::DMError> lookup_declared(ObjectTree& tree, NodeIndex type,
                                                          std::string_view name,
                                                          bool must_be_const, int depth,
                                                          const VarDecl* decl, bool want_value = true) {
  if (decl == nullptr) return ConstLookup{ConstLookup::Continue{std::nullopt}};

  auto& node = tree.node(type);
  auto* entry = node.vars.find(name);
  if (entry == nullptr) {
    std::optional<NodeIndex> parent;
    if (type != kRoot && node.parent_type != kNoNode) parent = node.parent_type;
    return ConstLookup{ConstLookup::Continue{parent}};
  }
  auto& init = entry->value;
  const bool is_const = decl->var_type.flags.is_const();
  const auto fail = [&](std::string text) {
    return error::DMError(init.location, std::move(text));
  };

  if (init.constant) {
    // A cached value answers only the lookups that could have folded it, so
    // a var's result never depends on which var was evaluated first.
    if (init.expression && must_be_const && !is_const) {
      return fail(fmt::format("non-const variable: {}", name));
    }
    return ConstLookup{ConstLookup::Found{want_value ? init.constant->clone() : Constant()}};
  }
  if (!init.expression) {
    init.constant = Constant::make_typed_null(decl->var_type.type_path);
    return ConstLookup{ConstLookup::Found{want_value ? init.constant->clone() : Constant()}};
  }
  if (init.being_evaluated) return fail(fmt::format("recursive constant reference: {}", name));
  if (!const_evaluable(*decl)) return fail(fmt::format("non-const-evaluable variable: {}", name));
  if (must_be_const && !is_const) return fail(fmt::format("non-const variable: {}", name));
  if (depth >= kMaxReferenceDepth) {
    return fail(fmt::format("constant reference chain nested more than {} levels deep: {}",
                            kMaxReferenceDepth, name));
  }

  const ast::TreePath* hint = decl->var_type.type_path.empty() ? nullptr : &decl->var_type.type_path;
  // The initialiser is folded where it lies: a fold only writes cached
  // constants into existing entries and never adds a type or a var, so no
  // table it reads from can move underneath it.
  const error::Location location = init.location;
  init.being_evaluated = true;

  ConstantFolder folder;
  folder.tree = &tree;
  folder.location = location;
  folder.scope_type = type;
  folder.depth = depth;
  Folded folded = folder.expr(*init.expression, hint);

  auto& after = tree.node(type).vars.find(name)->value;
  after.being_evaluated = false;
  if (auto* err = std::get_if<error::DMError>(&folded)) return std::move(*err);
  auto& constant = std::get<Constant>(folded);
  if (!want_value) {
    after.constant = std::move(constant);
    return ConstLookup{ConstLookup::Found{Constant()}};
  }
  after.constant = constant.clone();
  return ConstLookup{ConstLookup::Found{std::move(constant)}};
}

std::variant<ConstLookup, error::DMError> lookup_at_depth(ObjectTree& tree, NodeIndex type,
                                                          std::string_view name,
                                                          bool must_be_const, int depth) {
  return lookup_declared(tree, type, name, must_be_const, depth,
                         governing_declaration(tree, type, name));
}

}  // namespace

std::variant<ConstLookup, error::DMError> constant_ident_lookup(ObjectTree& tree, NodeIndex type,
                                                                std::string_view name,
                                                                bool must_be_const) {
  return lookup_at_depth(tree, type, name, must_be_const, 0);
}

Folded ConstantFolder::recursive_lookup(NodeIndex type, std::string_view name, bool must_be_const) {
  if (tree == nullptr) return fail("cannot reference variables in this context");
  // Each step moves to a parent type; the tree's size bounds the walk.
  for (std::size_t steps = 0; steps <= tree->size(); ++steps) {
    const auto& node = tree->node(type);
    if (node.vars.find(name) == nullptr) {
      // Not listed here: whether declared above or not at all, the search
      // goes on with the parent, so the declaration walk can wait.
      if (type == kRoot || node.parent_type == kNoNode) break;
      type = node.parent_type;
      continue;
    }
    auto result = lookup_at_depth(*tree, type, name, must_be_const, depth);
    if (auto* err = std::get_if<error::DMError>(&result)) return std::move(*err);
    auto& outcome = std::get<ConstLookup>(result).outcome;
    if (auto* found = std::get_if<ConstLookup::Found>(&outcome)) return std::move(found->constant);
    const auto& next = std::get<ConstLookup::Continue>(outcome).parent;
    if (!next) break;
    type = *next;
  }
  return fail(fmt::format("unknown variable: {}", name));
}

void evaluate_all(error::Context& context, ObjectTree& tree) {
  for (NodeIndex type = 0; type < tree.size(); ++type) {
    // Folding only writes cached values into existing entries, never adds
    // one, so the table can be walked by position; each name is copied out
    // because a lookup may read the same table.
    std::string name;
    for (std::size_t i = 0; i < tree.node(type).vars.size(); ++i) {
      name = tree.node(type).vars.at_index(i).first;
      const VarDecl* decl = governing_declaration(tree, type, name);
      if (decl != nullptr) {
        const auto& flags = decl->var_type.flags;
        if (!flags.is_const() && (type == kRoot || flags.is_static() || flags.is_protected())) {
          continue;
        }
      }
      auto result = lookup_declared(tree, type, name, false, 0, decl, false);
      if (auto* err = std::get_if<error::DMError>(&result)) {
        context.register_error(std::move(*err));
        continue;
      }
      if (std::holds_alternative<ConstLookup::Continue>(std::get<ConstLookup>(result).outcome)) {
        const auto& node = tree.node(type);
        context.register_error(error::DMError(
            node.vars.find(name)->value.location,
            fmt::format("undefined var '{}' on type '{}'", name, node.path)));
      }
    }
  }
}

}  // namespace tarnwick::constants
