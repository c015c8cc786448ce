// Parent-type resolution: every type's inherited type is settled once the
// whole environment is parsed, from a few fixed rules, the type's own
// `parent_type` var and its path. Links that would form a cycle are cut, so
// that every walk up the chain ends at the root.

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

/// The prefab of an initialiser that is a plain type path (a lone prefab
/// without overrides, operators or steps, with at least one segment); null
/// for any other.
const ast::Prefab* plain_prefab(const ast::Expression& expression) {
  const auto* base = expression.get<ast::Expression::Base>();
  if (base == nullptr || !base->unary().empty() || !base->follow().empty()) return nullptr;
  const auto* term = base->term.elem.get<ast::Term::Prefab>();
  if (term == nullptr) return nullptr;
  const ast::Prefab& prefab = term->prefab;
  if (!prefab.vars.empty() || prefab.path.empty()) return nullptr;
  return &prefab;
}

/// The type at an absolute path of '/' steps, walked segment by segment as
/// a lookup of the joined path would; kNoNode when it names none.
NodeIndex walk_plain_path(const ObjectTree& tree, const ast::TypePath& path) {
  NodeIndex at = kRoot;
  for (const auto& [op, segment] : path) {
    if (op != ast::PathOp::Slash || segment.find('/') != std::string::npos) return kNoNode;
    const auto next = tree.child(at, segment);
    if (!next) return kNoNode;
    at = *next;
  }
  return at;
}

/// The type a `parent_type` initialiser written as a plain absolute type path
/// (no overrides, no operators) names, walked segment by segment as a lookup
/// of the joined path would; kNoNode for any other initialiser or a path that
/// names no type, which then goes through the folder.
NodeIndex plain_path_parent(const ObjectTree& tree, const ast::Expression& expression) {
  const ast::Prefab* prefab = plain_prefab(expression);
  return prefab == nullptr ? kNoNode : walk_plain_path(tree, prefab->path);
}

/// `plain_path_parent` for the types settled one after another, which
/// mostly name the same parent as the type before (the subtypes written in
/// one file): a path equal to the last one walked gives the last answer
/// without a lookup. No type is added while parent types are settled, so an
/// answer holds for the whole pass.
class PlainPathMemo {
 public:
  NodeIndex parent(const ObjectTree& tree, const ast::Expression& expression) {
    const ast::Prefab* prefab = plain_prefab(expression);
    if (prefab == nullptr) return kNoNode;
    if (walked_ && prefab->path == last_path_) return last_parent_;
    last_parent_ = walk_plain_path(tree, prefab->path);
    last_path_ = prefab->path;
    walked_ = true;
    return last_parent_;
  }

 private:
  ast::TypePath last_path_;
  NodeIndex last_parent_ = kNoNode;
  bool walked_ = false;
};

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

/// Follows the `parent_type` links from `start(0)` to `start(count - 1)` in
/// turn, visiting every type once over all the walks. When a walk leads back
/// into itself, `on_cycle` gets the types of that walk in order and the type
/// where it closed; returning false stops all walking.
template <class Start, class OnCycle>
void walk_parent_chains(const ObjectTree& tree, std::size_t count, Start&& start, OnCycle&& on_cycle) {
  enum : std::uint8_t { kUnvisited, kOnWalk, kDone };
  std::vector<std::uint8_t> state(tree.size(), kUnvisited);
  state[kRoot] = kDone;
  std::vector<NodeIndex> walk;
  for (std::size_t i = 0; i < count; ++i) {
    walk.clear();
    NodeIndex at = start(i);
    while (at != kNoNode && state[at] == kUnvisited) {
      state[at] = kOnWalk;
      walk.push_back(at);
      at = tree.node(at).parent_type;
    }
    if (at != kNoNode && state[at] == kOnWalk && !on_cycle(walk, at)) return;
    for (const NodeIndex n : walk) state[n] = kDone;
  }
}

/// Walks every chain once; a link that leads back into the walk that reached
/// it closes a cycle and is redirected to the root with a diagnostic.
void cut_cycles(error::Context& context, ObjectTree& tree, const std::vector<NodeIndex>& in_path_order) {
  const auto start = [&](std::size_t i) { return in_path_order[i]; };
  walk_parent_chains(tree, in_path_order.size(), start, [&](const std::vector<NodeIndex>& walk, NodeIndex at) {
    const NodeIndex closing = walk.back();
    std::string chain;
    bool in_cycle = false;
    for (NodeIndex n : walk) {
      if (n == at) in_cycle = true;
      if (in_cycle) {
        tree.append_path(chain, n);
        chain += " -> ";
      }
    }
    tree.append_path(chain, at);
    auto& node = tree.node(closing);
    node.parent_type = kRoot;
    context.register_error(error::DMError(
        report_location(node), fmt::format("cyclic parent type: {}; {} now inherits from the root",
                                           chain, tree.path(closing))));
    return true;
  });
}

/// True when some chain of `parent_type` links runs into a cycle. Which link
/// `cut_cycles` cuts depends on the order it walks in, but whether there is a
/// cycle does not, so this walks in index order, reading the nodes as they
/// lie in memory.
bool has_cycle(const ObjectTree& tree) {
  bool found = false;
  // Every type but the root, in index order.
  const auto start = [](std::size_t i) { return static_cast<NodeIndex>(kRoot + 1 + i); };
  walk_parent_chains(tree, tree.size() == 0 ? 0 : tree.size() - 1, start, [&](const std::vector<NodeIndex>&, NodeIndex) {
    found = true;
    return false;
  });
  return found;
}

/// The `parent_type` initialiser that the type at `node` lists, as written;
/// null when it lists none or its value is not kept as a tree.
const ast::Expression* listed_parent_type(const TypeNode& node) {
  if (!node.lists_parent_type) return nullptr;
  const auto* var = node.vars.find(kParentTypeVar);
  return var && var->value.expression ? &*var->value.expression : nullptr;
}

/// The prefab of a `parent_type` initialiser that is a lone prefab; null
/// otherwise. Only the expression itself is read, not the prefab.
const ast::Prefab* lone_prefab(const ast::Expression& expression) {
  const auto* base = expression.get<ast::Expression::Base>();
  if (base == nullptr) return nullptr;
  const auto* term = base->term.elem.get<ast::Term::Prefab>();
  return term == nullptr ? nullptr : &static_cast<const ast::Prefab&>(term->prefab);
}

/// Sets `node.parent_type` when that needs no diagnostic and no lookup by
/// path; false (nothing set) otherwise. `written` is the type's
/// `listed_parent_type`.
bool settle_parent_type_quietly(const ObjectTree& tree, NodeIndex index, TypeNode& node,
                                const ast::Expression* written, PlainPathMemo& memo) {
  // The types with rules of their own sit directly under the root; only
  // there is the path worth building.
  if (node.parent == kRoot || node.parent >= tree.size()) {
    const std::string path = tree.path(index);
    if (is_root_child(path) || fixed_parent(path)) return false;
  }
  if (written) {
    const NodeIndex walked = memo.parent(tree, *written);
    if (walked == kNoNode) return false;
    node.parent_type = walked;
    return true;
  }
  // Below the top level the default parent is the type one path level up,
  // which exists by construction: no lookup needed.
  if (node.parent == kRoot || node.parent == kNoNode) return false;
  node.parent_type = node.parent;
  return true;
}

/// Sets `node.parent_type`, reporting what is wrong with it.
void settle_parent_type(error::Context& context, const ObjectTree& tree, NodeIndex index, TypeNode& node) {
  const std::string path = tree.path(index);
  const auto* var = node.vars.find(kParentTypeVar);

  if (is_root_child(path)) {
    if (var && var->value.expression) {
      context.register_error(error::DMError(
          var->value.location, fmt::format("not allowed to change {}/parent_type", path)));
    }
    node.parent_type = kRoot;
    return;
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
        if (const NodeIndex walked = plain_path_parent(tree, *var->value.expression); walked != kNoNode) {
          node.parent_type = walked;
          return;
        }
        if (auto named = folded_parent(context, var->value)) {
          parent_path = std::move(*named);
          named_parent = true;
        }
      }
    }
    if (!named_parent && node.parent != kRoot && node.parent != kNoNode) {
      node.parent_type = node.parent;
      return;
    }
    if (!named_parent) parent_path = default_parent(path);
  }

  if (path == kRootDefaultType && parent_path.empty()) {
    node.parent_type = kRoot;
    return;
  }
  // The root has no path of its own here: "" names no parent.
  std::optional<TypeRef> parent = parent_path.empty() ? std::nullopt : tree.type_by_path(parent_path);
  if (parent) {
    node.parent_type = parent->index();
  } else {
    context.register_error(error::DMError(
        location, fmt::format("bad parent type for {}: {}", path, parent_path)));
    node.parent_type = kRoot;
  }
}

}  // namespace

void ObjectTree::resolve_parent_types(error::Context& context) {
  // Types are settled one by one, each from its own path, vars and the
  // child links alone, so the order matters only for the diagnostics, which
  // come in path order. Most types need no lookup and report nothing: they
  // are settled in index order, which reads the nodes as they lie in
  // memory, and only the rest are sorted by path.
  std::vector<NodeIndex> reported;
  // The types that list `parent_type` are settled after the others, from a
  // list of their own: each reads its vars, the value's syntax tree, its
  // prefab and the prefab's path, one after the other and rarely in cache,
  // so each is asked for a few types ahead along the list. The order in
  // which types are settled changes nothing but the order of `reported`,
  // which is sorted below.
  std::vector<NodeIndex> listing;
  PlainPathMemo memo;
  for (NodeIndex index = kRoot + 1; index < size(); ++index) {
    TypeNode& node = nodes[index];
    if (node.lists_parent_type) {
      listing.push_back(index);
    } else if (!settle_parent_type_quietly(*this, index, node, nullptr, memo)) {
      reported.push_back(index);
    }
  }
  // `written[j % kAhead]` holds the value of `listing[j]` from when it is
  // found (kAhead / 2 types ahead) until that type is settled.
  constexpr std::size_t kAhead = 8;
  std::array<const ast::Expression*, kAhead> written{};
  for (std::size_t j = 0; j < kAhead / 2 && j < listing.size(); ++j) {
    written[j] = listed_parent_type(nodes[listing[j]]);
  }
  for (std::size_t i = 0; i < listing.size(); ++i) {
    if (i + kAhead < listing.size()) {
      const auto& vars = nodes[listing[i + kAhead]].vars;
      if (!vars.empty()) __builtin_prefetch(&vars.at_index(0));
    }
    if (i + kAhead / 2 < listing.size()) {
      const ast::Expression* value = listed_parent_type(nodes[listing[i + kAhead / 2]]);
      written[(i + kAhead / 2) % kAhead] = value;
      if (value) __builtin_prefetch(value);
    }
    if (const ast::Expression* value = written[(i + kAhead / 4) % kAhead]; value && i + kAhead / 4 < listing.size()) {
      if (const ast::Prefab* prefab = lone_prefab(*value)) __builtin_prefetch(prefab);
    }
    if (const ast::Expression* value = written[(i + 1) % kAhead]; value && i + 1 < listing.size()) {
      if (const ast::Prefab* prefab = lone_prefab(*value); prefab && !prefab->path.empty()) {
        __builtin_prefetch(prefab->path.data());
      }
    }
    const NodeIndex index = listing[i];
    if (!settle_parent_type_quietly(*this, index, nodes[index], written[i % kAhead], memo)) reported.push_back(index);
  }
  listing = {};
  // By path, then by index.
  std::vector<std::pair<std::string, NodeIndex>> by_path;
  by_path.reserve(reported.size());
  for (const NodeIndex index : reported) by_path.emplace_back(path(index), index);
  std::sort(by_path.begin(), by_path.end());
  for (std::size_t i = 0; i < by_path.size(); ++i) reported[i] = by_path[i].second;
  if (std::adjacent_find(by_path.begin(), by_path.end(), [](const auto& a, const auto& b) {
        return a.first == b.first;
      }) != by_path.end()) {
    // Two types with one path (only a tree built by hand has them): take
    // them in the order of the full path-order listing.
    std::vector<std::uint8_t> listed(size(), 0);
    for (const NodeIndex index : reported) listed[index] = 1;
    reported.clear();
    for (const NodeIndex index : types_in_path_order()) {
      if (listed[index]) reported.push_back(index);
    }
  }
  by_path = {};
  for (const NodeIndex index : reported) settle_parent_type(context, *this, index, nodes[index]);
  if (has_cycle(*this)) cut_cycles(context, *this, types_in_path_order());
}

}  // namespace tarnwick::objtree
