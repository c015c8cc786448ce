#include "tarnwick/objtree.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

std::vector<TypeRef> TypeRef::children() const {
  std::vector<TypeRef> out;
  const auto& kids = node().children;
  out.reserve(kids.size());
  for (const auto& [name, idx] : kids) out.emplace_back(*tree_, idx);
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
    const auto& kids = tree.node(at).children;
    if (auto it = kids.find(name); it != kids.end()) return it->second;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) pending.push_back(it->second);
  }
  return std::nullopt;
}

}  // namespace

std::optional<TypeRef> TypeRef::navigate(ast::PathOp op, std::string_view name) const {
  const ObjectTree& tree = *tree_;
  switch (op) {
    case ast::PathOp::Slash: {
      const auto& kids = node().children;
      if (auto it = kids.find(name); it != kids.end()) return tree.type_at(it->second);
      return std::nullopt;
    }
    case ast::PathOp::Dot: {
      for (NodeIndex at = index_; at != kNoNode; at = tree.node(at).parent) {
        const auto& kids = tree.node(at).children;
        if (auto it = kids.find(name); it != kids.end()) return tree.type_at(it->second);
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
  const std::string& p = path();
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
  if (e && e->value.constant) return *e->value.constant;
  return constants::Constant::null();
}

// ------------------------------------------------------------- ObjectTree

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

TypeNode& ObjectTree::node(NodeIndex index) {
  if (index >= nodes.size()) fatal("node index out of range");
  return nodes[index];
}

const TypeNode& ObjectTree::node(NodeIndex index) const {
  if (index >= nodes.size()) fatal("node index out of range");
  return nodes[index];
}

TypeRef ObjectTree::type_at(NodeIndex index) const {
  if (index >= nodes.size()) fatal("node index out of range");
  return TypeRef(*this, index);
}

std::optional<TypeRef> ObjectTree::type_by_path(std::string_view path) const {
  if (path.empty()) return root();
  if (auto it = types_by_path.find(path); it != types_by_path.end()) return TypeRef(*this, it->second);
  return std::nullopt;
}

TypeRef ObjectTree::expect_type(std::string_view path) const {
  if (auto it = types_by_path.find(path); it != types_by_path.end()) return TypeRef(*this, it->second);
  std::string message = "type not found: ";
  ast::debug_string(message, path);
  fatal(message);
}

NodeIndex ObjectTree::subtype_or_add(error::Location location, NodeIndex parent, std::string_view name,
                                     std::uint32_t location_specificity) {
  {
    TypeNode& p = node(parent);
    if (auto it = p.children.find(name); it != p.children.end()) {
      TypeNode& child = nodes[it->second];
      if (location_specificity < child.location_specificity) {
        child.location_specificity = location_specificity;
        child.location = location;
      }
      return it->second;
    }
  }
  auto index = static_cast<NodeIndex>(nodes.size());
  TypeNode child;
  child.name = std::string(name);
  child.path = nodes[parent].path + "/" + child.name;
  child.location = location;
  child.location_specificity = location_specificity;
  child.parent = parent;
  child.id = take_decl_id();
  types_by_path.emplace(child.path, index);
  nodes[parent].children.emplace(child.name, index);
  nodes.push_back(std::move(child));
  return index;
}

void ObjectTree::insert_var(NodeIndex type, std::string_view name, VarInit value,
                            std::optional<VarDecl> declaration) {
  TypeNode& n = node(type);
  if (VarEntry* existing = n.vars.find(name)) {
    if (declaration) existing->declaration = std::move(declaration);
    existing->value = std::move(value);
    return;
  }
  n.vars.insert_or_assign(std::string(name), VarEntry{std::move(value), std::move(declaration)});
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
                        fmt::format("override of {}/{} precedes definition", n.path, name));
    hint.set_severity(error::Severity::Hint).set_errortype("override_precedes_definition");
    hint.add_note(location, fmt::format("{}/{}/{} is defined here", n.path, ast::display(*kind), name));
    context.register_error(std::move(hint));
    entry.bodies.insert(entry.bodies.begin(), std::move(body));
    return RegisteredProc{previous, entry.bodies.front()};
  }
  entry.bodies.push_back(std::move(body));
  return RegisteredProc{previous, entry.bodies.back()};
}

}  // namespace tarnwick::objtree
