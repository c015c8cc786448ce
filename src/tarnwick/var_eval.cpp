// Evaluation of var initialisers: every var that may be read later is folded
// once and its constant cached on the tree. A var named inside an initialiser
// is looked up along the parent-type chain and folded on demand, in the scope
// of the type that lists it. Before folding, every var entry is told which
// type holds its governing declaration, and where in that type's vars, so a
// deep chain of overrides is walked once rather than once for every type
// below it. A lone number or text is cached without a folder. In a tree that
// keeps only values, an initialiser that names nothing is folded as soon as it
// is stored, and every other one is dropped once its var is folded.

#include <array>
#include <memory>
#include <span>
#include <vector>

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
  const objtree::TypeVars::Probe probe(name);
  NodeIndex at = type;
  for (std::size_t steps = 0; at != kNoNode && steps < tree.size(); ++steps) {
    const auto& node = tree.node(at);
    if (const auto* entry = node.vars.find_probe(probe); entry && entry->declaration) {
      return &*entry->declaration;
    }
    if (at == kRoot) break;
    at = node.parent_type;
  }
  return nullptr;
}

/// `VarInit::governing_slot` of a declaration too far down its type's vars.
constexpr std::uint16_t kNoSlot = 0xFFFF;

using Probe = objtree::TypeVars::Probe;

/// Where a walk up the parent types found a name listed.
struct Listing {
  NodeIndex type = kNoNode;   // kNoNode: no type on the way lists it
  std::size_t position = 0;  // of the name's entry in the vars of `type`
};

}  // namespace

/// What one `evaluate_all` run shares between its folds. A run adds no type
/// and no var and changes no parent type, so a walk up the parent types that
/// passed a type on its way to the one listing a name would, started from
/// that type, end at the same one: the walks remember that for the types
/// they passed, and later walks that reach one of them stop there. The
/// chains of a deep tree share their upper parts, and a name asked for from
/// many types below the one that lists it (a const of a file's base type
/// named in every type under it, a var that nested blocks override) would
/// otherwise have the vars of every type in between scanned again for each.
/// Only names held in place are remembered, in a table where each slot keeps
/// the last walk that hashed to it.
struct EvaluationRun {
  struct Slot {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    NodeIndex from = kNoNode;  // never a type, so an unused slot matches nothing
    Listing found;
  };
  static constexpr unsigned kSlotBits = 9;
  std::vector<Slot> slots = std::vector<Slot>(std::size_t{1} << kSlotBits);

  static std::size_t slot_of(NodeIndex from, const Probe& probe) {
    const std::uint64_t mixed = (probe.word(0) ^ (probe.word(1) * 0x9E3779B97F4A7C15u) ^ from) * 0xD6E8FEB86659FD93u;
    return static_cast<std::size_t>(mixed >> (64 - kSlotBits));
  }
  /// The walk remembered from `from` for the name of `probe` (held in place).
  const Listing* find(NodeIndex from, const Probe& probe) const {
    const Slot& slot = slots[slot_of(from, probe)];
    if (slot.from != from || slot.lo != probe.word(0) || slot.hi != probe.word(1)) return nullptr;
    return &slot.found;
  }
  void remember(NodeIndex from, const Probe& probe, const Listing& found) {
    slots[slot_of(from, probe)] = Slot{probe.word(0), probe.word(1), from, found};
  }
};

namespace {

/// `find_listing` past a first type `from` that does not list the name.
[[gnu::noinline]] Listing find_listing_above(const ObjectTree& tree, NodeIndex from, const Probe& probe,
                                             EvaluationRun* run) {
  constexpr std::size_t kPassedKept = 16;
  std::array<NodeIndex, kPassedKept> passed;  // only the first `passed_count` are set
  passed[0] = from;
  std::size_t passed_count = 1;
  EvaluationRun* const memo = probe.in_place() ? run : nullptr;
  Listing found;
  bool ended = false;
  NodeIndex at = from;
  for (std::size_t steps = 0; steps < tree.size(); ++steps) {
    const auto& below = tree.node(at);
    if (at == kRoot || below.parent_type == kNoNode) {
      ended = true;
      break;
    }
    at = below.parent_type;
    if (memo != nullptr) {
      if (const Listing* known = memo->find(at, probe)) {
        found = *known;
        ended = true;
        break;
      }
    }
    const auto& vars = tree.node(at).vars;
    const std::size_t position = vars.position_of(probe);
    if (position != vars.size()) {
      found = Listing{at, position};
      ended = true;
      break;
    }
    if (passed_count < kPassedKept) passed[passed_count++] = at;
  }
  if (memo != nullptr && ended) {
    for (std::size_t i = 0; i < passed_count; ++i) memo->remember(passed[i], probe, found);
  }
  return found;
}

/// The first type from `from` up the parent types (`from` included) that
/// lists the name of `probe`. The walk is bounded by the number of types, so
/// a cycle of links ends it. In a `run`, a walk from a type it passes that
/// is remembered is taken up there, and a walk that ends at a type that
/// lists the name or at the top of its chain is remembered from the types it
/// passed (a walk cut by its bound is not). Most names are listed on the
/// first type, which is scanned here without asking.
Listing find_listing(const ObjectTree& tree, NodeIndex from, const Probe& probe, EvaluationRun* run) {
  const auto& vars = tree.node(from).vars;
  const std::size_t position = vars.position_of(probe);
  if (position != vars.size()) return Listing{from, position};
  return find_listing_above(tree, from, probe, run);
}

/// `VarInit::governing_state` holds the number of the `evaluate_all` run
/// that settled the entry (1 to kLastRun, `ObjectTree::evaluation_runs`
/// while it runs), with kPendingBit added while a walk holds it; any other
/// value (a fresh entry's 0, an earlier run's number) means unsettled, so a
/// run need not clear what an earlier one left.
constexpr std::uint8_t kPendingBit = 0x80;
constexpr std::uint8_t kLastRun = kPendingBit - 1;

/// Starts an evaluation run: the number its settled entries carry.
std::uint8_t start_run(ObjectTree& tree) {
  if (tree.evaluation_runs >= kLastRun) {
    // The run numbers are used up: clear them all once and start again.
    for (auto& node : tree.nodes) {
      for (auto& [key, entry] : node.vars) entry.value.governing_state = 0;
    }
    tree.evaluation_runs = 0;
  }
  return ++tree.evaluation_runs;
}

/// Gives every var entry of `type` the type whose entry holds the
/// declaration that `governing_declaration` would find for it, in the run
/// numbered `known`. An override takes the answer of the next entry up its
/// chain, and every entry on the way keeps it too, so each chain is walked
/// once however many types below override the var. A cycle of links met on
/// the way ends as the bounded walk does: with the declaration on it, or
/// none. `chain` is scratch space lent by the caller; `run` remembers the
/// walks from one override up to the next.
void settle_governing_types(ObjectTree& tree, NodeIndex type, std::uint8_t known,
                            std::vector<objtree::VarInit*>& chain, EvaluationRun& run) {
  auto& nodes = tree.nodes;
  const auto pending = static_cast<std::uint8_t>(known | kPendingBit);
  for (auto& [name, first] : nodes[type].vars) {
    // A declaration governs itself; nothing to remember for it.
    if (first.declaration || first.value.governing_state == known) continue;
    const Probe probe(name);
    chain.clear();
    NodeIndex at = type;
    objtree::VarEntry* entry = &first;
    std::size_t position = 0;  // of `entry` in the vars of `at`, once the walk moves up
    NodeIndex result = kNoNode;
    std::uint16_t result_slot = kNoSlot;
    while (entry != nullptr) {
      auto& value = entry->value;
      if (entry->declaration) {
        result = at;
        result_slot = position < kNoSlot ? static_cast<std::uint16_t>(position) : kNoSlot;
        break;
      }
      if (value.governing_state == known) {
        result = value.governing_type;
        result_slot = value.governing_slot;
        break;
      }
      if (value.governing_state == pending) break;  // overrides in a cycle
      value.governing_state = pending;
      chain.push_back(&value);
      entry = nullptr;
      if (at == kRoot || nodes[at].parent_type == kNoNode) break;
      const Listing next = find_listing(tree, nodes[at].parent_type, probe, &run);
      if (next.type == kNoNode) break;
      at = next.type;
      position = next.position;
      entry = &nodes[at].vars.at_index(position).second;
    }
    for (objtree::VarInit* value : chain) {
      value->governing_state = known;
      value->governing_type = result;
      value->governing_slot = result_slot;
    }
  }
}

/// The declaration governing `entry`, the var `name` listed on `type`; with
/// `cached`, as settled by `settle_governing_types`.
const VarDecl* declaration_of(const ObjectTree& tree, NodeIndex type, std::string_view name,
                              const objtree::VarEntry& entry, bool cached) {
  if (entry.declaration) return &*entry.declaration;
  if (!cached || entry.value.governing_state != tree.evaluation_runs) {
    return governing_declaration(tree, type, name);
  }
  const NodeIndex at = entry.value.governing_type;
  if (at == kNoNode) return nullptr;
  const auto& vars = tree.node(at).vars;
  if (entry.value.governing_slot != kNoSlot) return &*vars.at_index(entry.value.governing_slot).second.declaration;
  return &*vars.find(name)->declaration;
}

bool const_evaluable(const VarDecl& decl) {
  const auto& flags = decl.flags;
  return flags.is_const() || (!flags.is_static() && !flags.is_protected());
}

/// A folded value put on the heap where it is made: `new` takes the returned
/// constant in place, with no move and no temporary to destroy.
template <class Make>
std::unique_ptr<Constant> made_on_heap(Make&& make) {
  return std::unique_ptr<Constant>(new Constant(make()));
}

/// Caches the value of an initialiser that is a lone number or text, which
/// needs no folder; false for any other initialiser.
bool cache_literal(objtree::VarInit& init, const ast::Expression& expression) {
  const auto* base = expression.get<ast::Expression::Base>();
  if (base == nullptr || !base->unary().empty() || !base->follow().empty()) return false;
  const ast::Term& term = base->term.elem;
  if (const auto* number = term.get<ast::Term::Int>()) {
    init.constant.adopt(made_on_heap([&] { return Constant::make_int(number->value); }));
  } else if (const auto* real = term.get<ast::Term::Float>()) {
    init.constant.adopt(made_on_heap([&] { return Constant::make_float(real->value); }));
  } else if (const auto* text = term.get<ast::Term::String>()) {
    init.constant.adopt(made_on_heap([&] { return Constant::make_string_copy(text->text.view()); }));
  } else {
    return false;
  }
  return true;
}

/// Lets the syntax tree of a var whose value is now cached go, in a tree
/// that keeps only values. A failed fold keeps its tree: a later reference
/// folds it again.
void drop_once_folded(const ObjectTree& tree, objtree::VarInit& init) {
  if (tree.keep_initialisers) return;
  init.expression.reset();
  init.expression_dropped = true;
}

/// Folds and caches `name`, listed on `type` as `entry` and governed by
/// `decl`; `depth` is the fold nesting reached by the initialisers that led
/// here, and `run` is set inside `evaluate_all`. Returns the diagnostic that
/// stopped it; otherwise the entry's cached constant holds the value.
std::optional<error::DMError> fold_declared(ObjectTree& tree, NodeIndex type, std::string_view name,
                                            objtree::VarEntry& entry, bool must_be_const, int depth,
                                            const VarDecl& decl, EvaluationRun* run) {
  auto& init = entry.value;
  const bool is_const = decl.flags.is_const();
  const auto fail = [&](std::string text) {
    return error::DMError(init.location, std::move(text));
  };

  if (init.evaluated()) {
    // A cached value answers only the lookups that could have folded it, so
    // a var's result never depends on which var was evaluated first.
    if (init.has_initialiser() && must_be_const && !is_const) {
      return fail(fmt::format("non-const variable: {}", name));
    }
    return std::nullopt;
  }
  if (!init.has_initialiser()) {
    const ast::TreePath* declared = decl.type_path();
    init.constant = Constant::make_typed_null(declared ? *declared : ast::TreePath{});
    return std::nullopt;
  }
  if (init.being_evaluated) return fail(fmt::format("recursive constant reference: {}", name));
  if (!const_evaluable(decl)) return fail(fmt::format("non-const-evaluable variable: {}", name));
  if (must_be_const && !is_const) return fail(fmt::format("non-const variable: {}", name));
  if (depth >= kMaxReferenceDepth) {
    return fail(fmt::format("constant reference chain nested more than {} levels deep: {}",
                            kMaxReferenceDepth, name));
  }

  if (init.awaiting_evaluation) {
    // Folded as it was parsed; it named nothing, so the scope cannot change it.
    init.awaiting_evaluation = false;
    return std::nullopt;
  }
  if (cache_literal(init, *init.expression)) {
    drop_once_folded(tree, init);
    return std::nullopt;
  }

  const ast::TreePath* hint = decl.type_path();
  // The initialiser is folded where it lies: a fold only writes cached
  // constants into existing entries and never adds a type or a var, so no
  // table it reads from can move underneath it, and `init` stays in place.
  init.being_evaluated = true;

  ConstantFolder folder;
  folder.tree = &tree;
  folder.location = init.location;
  folder.scope_type = type;
  folder.depth = depth;
  folder.run = run;
  std::unique_ptr<Constant> folded = made_on_heap([&] { return folder.expr_value(*init.expression, hint); });

  init.being_evaluated = false;
  if (folder.failure) return std::move(folder.failure);
  init.constant.adopt(std::move(folded));
  drop_once_folded(tree, init);
  return std::nullopt;
}

bool names_nothing(const ast::Expression& expression, int depth);

bool arguments_name_nothing(std::span<const ast::Expression> args, int depth) {
  for (const auto& arg : args) {
    const auto* assign = arg.get<ast::Expression::AssignOp>();
    if (assign == nullptr || assign->op != ast::AssignOp::Assign) {
      if (!names_nothing(arg, depth)) return false;
      continue;
    }
    // A bare name as a key stands for its own text.
    const auto* key = assign->lhs().get<ast::Expression::Base>();
    const bool bare_name = key != nullptr && key->unary().empty() && key->follow().empty() &&
                           key->term.elem.is<ast::Term::Ident>();
    if (!bare_name && !names_nothing(assign->lhs(), depth)) return false;
    if (!names_nothing(assign->rhs(), depth)) return false;
  }
  return true;
}

bool absolute_prefab_names_nothing(const ast::Prefab& prefab, int depth) {
  for (const auto& [op, segment] : prefab.path) {
    if (op != ast::PathOp::Slash) return false;
  }
  for (const auto& [name, value] : prefab.vars) {
    if (!names_nothing(value, depth)) return false;
  }
  return true;
}

bool term_names_nothing(const ast::Term& term, int depth) {
  using T = ast::Term;
  if (term.is<T::Int>() || term.is<T::Float>() || term.is<T::String>() || term.is<T::Resource>() ||
      term.is<T::Null>()) {
    return true;
  }
  if (const auto* inner = term.get<T::Expr>()) return names_nothing(*inner->expr, depth);
  if (const auto* prefab = term.get<T::Prefab>()) return absolute_prefab_names_nothing(*prefab->prefab, depth);
  if (const auto* call = term.get<T::Call>()) return arguments_name_nothing(call->args(), depth);
  if (const auto* list = term.get<T::List>()) return arguments_name_nothing(list->args, depth);
  if (const auto* made = term.get<T::New>()) {
    if (const auto* type = std::get_if<ast::NewType::Prefab>(&made->type_->v)) {
      if (!absolute_prefab_names_nothing(*type->prefab, depth)) return false;
    } else if (!std::holds_alternative<ast::NewType::Implicit>(made->type_->v)) {
      return false;
    }
    return !made->args || arguments_name_nothing(*made->args, depth);
  }
  return false;
}

/// Whether `expression` names no var and no relative path and has no postfix
/// steps: the forms whose fold cannot depend on a scope or a tree. The fold
/// decides the rest; this only spares it the initialisers bound to fail.
bool names_nothing(const ast::Expression& expression, int depth) {
  if (++depth > kMaxFoldDepth - kMaxReferenceDepth) return false;
  const ast::Expression* at = &expression;
  // Chains of operators nest to the left: walked, not recursed.
  while (const auto* op = at->get<ast::Expression::BinaryOp>()) {
    if (!names_nothing(op->rhs(), depth)) return false;
    at = &op->lhs();
  }
  if (const auto* ternary = at->get<ast::Expression::TernaryOp>()) {
    return names_nothing(*ternary->cond, depth) && names_nothing(*ternary->if_, depth) &&
           names_nothing(*ternary->else_, depth);
  }
  const auto* base = at->get<ast::Expression::Base>();
  return base != nullptr && base->follow().empty() && term_names_nothing(base->term.elem, depth);
}

/// Gives `init` the initialiser `value` in a tree that keeps only values: one
/// that names nothing is folded at once and only its value kept, to be taken
/// up when evaluation reaches the var; any other, or one whose value is a
/// null, is kept as parsed.
void fold_when_parsed(objtree::VarInit& init, ast::Expression&& value) {
  if (!cache_literal(init, value)) {
    if (!names_nothing(value, 0)) {
      init.expression = std::move(value);
      return;
    }
    // Started as deep as a chain of references may reach, so that whatever
    // fits here also fits wherever evaluation later asks for the var.
    ConstantFolder folder;
    folder.depth = kMaxReferenceDepth;
    std::unique_ptr<Constant> folded = made_on_heap([&] { return folder.expr_value(value); });
    // A failure is left for evaluation to report where it belongs; a null
    // may take the declared type, which the var's evaluation decides.
    if (folder.failure || folded->is_null()) {
      init.expression = std::move(value);
      return;
    }
    init.constant.adopt(std::move(folded));
  }
  init.expression_dropped = true;
  init.awaiting_evaluation = true;
}

}  // namespace

void store_initialiser(const ObjectTree& tree, std::string_view name, objtree::VarInit& init,
                       ast::Expression&& value) {
  // parent_type values are read as written when parent types are settled.
  if (!tree.keep_initialisers && name != objtree::kParentTypeVar) {
    fold_when_parsed(init, std::move(value));
  } else {
    init.expression = std::move(value);
  }
}

// Moving a lookup that holds no constant into the result, GCC's sanitizer
// builds follow the branch of the alternative that does and warn that its
// never-read constant may be uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::variant<ConstLookup, error::DMError> constant_ident_lookup(ObjectTree& tree, NodeIndex type,
                                                                std::string_view name,
                                                                bool must_be_const) {
  const VarDecl* decl = governing_declaration(tree, type, name);
  if (decl == nullptr) return ConstLookup{ConstLookup::Continue{std::nullopt}};
  auto& node = tree.node(type);
  objtree::VarEntry* entry = node.vars.find(name);
  if (entry == nullptr) {
    std::optional<NodeIndex> parent;
    if (type != kRoot && node.parent_type != kNoNode) parent = node.parent_type;
    return ConstLookup{ConstLookup::Continue{parent}};
  }
  if (auto err = fold_declared(tree, type, name, *entry, must_be_const, 0, *decl, nullptr)) {
    return std::move(*err);
  }
  return ConstLookup{ConstLookup::Found{entry->value.constant->clone()}};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Folded ConstantFolder::recursive_lookup(NodeIndex type, std::string_view name, bool must_be_const) {
  Constant value = lookup_value(type, name, must_be_const);
  if (!failure) return value;
  error::DMError err = std::move(*failure);
  failure.reset();
  return err;
}

Constant ConstantFolder::lookup_value(NodeIndex type, std::string_view name, bool must_be_const) {
  if (tree == nullptr) {
    failure = fail("cannot reference variables in this context");
    return Constant();
  }
  // Not listed on a type: whether declared above or not at all, the search
  // goes on with its parent, so the declaration walk can wait. The name's
  // compact form is made once for every type on the way.
  const Probe probe(name);
  const Listing listing = find_listing(*tree, type, probe, run);
  if (listing.type != kNoNode) {
    objtree::VarEntry& entry = tree->node(listing.type).vars.at_index(listing.position).second;
    // Listed but declared nowhere: unknown.
    if (const VarDecl* decl = declaration_of(*tree, listing.type, name, entry, run != nullptr)) {
      // A value folded before answers any lookup that does not ask for a const.
      const bool cached = entry.value.evaluated() && !must_be_const;
      if (!cached) {
        if (auto err = fold_declared(*tree, listing.type, name, entry, must_be_const, depth, *decl, run)) {
          failure = std::move(err);
          return Constant();
        }
      }
      return entry.value.constant->clone();
    }
  }
  failure = fail(fmt::format("unknown variable: {}", name));
  return Constant();
}

namespace {

/// How many types ahead of the one being evaluated `evaluate_all` asks
/// for the memory of their vars, and half that for their declarations.
constexpr NodeIndex kPrefetchTypes = 8;

/// Asks for the first entries of the vars of `node` to be brought into
/// cache: a type's vars were written during the parse and are rarely still
/// there, and types are visited in index order, so their nodes are cheap to
/// read ahead while their vars would be a miss each.
void prefetch_vars(const objtree::TypeNode& node) {
  if (node.vars.empty()) return;
  const char* first = reinterpret_cast<const char*>(&node.vars.at_index(0));
  __builtin_prefetch(first);
  if (node.vars.size() > 1) __builtin_prefetch(first + sizeof(objtree::TypeVars::Entry));
}

/// Asks for the declarations that the vars of `node` hold themselves and
/// the initialisers still to be folded (their entries are asked for
/// earlier, by `prefetch_vars`).
void prefetch_declarations(const objtree::TypeNode& node) {
  for (const auto& [name, entry] : node.vars) {
    if (entry.declaration) __builtin_prefetch(&*entry.declaration);
    if (entry.value.expression) __builtin_prefetch(&*entry.value.expression);
  }
}

}  // namespace

void evaluate_all(error::Context& context, ObjectTree& tree) {
  const std::uint8_t number = start_run(tree);
  EvaluationRun run;
  std::vector<objtree::VarInit*> chain;
  const std::size_t count = tree.size();
  for (NodeIndex type = 0; type < count; ++type) {
    if (type + kPrefetchTypes < count) prefetch_vars(tree.nodes[type + kPrefetchTypes]);
    if (type + kPrefetchTypes / 2 < count) prefetch_declarations(tree.nodes[type + kPrefetchTypes / 2]);
    // Each type's entries learn their governing declarations just before
    // they are folded, while they are in cache. A lookup that reaches an
    // entry not settled yet walks to its declaration instead, with the same
    // answer.
    settle_governing_types(tree, type, number, chain, run);
    // Folding only writes cached values into existing entries, never adds
    // one, so every entry and its name stay where they are during the walk.
    auto& vars = tree.node(type).vars;
    for (std::size_t i = 0; i < vars.size(); ++i) {
      auto& [key, entry] = vars.at_index(i);
      const std::string_view name = key;
      const VarDecl* decl = declaration_of(tree, type, name, entry, true);
      if (decl == nullptr) {
        context.register_error(error::DMError(
            entry.value.location,
            fmt::format("undefined var '{}' on type '{}'", name, tree.path(type))));
        continue;
      }
      const auto& flags = decl->flags;
      if (!flags.is_const() && (type == kRoot || flags.is_static() || flags.is_protected())) continue;
      // A value folded as it was parsed that passed the test above passes
      // all of `fold_declared`'s checks here (no const is asked for, the
      // depth is 0 and no fold is under way): it only becomes evaluated.
      if (entry.value.awaiting_evaluation && !entry.value.being_evaluated) {
        entry.value.awaiting_evaluation = false;
        continue;
      }
      if (auto err = fold_declared(tree, type, name, entry, false, 0, *decl, &run)) {
        context.register_error(std::move(*err));
      }
    }
  }
}

}  // namespace tarnwick::constants
