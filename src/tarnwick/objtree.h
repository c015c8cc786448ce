// The object tree: every DM type with its vars and procs, the tree of types
// by path and the inherited-type links. Types live in one vector and refer to
// each other by 32-bit index, so navigation is index lookups and a finished
// tree can be shared read-only between threads without locks. For memory, a
// type keeps only its name (its path is built from the names up its chain of
// parents when asked for), its children are sibling links, searched in
// place while a type has few of them; only the children of wide types go
// into one table that finds a child by parent and name (each slot keeps
// the low half of the key's hash beside the index, so probes and regrowth
// read no type node and stay inside the table), and a var's initialiser,
// folded value and declaration sit behind pointers, so the vectors of vars
// stay narrow.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick/ast.h"
#include "tarnwick/chunked_vector.h"
#include "tarnwick/constants.h"
#include "tarnwick/docs.h"
#include "tarnwick/error.h"
#include "tarnwick/heap_optional.h"
#include "tarnwick/ordered_map.h"
#include "tarnwick/pooled_vector.h"

namespace tarnwick::objtree {

using NodeIndex = std::uint32_t;
/// Stands for "no type" wherever an optional index is stored.
inline constexpr NodeIndex kNoNode = std::numeric_limits<NodeIndex>::max();
/// The root type (the global scope).
inline constexpr NodeIndex kRoot = 0;

using DeclId = std::uint32_t;

/// The var whose value names a type's parent type.
inline constexpr std::string_view kParentTypeVar = "parent_type";

using tarnwick::HeapOptional;

/// The value of a var as one type holds it.
///
/// A tree that keeps only values (`ObjectTree::keep_initialisers` clear)
/// drops an initialiser's syntax tree once its value is known. An initialiser
/// that names nothing (no var, no relative path, no macro) has the same value
/// in every scope, so it is folded as it is parsed (`fold_when_parsed`); the
/// var still counts as not evaluated until evaluation reaches it and makes the
/// same checks as for any initialiser: until then `constant` holds the value
/// but `evaluated()` is false. Any other tree goes once its var is evaluated.
struct VarInit {
  HeapOptional<ast::Expression> expression;     // the initialiser as parsed
  HeapOptional<constants::Constant> constant;   // the folded value, once evaluated
  docs::DocCollection docs;
  error::Location location;                       // where the value is written
  bool being_evaluated : 1 = false;               // set only while it is folded
  bool expression_dropped : 1 = false;            // the initialiser's tree went once folded
  bool awaiting_evaluation : 1 = false;           // folded as parsed; `constant` not yet evaluated
  // Kept by `evaluate_all` for its own use while it runs: the run that
  // settled the entry, the type whose entry holds the declaration governing
  // this one (kNoNode: none) and that entry's position in the type's vars
  // (0xFFFF: look it up), so each chain of overrides is walked once. All
  // three sit in what would be padding.
  std::uint8_t governing_state = 0;
  std::uint16_t governing_slot = 0;
  NodeIndex governing_type = kNoNode;

  /// Whether the var has an initialiser, kept as a tree or already folded.
  bool has_initialiser() const { return expression.has_value() || expression_dropped; }
  /// Whether `constant` holds the evaluated value.
  bool evaluated() const { return constant.has_value() && !awaiting_evaluation; }
  /// Replaces the initialiser with `value`, as parsed.
  void set_expression(std::optional<ast::Expression>&& value) {
    expression = std::move(value);
    if (expression_dropped) constant.reset();
    expression_dropped = false;
    awaiting_evaluation = false;
  }
};

/// The declaration of a var ("var/..." on the declaring type). Most
/// declarations name no type, so the type path sits behind one pointer,
/// null when there is none: a declaration is a 24-byte block instead of 48.
struct VarDecl {
  HeapOptional<ast::TreePath> declared_path;  // never holds an empty path
  error::Location location;
  DeclId id = 0;
  ast::VarTypeFlags flags;

  VarDecl() = default;
  VarDecl(ast::VarType&& var_type, error::Location at, DeclId decl_id)
      : location(at), id(decl_id), flags(var_type.flags) {
    set_type_path(std::move(var_type.type_path));
  }

  /// The declared type path; null when the declaration names no type.
  const ast::TreePath* type_path() const { return declared_path ? &*declared_path : nullptr; }
  void set_type_path(ast::TreePath&& path) {
    if (path.empty()) {
      declared_path.reset();
    } else {
      declared_path = std::move(path);
    }
  }
  /// The flags and type path as the parser read them.
  ast::VarType var_type() const { return ast::VarType{flags, declared_path ? *declared_path : ast::TreePath{}}; }
};
static_assert(sizeof(void*) != 8 || sizeof(VarDecl) == 24, "a declaration keeps its type path behind a pointer");

struct VarEntry {
  VarInit value;
  HeapOptional<VarDecl> declaration;  // none on an override, the common case

  VarEntry() = default;
  VarEntry(VarInit&& init, std::optional<VarDecl>&& decl) : value(std::move(init)), declaration(std::move(decl)) {}
};
static_assert(sizeof(void*) != 8 || sizeof(VarEntry) == 48, "a var entry stays six words wide");
static_assert(sizeof(void*) != 8 || sizeof(std::pair<NameText, VarEntry>) == 64, "a named var entry fills one line");

/// The code of one proc body.
struct ProcCode {
  /// A parsed statement list.
  struct Code {
    std::shared_ptr<const ast::Block> block;
  };
  /// The diagnostic that ended the parse of the body.
  struct Invalid {
    error::DMError error;
  };
  /// A proc of the platform, registered without code.
  struct Builtin {};
  /// The body was skipped as a balanced group of tokens.
  struct Disabled {};

  std::variant<Code, Invalid, Builtin, Disabled> state = Disabled{};

  /// The code of a platform proc.
  static ProcCode builtin() { return ProcCode{Builtin{}}; }
  /// The code of a body that was not parsed.
  static ProcCode disabled() { return ProcCode{Disabled{}}; }
};

struct ProcBody {
  std::vector<ast::Parameter> parameters;
  docs::DocCollection docs;
  ProcCode code;
  error::Location location;
};

struct ProcDecl {
  ast::ProcDeclKind kind;
  error::Location location;
  DeclId id = 0;
};

struct ProcEntry {
  std::vector<ProcBody> bodies;  // source order; a late declaration goes first
  std::optional<ProcDecl> declaration;
};

/// The procs of one type, in the order they were first defined. Most types
/// define none, so the table sits behind one pointer that stays null until
/// the first proc: a type pays 8 bytes for it instead of 32.
class ProcTable {
 public:
  using Map = OrderedMap<ProcEntry>;

  std::size_t size() const { return map_ ? map_->size() : 0; }
  bool empty() const { return size() == 0; }
  ProcEntry* find(std::string_view name) { return map_ ? map_->find(name) : nullptr; }
  const ProcEntry* find(std::string_view name) const { return map_ ? map_->find(name) : nullptr; }
  bool contains(std::string_view name) const { return map_ && map_->contains(name); }
  /// The entry of `name`, made empty at the end when absent.
  ProcEntry& get_or_insert(std::string_view name) {
    if (!map_) map_ = Map();
    return map_->get_or_insert(name);
  }
  // A null table iterates as an empty one: value-initialised iterators
  // compare equal.
  Map::iterator begin() { return map_ ? map_->begin() : Map::iterator(); }
  Map::iterator end() { return map_ ? map_->end() : Map::iterator(); }
  Map::const_iterator begin() const { return map_ ? map_->begin() : Map::const_iterator(); }
  Map::const_iterator end() const { return map_ ? map_->end() : Map::const_iterator(); }

 private:
  HeapOptional<Map> map_;
};

/// The entries of one type's vars. A type's vars are nearly always written
/// one after another, so the tree's types draw them from one pool
/// (`ObjectTree::insert_var`): the table being filled grows in place, with
/// no heap block per type, no move of its entries as it grows and no spare
/// room (537k entries of the full benchmark took 441k regrowths in vectors).
using TypeVarEntries = PooledVector<std::pair<NameText, VarEntry>>;
/// The vars of one type, in the order they were first written.
using TypeVars = OrderedMap<VarEntry, NameText, TypeVarEntries>;

/// One DM type.
struct TypeNode {
  // The name the type was added under below `parent` ("" for the root); its
  // path is the parent's path, '/' and this. A type keeps no path of its own:
  // `ObjectTree::path` builds it, and a compact name is 16 bytes where a path
  // was a 32-byte string and a heap block.
  NameText segment;
  error::Location location;
  std::uint32_t location_specificity = 0;  // smallest seen wins `location`
  // Whether `vars` lists `parent_type`, so that settling parent types reads
  // the vars of only the types that name one (kept in what was padding).
  bool lists_parent_type : 1 = false;
  // Whether the children are in the tree's child table: set once the type
  // has more than `ObjectTree::kListedChildren`; until then a lookup walks
  // the sibling links.
  bool children_hashed : 1 = false;
  // The length of the path, up to kLongPath (a longer one is measured when
  // asked for), so that the parser's check of path lengths walks no chain.
  std::uint16_t path_length = 0;
  static constexpr std::uint16_t kLongPath = 0xFFFF;
  // Keyed by compact names: with its name a var entry is 64 bytes, and
  // lookups compare names held in place word by word.
  TypeVars vars;
  ProcTable procs;
  docs::DocCollection docs;
  // The children in the order they were added, as a list of sibling links:
  // three indices per type instead of a vector and its heap block.
  NodeIndex first_child = kNoNode;
  NodeIndex last_child = kNoNode;
  NodeIndex next_sibling = kNoNode;
  NodeIndex parent = kNoNode;       // one level up in the path
  NodeIndex parent_type = kNoNode;  // the type inherited from, once resolved
  DeclId id = 0;

  /// The last path segment; "" for the root.
  std::string_view name() const {
    const std::string_view text = segment.view();
    return text.substr(text.rfind('/') + 1);
  }
  /// `name() == name`, tested in place: the segment ends in `name`, whole or
  /// after a '/', and `name` holds no '/'. Names are short, so the bytes are
  /// compared in a loop rather than through library calls.
  [[gnu::always_inline]] bool is_named(std::string_view name) const {
    const std::string_view text = segment.view();
    if (text.size() < name.size()) return false;
    const std::size_t start = text.size() - name.size();
    if (start != 0 && text[start - 1] != '/') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (text[start + i] != name[i] || name[i] == '/') return false;
    }
    return true;
  }
};

static_assert(sizeof(void*) != 8 || sizeof(TypeNode) == 104, "a type node keeps its name, not its path");

class ObjectTree;

/// A read-only handle on one type of a tree.
class TypeRef {
 public:
  TypeRef(const ObjectTree& tree, NodeIndex index) : tree_(&tree), index_(index) {}

  /// The type's index in its tree.
  NodeIndex index() const { return index_; }
  /// The tree the type belongs to.
  const ObjectTree& tree() const { return *tree_; }
  /// The type's node.
  const TypeNode& node() const;
  /// The type's full path ("" for the root).
  std::string path() const;
  /// True for the root type (the global scope).
  bool is_root() const { return index_ == kRoot; }

  /// The direct subtypes in ascending bytewise order of their names.
  std::vector<TypeRef> children() const;
  /// The type inherited from; none for the root and before resolution.
  std::optional<TypeRef> parent_type() const;
  /// One step of a relative type path.
  std::optional<TypeRef> navigate(ast::PathOp op, std::string_view name) const;
  /// The path, or "(global)" for the root.
  std::string display() const;

  /// The var entry of the first type on the `parent_type` chain that lists it.
  const VarEntry* lookup_var(std::string_view name) const;
  /// The cached constant of `lookup_var`'s entry; the shared null otherwise.
  const constants::Constant& var_constant(std::string_view name) const;

  friend bool operator==(const TypeRef& a, const TypeRef& b) { return a.tree_ == b.tree_ && a.index_ == b.index_; }

 private:
  const ObjectTree* tree_;
  NodeIndex index_;
};

/// Result of `register_proc`: bodies the proc had before, and the new body.
struct RegisteredProc {
  std::size_t previous_count;
  ProcBody& body;
};

/// The types of a tree by index. Stored in chunks, so that the table never
/// copies its types as it grows and keeps at most one chunk spare.
using TypeNodes = ChunkedVector<TypeNode>;

class ObjectTree {
 public:
  ObjectTree() = default;
  ObjectTree(ObjectTree&&) noexcept = default;
  /// Member by member: the types go before the pool their vars lie in.
  ObjectTree& operator=(ObjectTree&&) noexcept = default;
  ~ObjectTree();

  TypeNodes nodes;
  /// Whether var initialisers stay as syntax trees once folded. A loader that
  /// reads only folded values clears it, and each tree goes as soon as its
  /// value is known (see `VarInit`).
  bool keep_initialisers = true;
  DeclId next_decl_id = 1;
  /// The number of the latest var evaluation on the tree, counted since the
  /// marks it leaves in the var entries were last cleared (var_eval.cpp).
  std::uint8_t evaluation_runs = 0;

  /// A tree holding only the root type.
  static ObjectTree make_default();

  /// The child `name` of `parent`, created when missing; a smaller
  /// specificity takes over the child's location.
  NodeIndex subtype_or_add(error::Location location, NodeIndex parent, std::string_view name,
                           std::uint32_t location_specificity);
  /// Stores a var on a type; an existing name keeps its place.
  void insert_var(NodeIndex type, std::string_view name, VarInit&& value, std::optional<VarDecl> declaration);
  /// Adds one body for a proc; duplicates and late declarations are reported.
  RegisteredProc register_proc(error::Context& context, error::Location location, NodeIndex type,
                               std::string_view name, std::optional<ast::ProcDeclKind> kind,
                               std::vector<ast::Parameter> parameters, ProcCode code);

  /// Sets every type's `parent_type` (parent_types.cpp).
  void resolve_parent_types(error::Context& context);

  /// The next `DeclId`, advancing the counter.
  DeclId take_decl_id() { return next_decl_id++; }

  /// The root type.
  TypeRef root() const { return TypeRef(*this, kRoot); }
  /// The type at `index`; an index out of range is fatal.
  TypeRef type_at(NodeIndex index) const;
  /// "" gives the root; any other path is looked up exactly.
  std::optional<TypeRef> type_by_path(std::string_view path) const;
  /// A type the caller requires; a missing one is fatal.
  TypeRef expect_type(std::string_view path) const;
  /// The child `name` of `parent`, if there is one.
  std::optional<NodeIndex> child(NodeIndex parent, std::string_view name) const;
  /// Up to this many children a type's children are found by walking its
  /// sibling links: most types have a few, made close together in memory,
  /// and walking them touches no table. A type with more has them all in
  /// the child table.
  static constexpr std::size_t kListedChildren = 8;
  /// The children of `parent` in ascending bytewise order of their names.
  std::vector<NodeIndex> sorted_children(NodeIndex parent) const;
  /// Every type but the root, in ascending bytewise order of their paths.
  std::vector<NodeIndex> types_in_path_order() const;

  /// Checked access to a node; an index out of range is fatal. Inline: every
  /// step of parsing and folding goes through it.
  TypeNode& node(NodeIndex index) {
    if (index >= nodes.size()) [[unlikely]] out_of_range();
    return nodes[index];
  }
  const TypeNode& node(NodeIndex index) const {
    if (index >= nodes.size()) [[unlikely]] out_of_range();
    return nodes[index];
  }
  /// The number of types, the root included.
  std::size_t size() const { return nodes.size(); }

  /// The path of the type at `index` ("/a/b"; "" for the root), built from
  /// the names up its chain of parents.
  std::string path(NodeIndex index) const;
  /// The length of `path(index)`, built or not. Inline: every declaration
  /// checks its path's length, and the kept length nearly always answers.
  std::size_t path_size(NodeIndex index) const {
    const std::uint16_t kept = node(index).path_length;
    return kept != TypeNode::kLongPath ? kept : measure_path(index);
  }
  /// Appends the path of the type at `index` to `out`.
  void append_path(std::string& out, NodeIndex index) const;
  /// The number of '/' in the path of the type at `index`: its depth below
  /// the root, unless some name on the way holds a '/' itself.
  std::size_t path_slashes(NodeIndex index) const;

 private:
  /// Ends the process: a node index was out of range.
  [[noreturn]] static void out_of_range();
  /// The length of the path of the type at `index`, walked up its parents.
  std::size_t measure_path(NodeIndex index) const;
  /// Calls `visit` with the name of the type at `index` and of each type up
  /// its chain of parents, the root's excluded; returns how many it visited.
  /// A parent is always made before its children, so the walk ends; it is
  /// bounded by the number of types all the same.
  template <class Visit>
  std::size_t walk_names_up(NodeIndex index, Visit visit) const {
    const std::size_t limit = nodes.size();
    std::size_t steps = 0;
    for (NodeIndex at = index; at != kRoot && at < limit && steps < limit; at = nodes[at].parent, ++steps) {
      visit(nodes[at].segment.view());
    }
    return steps;
  }
  /// `child` of a parent whose children are in the table, for the key
  /// whose hash is `hash`.
  std::optional<NodeIndex> hashed_child(NodeIndex parent, std::string_view name, std::size_t hash) const;
  /// Adds `index`, whose key hashes to `hash`, to `child_slots_`, growing
  /// the table when it is half full.
  void index_child(NodeIndex index, std::size_t hash);
  /// Puts every child of `parent` into the table, in sibling order.
  void index_children(NodeIndex parent);

  // Open-addressing table hashed by (parent, name) of the children of the
  // types marked `children_hashed`: a slot is a node index in its low half
  // and the low 32 bits of the key's hash in its high half, one word per
  // entry instead of a map node and a copy of every name.
  std::vector<std::uint64_t> child_slots_;
  // The number of children in `child_slots_`.
  std::size_t hashed_children_ = 0;
  // Where the types' var tables take their entries from, made with the
  // first var; declared after `nodes`, and the destructor empties `nodes`
  // first, so no type outlives it.
  std::unique_ptr<VectorPool<TypeVars::Entry>> var_pool_;
};

/// Writes `message` on standard error and ends the process with a failure.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tarnwick::objtree
