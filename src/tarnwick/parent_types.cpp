// Parent-type resolution: every type's inherited type is settled once the
// whole environment is parsed, from a few fixed rules, the type's own
// `parent_type` var and its path. Links that would form a cycle are cut, so
// that every walk up the chain ends at the root.

#include <fmt/core.h>

#include <array>
#include <string_view>

#include "tarnwick/constants.h"
#include "tarnwick/objtree.h"

namespace tarnwick::objtree {

namespace {

/// Types that always sit directly under the root; their `parent_type` may not be changed.
constexpr std::array<std::string_view, 4> kRootChildren = {"/datum", "/world", "/savefile",
                                                           "/list"};

struct FixedParent {
  std::string_view path;
  std::string_view parent;
};
/// Types whose parent is fixed; their `parent_type` var is not consulted.
constexpr std::array<FixedParent, 5> kFixedParents = {{
    {"/atom", "/datum"},
    {"/turf", "/atom"},
    {"/area", "/atom"},
    {"/obj", "/atom/movable"},
    {"/mob", "/atom/movable"},
}};

/// The type whose default parent is the root rather than "/datum".
constexpr std::string_view kRootDefaultType = "/client";
constexpr std::string_view kParentTypeVar = "parent_type";

bool is_root_child(std::string_view path) {
  for (auto p : kRootChildren) {
    if (p == path) return true;
  }
  return false;
}

std::optional<std::string_view> fixed_parent(std::string_view path) {
  for (const auto& row : kFixedParents) {
    if (row.path == path) return row.parent;
  }
  return std::nullopt;
}

std::string default_parent(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == 0 || slash == std::string_view::npos) {
    return path == kRootDefaultType ? std::string() : std::string("/datum");
  }
  return std::string(path.substr(0, slash));
}

/// The type a `parent_type` initialiser written as a plain absolute type path
/// (no overrides, no operators) names, walked segment by segment as a lookup
/// of the joined path would; kNoNode for any other initialiser or a path that
/// names no type, which then goes through the folder.
NodeIndex plain_path_parent(const ObjectTree& tree, const ast::Expression& expression) {
  const auto* base = expression.get<ast::Expression::Base>();
  if (base == nullptr || !base->unary().empty() || !base->follow().empty()) return kNoNode;
  const auto* term = base->term.elem.get<ast::Term::Prefab>();
  if (term == nullptr) return kNoNode;
  const ast::Prefab& prefab = term->prefab;
  if (!prefab.vars.empty() || prefab.path.empty()) return kNoNode;
  NodeIndex at = kRoot;
  for (const auto& [op, segment] : prefab.path) {
    if (op != ast::PathOp::Slash || segment.find('/') != std::string::npos) return kNoNode;
    const auto next = tree.child(at, segment);
    if (!next) return kNoNode;
    at = *next;
  }
  return at;
}

/// The parent path a `parent_type` initialiser names, or none after reporting why not.
std::optional<std::string> folded_parent(error::Context& context, const VarInit& init) {
  constants::ConstantFolder folder;
  folder.location = init.location;
  folder.scope_type = kRoot;
  auto folded = folder.expr(*init.expression);
  if (auto* err = std::get_if<error::DMError>(&folded)) {
    context.register_error(std::move(*err));
    return std::nullopt;
  }
  const auto& constant = std::get<constants::Constant>(folded);
  if (const auto* text = constant.as_string()) return *text;
  if (const auto* pop = constant.as_prefab(); pop && pop->vars.empty()) {
    std::string path;
    for (const auto& segment : pop->path) {
      path += '/';
      path += segment;
    }
    return path;
  }
  context.register_error(
      error::DMError(init.location, fmt::format("bad parent_type: {}", constant.display())));
  return std::nullopt;
}

/// Where a type's parent problems are reported: its `parent_type` var if it lists one.
error::Location report_location(const TypeNode& node) {
  if (const auto* entry = node.vars.find(kParentTypeVar)) return entry->value.location;
  return node.location;
}

/// Walks every chain once; a link that leads back into the walk that reached
/// it closes a cycle and is redirected to the root with a diagnostic.
void cut_cycles(error::Context& context, ObjectTree& tree, const std::vector<NodeIndex>& in_path_order) {
  enum : std::uint8_t { kUnvisited, kOnWalk, kDone };
  std::vector<std::uint8_t> state(tree.size(), kUnvisited);
  state[kRoot] = kDone;
  std::vector<NodeIndex> walk;
  for (const NodeIndex start : in_path_order) {
    walk.clear();
    NodeIndex at = start;
    while (at != kNoNode && state[at] == kUnvisited) {
      state[at] = kOnWalk;
      walk.push_back(at);
      at = tree.node(at).parent_type;
    }
    if (at != kNoNode && state[at] == kOnWalk) {
      const NodeIndex closing = walk.back();
      std::string chain;
      bool in_cycle = false;
      for (NodeIndex n : walk) {
        if (n == at) in_cycle = true;
        if (in_cycle) chain += tree.node(n).path + " -> ";
      }
      chain += tree.node(at).path;
      auto& node = tree.node(closing);
      node.parent_type = kRoot;
      context.register_error(error::DMError(
          report_location(node), fmt::format("cyclic parent type: {}; {} now inherits from the root",
                                             chain, node.path)));
    }
    for (NodeIndex n : walk) state[n] = kDone;
  }
}

}  // namespace

void ObjectTree::resolve_parent_types(error::Context& context) {
  const std::vector<NodeIndex> in_path_order = types_in_path_order();
  for (const NodeIndex index : in_path_order) {
    auto& node = this->node(index);
    const std::string_view path = node.path;
    const auto* var = node.vars.find(kParentTypeVar);

    if (is_root_child(path)) {
      if (var && var->value.expression) {
        context.register_error(error::DMError(
            var->value.location, fmt::format("not allowed to change {}/parent_type", path)));
      }
      node.parent_type = kRoot;
      continue;
    }

    std::string parent_path;
    error::Location location = node.location;
    if (auto fixed = fixed_parent(path)) {
      parent_path = std::string(*fixed);
    } else {
      bool named_parent = false;
      if (var) {
        location = var->value.location;
        if (var->value.expression) {
          if (const NodeIndex walked = plain_path_parent(*this, *var->value.expression); walked != kNoNode) {
            node.parent_type = walked;
            continue;
          }
          if (auto named = folded_parent(context, var->value)) {
            parent_path = std::move(*named);
            named_parent = true;
          }
        }
      }
      // Below the top level the default parent is the type one path level
      // up, which exists by construction: no lookup needed.
      if (!named_parent && node.parent != kRoot && node.parent != kNoNode) {
        node.parent_type = node.parent;
        continue;
      }
      if (!named_parent) parent_path = default_parent(path);
    }

    if (path == kRootDefaultType && parent_path.empty()) {
      node.parent_type = kRoot;
      continue;
    }
    // The root has no path of its own here: "" names no parent.
    std::optional<TypeRef> parent = parent_path.empty() ? std::nullopt : type_by_path(parent_path);
    if (parent) {
      node.parent_type = parent->index();
    } else {
      context.register_error(error::DMError(
          location, fmt::format("bad parent type for {}: {}", path, parent_path)));
      node.parent_type = kRoot;
    }
  }
  cut_cycles(context, *this, in_path_order);
}

}  // namespace tarnwick::objtree
