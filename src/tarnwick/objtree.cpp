#include "tarnwick/objtree.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace tarnwick::objtree {

void fatal(std::string_view message) {
  // The renderer's worker threads read the tree too, so this may run on any
  // thread: the first caller writes the message and ends the process without
  // running destructors under the other threads' feet; any later caller
  // waits for that end rather than race it.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::string line(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

// ---------------------------------------------------------------- TypeRef

const TypeNode& TypeRef::node() const { return tree_->node(index_); }

std::string TypeRef::path() const { return tree_->path(index_); }

std::vector<TypeRef> TypeRef::children() const {
  std::vector<TypeRef> out;
  const std::vector<NodeIndex> kids = tree_->sorted_children(index_);
  out.reserve(kids.size());
  for (NodeIndex idx : kids) out.emplace_back(*tree_, idx);
  return out;
}

std::optional<TypeRef> TypeRef::parent_type() const {
  NodeIndex p = node().parent_type;
  if (index_ == kRoot || p == kNoNode) return std::nullopt;
  return tree_->type_at(p);
}

namespace {

// ":" search below `start`: its direct children first, then each child's
// subtree in name order. Iterative, so a deep tree cannot exhaust the stack;
// the explicit stack keeps the visiting order of the recursive definition.
std::optional<NodeIndex> search_descendants(const ObjectTree& tree, NodeIndex start, std::string_view name) {
  std::vector<NodeIndex> pending{start};
  while (!pending.empty()) {
    NodeIndex at = pending.back();
    pending.pop_back();
    if (auto found = tree.child(at, name)) return found;
    const std::vector<NodeIndex> kids = tree.sorted_children(at);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) pending.push_back(*it);
  }
  return std::nullopt;
}

/// A hash of one type name. Names are a few bytes long, so eight bytes are
/// mixed per step and the last few bytes in at most two loads (which may
/// overlap; the length is mixed in first), inline, rather than through the
/// general-purpose string hash.
std::uint64_t name_hash(std::string_view name) {
  constexpr std::uint64_t kMultiplier = 0xFF51AFD7ED558CCDull;
  std::uint64_t h = 0x9E3779B97F4A7C15ull * (name.size() + 1);
  const char* p = name.data();
  std::size_t rest = name.size();
  for (; rest >= 8; rest -= 8, p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    h = (h ^ word) * kMultiplier;
    h ^= h >> 32;
  }
  std::uint64_t tail = 0;
  if (rest >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, p, sizeof first);
    std::memcpy(&last, p + rest - 4, sizeof last);
    tail = first | (static_cast<std::uint64_t>(last) << 32);
  } else if (rest > 0) {
    tail = static_cast<unsigned char>(p[0]) | (static_cast<std::uint64_t>(static_cast<unsigned char>(p[rest / 2])) << 8) |
           (static_cast<std::uint64_t>(static_cast<unsigned char>(p[rest - 1])) << 16);
  }
  h = (h ^ tail) * kMultiplier;
  return h ^ (h >> 29);
}

/// Mixes a parent index into the hash of a child's name.
std::size_t child_hash(NodeIndex parent, std::string_view name) {
  return static_cast<std::size_t>(name_hash(name) ^ (static_cast<std::uint64_t>(parent) * 0x9E3779B97F4A7C15ull));
}


/// The first slot table holds this many slots (a power of two).
constexpr std::size_t kFirstChildSlots = 64;
/// A child slot that holds no type.
constexpr std::uint64_t kEmptySlot = kNoNode;

/// The slot word of the type at `index` whose key hashes to `hash`. Slots
/// are placed and probed from the kept half of the hash alone, so a table
/// grows without reading any type node.
std::uint64_t child_slot(std::size_t hash, NodeIndex index) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(hash)) << 32) | index;
}

void place_slot(std::vector<std::uint64_t>& slots, std::uint64_t word) {
  const std::size_t mask = slots.size() - 1;
  std::size_t slot = static_cast<std::size_t>(word >> 32) & mask;
  while (slots[slot] != kEmptySlot) slot = (slot + 1) & mask;
  slots[slot] = word;
}

}  // namespace

std::optional<TypeRef> TypeRef::navigate(ast::PathOp op, std::string_view name) const {
  const ObjectTree& tree = *tree_;
  switch (op) {
    case ast::PathOp::Slash: {
      if (auto found = tree.child(index_, name)) return tree.type_at(*found);
      return std::nullopt;
    }
    case ast::PathOp::Dot: {
      for (NodeIndex at = index_; at != kNoNode; at = tree.node(at).parent) {
        if (auto found = tree.child(at, name)) return tree.type_at(*found);
        if (at == kRoot) break;
      }
      return std::nullopt;
    }
    case ast::PathOp::Colon:
      if (auto found = search_descendants(tree, index_, name)) return tree.type_at(*found);
      return std::nullopt;
  }
  return std::nullopt;
}

std::string TypeRef::display() const {
  std::string p = path();
  return p.empty() ? std::string("(global)") : p;
}

const VarEntry* TypeRef::lookup_var(std::string_view name) const {
  // parent_type links may form a cycle; no chain is longer than the tree.
  NodeIndex at = index_;
  for (std::size_t steps = 0; at != kNoNode && steps < tree_->size(); ++steps) {
    const TypeNode& n = tree_->node(at);
    if (const VarEntry* e = n.vars.find(name)) return e;
    if (at == kRoot) break;
    at = n.parent_type;
  }
  return nullptr;
}

const constants::Constant& TypeRef::var_constant(std::string_view name) const {
  const VarEntry* e = lookup_var(name);
  if (e && e->value.evaluated()) return *e->value.constant;
  return constants::Constant::null();
}

// ------------------------------------------------------------- ObjectTree

ObjectTree::~ObjectTree() { nodes.clear(); }

ObjectTree ObjectTree::make_default() {
  ObjectTree tree;
  TypeNode root;
  root.location = error::Location::unknown();
  root.location_specificity = 0;
  root.id = 0;
  tree.nodes.push_back(std::move(root));
  tree.next_decl_id = 1;
  return tree;
}

void ObjectTree::out_of_range() { fatal("node index out of range"); }

TypeRef ObjectTree::type_at(NodeIndex index) const {
  if (index >= nodes.size()) fatal("node index out of range");
  return TypeRef(*this, index);
}

namespace {

/// The child of `up` named `name`, found by walking its sibling links;
/// kNoNode when there is none. `passed` counts the children walked past.
[[gnu::always_inline]] inline NodeIndex listed_child(const TypeNodes& nodes, const TypeNode& up,
                                                     std::string_view name, std::size_t& passed) {
  for (NodeIndex at = up.first_child; at != kNoNode; ++passed) {
    const TypeNode& n = nodes[at];
    if (n.is_named(name)) return at;
    at = n.next_sibling;
  }
  return kNoNode;
}

}  // namespace

std::optional<NodeIndex> ObjectTree::child(NodeIndex parent, std::string_view name) const {
  if (parent >= nodes.size()) return std::nullopt;
  const TypeNode& up = nodes[parent];
  if (!up.children_hashed) {
    std::size_t passed = 0;
    const NodeIndex found = listed_child(nodes, up, name, passed);
    if (found == kNoNode) return std::nullopt;
    return found;
  }
  return hashed_child(parent, name, child_hash(parent, name));
}

std::optional<NodeIndex> ObjectTree::hashed_child(NodeIndex parent, std::string_view name, std::size_t hash) const {
  const std::size_t mask = child_slots_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash);
  for (std::size_t slot = tag & mask;; slot = (slot + 1) & mask) {
    const std::uint64_t word = child_slots_[slot];
    if (word == kEmptySlot) return std::nullopt;
    if (static_cast<std::uint32_t>(word >> 32) != tag) continue;
    const auto at = static_cast<NodeIndex>(word);
    const TypeNode& n = nodes[at];
    if (n.parent == parent && n.is_named(name)) return at;
  }
}

void ObjectTree::index_child(NodeIndex index, std::size_t hash) {
  if ((hashed_children_ + 1) * 2 > child_slots_.size()) {
    // Grow to keep the table at most half full, so probes stay short and
    // always reach an empty slot; every child in it is placed again.
    const std::size_t slots = child_slots_.empty() ? kFirstChildSlots : child_slots_.size() * 2;
    std::vector<std::uint64_t> grown(slots, kEmptySlot);
    for (const std::uint64_t word : child_slots_) {
      if (word != kEmptySlot) place_slot(grown, word);
    }
    child_slots_ = std::move(grown);
  }
  place_slot(child_slots_, child_slot(hash, index));
  ++hashed_children_;
}

void ObjectTree::index_children(NodeIndex parent) {
  nodes[parent].children_hashed = true;
  // The table is keyed by each type's last path segment, its whole name
  // unless the name holds a '/' itself.
  for (NodeIndex at = nodes[parent].first_child; at != kNoNode; at = nodes[at].next_sibling) {
    index_child(at, child_hash(parent, nodes[at].name()));
  }
}

std::string ObjectTree::path(NodeIndex index) const {
  std::string out;
  append_path(out, index);
  return out;
}

void ObjectTree::append_path(std::string& out, NodeIndex index) const {
  node(index);  // checks the index
  // The first walk measures the path, the second writes it from its end.
  std::size_t length = 0;
  walk_names_up(index, [&](std::string_view name) { length += 1 + name.size(); });
  const std::size_t start = out.size();
  out.resize(start + length);
  std::size_t end = out.size();
  walk_names_up(index, [&](std::string_view name) {
    end -= name.size();
    if (!name.empty()) std::memcpy(out.data() + end, name.data(), name.size());
    out[--end] = '/';
  });
}

std::size_t ObjectTree::measure_path(NodeIndex index) const {
  std::size_t length = 0;
  walk_names_up(index, [&](std::string_view name) { length += 1 + name.size(); });
  return length;
}

std::size_t ObjectTree::path_slashes(NodeIndex index) const {
  node(index);  // checks the index
  std::size_t slashes = 0;
  walk_names_up(index, [&](std::string_view name) {
    slashes += 1 + static_cast<std::size_t>(std::count(name.begin(), name.end(), '/'));
  });
  return slashes;
}

std::vector<NodeIndex> ObjectTree::sorted_children(NodeIndex parent) const {
  std::vector<NodeIndex> kids;
  for (NodeIndex at = node(parent).first_child; at != kNoNode; at = nodes[at].next_sibling) kids.push_back(at);
  std::sort(kids.begin(), kids.end(),
            [&](NodeIndex a, NodeIndex b) { return nodes[a].name() < nodes[b].name(); });
  return kids;
}

namespace {

/// True when every type's name is one segment whose bytes all sort after
/// '/': then a path's children sort exactly as their names do, and a whole
/// subtree sorts before the next sibling of its top.
bool names_sort_after_separator(const TypeNodes& nodes) {
  for (NodeIndex at = kRoot + 1; at < nodes.size(); ++at) {
    const TypeNode& n = nodes[at];
    if (n.parent >= nodes.size()) return false;
    // A '/' in a name fails the test too: it is not after itself.
    for (const char c : n.segment.view()) {
      if (static_cast<unsigned char>(c) <= static_cast<unsigned char>('/')) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<NodeIndex> ObjectTree::types_in_path_order() const {
  std::vector<NodeIndex> out;
  out.reserve(nodes.size() - 1);
  const auto sort_paths = [&] {
    out.clear();
    std::vector<std::string> paths(nodes.size());
    for (NodeIndex at = kRoot + 1; at < nodes.size(); ++at) {
      out.push_back(at);
      paths[at] = path(at);
    }
    std::sort(out.begin(), out.end(), [&](NodeIndex a, NodeIndex b) { return paths[a] < paths[b]; });
  };
  if (!names_sort_after_separator(nodes)) {
    sort_paths();
    return out;
  }
  // A walk that visits each type before its children, and the children in
  // name order, lists the paths in sorted order without comparing them.
  // Types the walk cannot reach through child links (nodes put in by hand)
  // leave the walk short, and it sorts instead.
  std::vector<NodeIndex> pending;
  std::vector<std::pair<std::string_view, NodeIndex>> kids;
  const auto push_children = [&](NodeIndex parent) {
    kids.clear();
    for (NodeIndex at = nodes[parent].first_child; at != kNoNode; at = nodes[at].next_sibling) {
      kids.emplace_back(nodes[at].name(), at);
    }
    if (!std::is_sorted(kids.begin(), kids.end())) std::sort(kids.begin(), kids.end());
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) pending.push_back(it->second);
  };
  push_children(kRoot);
  while (!pending.empty()) {
    if (out.size() == nodes.size() - 1) break;  // more entries than types: links out of shape
    const NodeIndex at = pending.back();
    pending.pop_back();
    out.push_back(at);
    push_children(at);
  }
  if (!pending.empty() || out.size() != nodes.size() - 1) sort_paths();
  return out;
}

namespace {

/// The type at exactly `path` ("/a/b"), walked one segment at a time: a
/// type's name is one segment, so a path names the chain of children.
std::optional<NodeIndex> find_path(const ObjectTree& tree, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  NodeIndex at = kRoot;
  std::size_t pos = 1;
  for (;;) {
    const std::size_t slash = path.find('/', pos);
    const std::string_view segment = path.substr(pos, slash == std::string_view::npos ? path.size() - pos : slash - pos);
    auto next = tree.child(at, segment);
    if (!next) return std::nullopt;
    at = *next;
    if (slash == std::string_view::npos) return at;
    pos = slash + 1;
  }
}

}  // namespace

std::optional<TypeRef> ObjectTree::type_by_path(std::string_view path) const {
  if (path.empty()) return root();
  if (auto found = find_path(*this, path)) return TypeRef(*this, *found);
  return std::nullopt;
}

TypeRef ObjectTree::expect_type(std::string_view path) const {
  if (auto found = find_path(*this, path)) return TypeRef(*this, *found);
  std::string message = "type not found: ";
  ast::debug_string(message, path);
  fatal(message);
}

NodeIndex ObjectTree::subtype_or_add(error::Location location, NodeIndex parent, std::string_view name,
                                     std::uint32_t location_specificity) {
  TypeNode& up = node(parent);  // checks the index
  // A wide type's children are in the table, and the key's hash serves
  // both the search and the new type's slot; any other type's are counted
  // on the way along its sibling links.
  std::size_t hash = 0;
  std::size_t listed = 0;
  NodeIndex found = kNoNode;
  if (up.children_hashed) {
    hash = child_hash(parent, name);
    if (auto hashed = hashed_child(parent, name, hash)) found = *hashed;
  } else {
    found = listed_child(nodes, up, name, listed);
  }
  if (found != kNoNode) {
    TypeNode& existing = nodes[found];
    if (location_specificity < existing.location_specificity) {
      existing.location_specificity = location_specificity;
      existing.location = location;
    }
    return found;
  }
  auto index = static_cast<NodeIndex>(nodes.size());
  if (index == kNoNode) fatal("too many types");
  const std::size_t length = static_cast<std::size_t>(nodes[parent].path_length) + 1 + name.size();
  TypeNode& fresh = nodes.emplace_back();
  fresh.segment = NameText(name);
  // A parent's saturated length leaves its children's saturated too.
  fresh.path_length = static_cast<std::uint16_t>(std::min<std::size_t>(length, TypeNode::kLongPath));
  fresh.location = location;
  fresh.location_specificity = location_specificity;
  fresh.parent = parent;
  fresh.id = take_decl_id();
  // `up` stays in place: the chunks of types never move.
  if (up.last_child == kNoNode) {
    up.first_child = index;
  } else {
    nodes[up.last_child].next_sibling = index;
  }
  up.last_child = index;
  if (up.children_hashed) {
    // The table is keyed by the type's last path segment, which is `name`
    // unless `name` holds a '/' itself.
    const std::size_t last_slash = name.rfind('/');
    index_child(index, last_slash == std::string_view::npos ? hash : child_hash(parent, name.substr(last_slash + 1)));
  } else if (listed >= kListedChildren) {
    index_children(parent);
  }
  return index;
}

void ObjectTree::insert_var(NodeIndex type, std::string_view name, VarInit&& value,
                            std::optional<VarDecl> declaration) {
  TypeNode& n = node(type);
  // The name's compact form is made once, for the search and the new entry.
  const TypeVars::Probe probe(name);
  if (VarEntry* existing = n.vars.find_probe(probe)) {
    if (declaration) existing->declaration = std::move(declaration);
    existing->value = std::move(value);
    return;
  }
  if (name == kParentTypeVar) n.lists_parent_type = true;
  if (n.vars.empty()) {
    if (!var_pool_) var_pool_ = std::make_unique<VectorPool<TypeVars::Entry>>();
    n.vars.entries().use_pool(var_pool_.get());
  }
  n.vars.emplace_absent(probe, std::move(value), std::move(declaration));
}

RegisteredProc ObjectTree::register_proc(error::Context& context, error::Location location, NodeIndex type,
                                         std::string_view name, std::optional<ast::ProcDeclKind> kind,
                                         std::vector<ast::Parameter> parameters, ProcCode code) {
  TypeNode& n = node(type);
  ProcEntry& entry = n.procs.get_or_insert(name);
  if (kind) {
    if (!entry.declaration) {
      entry.declaration = ProcDecl{*kind, location, take_decl_id()};
    } else {
      error::DMError err(location, fmt::format("duplicate definition of {}/{}", ast::display(*kind), name));
      err.add_note(entry.declaration->location, "previous definition");
      context.register_error(std::move(err));
    }
  }
  ProcBody body{std::move(parameters), {}, std::move(code), location};
  std::size_t previous = entry.bodies.size();
  if (kind && previous > 0) {
    error::DMError hint(entry.bodies.front().location,
                        fmt::format("override of {}/{} precedes definition", path(type), name));
    hint.set_severity(error::Severity::Hint).set_errortype("override_precedes_definition");
    hint.add_note(location, fmt::format("{}/{}/{} is defined here", path(type), ast::display(*kind), name));
    context.register_error(std::move(hint));
    entry.bodies.insert(entry.bodies.begin(), std::move(body));
    return RegisteredProc{previous, entry.bodies.front()};
  }
  entry.bodies.push_back(std::move(body));
  return RegisteredProc{previous, entry.bodies.back()};
}

}  // namespace tarnwick::objtree
