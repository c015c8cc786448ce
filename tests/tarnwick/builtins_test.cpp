/*
 * Checks the table of built-in types, vars and procs and the functions that enter them into an
 * object tree. The Builtins tests fill a default tree through register_builtins and compare order,
 * counts, values and declarations with fixed lists, so an edit to the table usually needs an edit
 * here. The BuiltinOps tests call the add_builtin functions one by one on a fresh tree, to fix how
 * a path is read, what a repeat does and which errors come back.
 */
#include "tarnwick/builtins.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/builtins_table.h"
#include "tarnwick/objtree.h"

namespace {

using namespace tarnwick;
using objtree::ObjectTree;

// Cuts a path at its slashes: datum/var/const/name gives four segments, an empty path none. The
// pieces are views into the caller's characters, which must outlive the result; the callers here
// pass string literals.
std::vector<std::string_view> segs(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    auto cut = path.find('/');
    out.push_back(path.substr(0, cut));
    // The last segment has no slash after it. Without this break, cut + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return out;
}

ObjectTree builtin_tree() {
  ObjectTree tree = ObjectTree::make_default();
  // The check uses EXPECT because the fatal ASSERT macros do not compile in a function that
  // returns a value.
  auto err = builtins::register_builtins(tree);
  EXPECT_FALSE(err.has_value()) << (err ? err->description : "");
  return tree;
}

// Searches only the vars of the node itself; an empty type path means the root, which holds the
// globals. The result refers into the tree, so the tree has to outlive it.
const objtree::VarEntry& var_of(const ObjectTree& tree, std::string_view type, std::string_view name) {
  auto t = tree.type_by_path(type);
  EXPECT_TRUE(t.has_value()) << type;
  const objtree::VarEntry* v = tree.node(t->index()).vars.find(name);
  EXPECT_NE(v, nullptr) << type << " " << name;
  return *v;
}

// Checks on the way that the value is a bare term with no operators, follows or known location. A
// var without a value yields the null term, which is static so that the returned reference stays
// valid; asking it for an Int then gives a null pointer, which the callers assert against.
const ast::Term& term_of(const objtree::VarEntry& v) {
  static const ast::Term null_term{ast::Term::Null{}};
  if (!v.value.expression) return null_term;
  const auto* base = v.value.expression->get<ast::Expression::Base>();
  EXPECT_NE(base, nullptr);
  EXPECT_TRUE(base->unary().empty());
  EXPECT_TRUE(base->follow().empty());
  EXPECT_EQ(base->term.location, error::Location::unknown());
  return base->term.elem;
}

TEST(BuiltinTable, RowCountsByKind) {
  std::size_t entries = 0, vars = 0, procs = 0, ints = 0, texts = 0, prefabs = 0;
  for (const auto& row : builtins::builtin_rows()) {
    switch (row.kind) {
      case builtins::RowKind::Entry: ++entries; break;
      case builtins::RowKind::Var: ++vars; break;
      case builtins::RowKind::Proc: ++procs; break;
    }
    ints += row.value == builtins::ValueKind::Int;
    texts += row.value == builtins::ValueKind::Text;
    prefabs += row.value == builtins::ValueKind::Prefab;
  }
  // The figures hang together: 198 + 165 + 325 = 688 rows, and 147 + 9 + 9 = 165 values, as many
  // as there are Var rows. Adding a row changes the total and at least one other figure.
  EXPECT_EQ(builtins::builtin_rows().size(), 688u);
  EXPECT_EQ(entries, 198u);
  EXPECT_EQ(vars, 165u);
  EXPECT_EQ(procs, 325u);
  EXPECT_EQ(ints, 147u);
  EXPECT_EQ(texts, 9u);
  EXPECT_EQ(prefabs, 9u);
}

TEST(Builtins, CreatesTwentyTypesInOrderOfFirstMention) {
  ObjectTree tree = builtin_tree();
  // The position in this list is the node index. The empty path at 0 is the root, so 21 names
  // stand for twenty created types.
  const std::vector<std::string> expected = {
      "",          "/datum",     "/list",  "/atom",   "/atom/movable", "/area",   "/turf",
      "/obj",      "/mob",       "/world", "/client", "/sound",        "/icon",   "/matrix",
      "/exception", "/regex",    "/database", "/database/query", "/image", "/mutable_appearance",
      "/savefile"};
  ASSERT_EQ(tree.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tree.path(static_cast<objtree::NodeIndex>(i)), expected[i]);
    if (i > 0) {
      // Ids must rise but need not be consecutive, because declared vars draw from the same
      // counter.
      EXPECT_GT(tree.node(static_cast<objtree::NodeIndex>(i)).id, tree.node(static_cast<objtree::NodeIndex>(i - 1)).id);
      EXPECT_EQ(tree.node(static_cast<objtree::NodeIndex>(i)).location, error::Location::builtins());
    }
  }
  EXPECT_EQ(tree.node(0).location, error::Location::unknown());
}

TEST(Builtins, VarAndProcCountsPerType) {
  ObjectTree tree = builtin_tree();
  // The proc column adds up to 325, the number of Proc rows in the table, so adding a proc there
  // changes a figure here too. Members are counted on the type's own node: /mob has 10 vars,
  // without the 49 of /atom.
  struct Row {
    std::string_view type;
    std::size_t vars, procs;
  };
  // No type names one var or proc twice, so every row is an entry of its own.
  const Row rows[] = {
      {"", 79, 176},         {"/datum", 4, 5},    {"/list", 5, 8},          {"/atom", 49, 20},
      {"/atom/movable", 13, 2}, {"/area", 3, 0},  {"/turf", 4, 0},          {"/obj", 2, 0},
      {"/mob", 10, 2},       {"/world", 40, 22},  {"/client", 50, 33},      {"/sound", 16, 1},
      {"/icon", 0, 16},      {"/matrix", 6, 9},   {"/exception", 4, 1},     {"/regex", 7, 5},
      {"/database", 0, 5},   {"/database/query", 0, 12}, {"/image", 49, 1}, {"/mutable_appearance", 1, 0},
      {"/savefile", 8, 7},
  };
  for (const Row& r : rows) {
    auto t = tree.type_by_path(r.type);
    ASSERT_TRUE(t.has_value()) << r.type;
    EXPECT_EQ(t->node().vars.size(), r.vars) << r.type;
    EXPECT_EQ(t->node().procs.size(), r.procs) << r.type;
  }
}

TEST(Builtins, IntegerValues) {
  ObjectTree tree = builtin_tree();
  struct Row {
    std::string_view type, name;
    std::int32_t value;
  };
  // Diagonals are sums of direction bits: NORTHEAST 5 is 1 + 4 and SOUTHWEST 10 is 2 + 8. The
  // layer rows read the value stored on each type itself, so /mob needs its own 4 beside the 1 of
  // /atom.
  const Row rows[] = {
      {"", "NORTH", 1},       {"", "SOUTH", 2},        {"", "EAST", 4},
      {"", "WEST", 8},        {"", "NORTHEAST", 5},    {"", "SOUTHEAST", 6},
      {"", "NORTHWEST", 9},   {"", "SOUTHWEST", 10},   {"", "UP", 16},
      {"", "DOWN", 32},       {"", "FLOAT_LAYER", -1}, {"", "FLOAT_PLANE", -32767},
      {"", "TILED_ICON_MAP", 32768}, {"", "EFFECTS_LAYER", 5000}, {"", "TOPDOWN_LAYER", 10000},
      {"", "BACKGROUND_LAYER", 20000}, {"", "WAVE_BOUNDED", 2}, {"", "BLEND_INSET_OVERLAY", 5},
      {"/atom", "layer", 1},  {"/atom", "dir", 2},      {"/area", "layer", 1},
      {"/turf", "layer", 2},  {"/obj", "layer", 3},     {"/mob", "layer", 4},
      {"/area", "luminosity", 1}, {"/image", "layer", 5}, {"/client", "dir", 1},
      {"/atom", "alpha", 255}, {"/atom", "mouse_opacity", 1}, {"/atom", "mouse_drop_pointer", 1},
      {"/atom", "maptext_width", 32}, {"/atom", "maptext_height", 32}, {"/atom", "plane", 0},
      {"/atom", "pixel_x", 0}, {"/atom", "pixel_z", 0}, {"/atom/movable", "step_size", 32},
      {"/atom/movable", "bound_width", 32}, {"/atom/movable", "bound_height", 32},
      {"/atom/movable", "animate_movement", 1}, {"/world", "byond_version", 513},
      {"/world", "byond_build", 1514}, {"/world", "fps", 10}, {"/world", "icon_size", 32},
      {"/world", "view", 5},  {"/world", "tick_lag", 1}, {"/world", "cache_lifespan", 30},
      {"/sound", "volume", 100}, {"/sound", "environment", -1}, {"/sound", "falloff", 1},
  };
  for (const Row& r : rows) {
    const auto* i = term_of(var_of(tree, r.type, r.name)).get<ast::Term::Int>();
    ASSERT_NE(i, nullptr) << r.type << "/" << r.name;
    EXPECT_EQ(i->value, r.value) << r.type << "/" << r.name;
  }
}

TEST(Builtins, TextAndPrefabValues) {
  ObjectTree tree = builtin_tree();
  struct Text {
    std::string_view type, name, text;
  };
  const Text texts[] = {
      {"", "MALE", "male"},         {"", "FEMALE", "female"},  {"", "NEUTER", "neuter"},
      {"", "PLURAL", "plural"},     {"", "MS_WINDOWS", "MS Windows"}, {"", "UNIX", "UNIX"},
      {"/atom", "gender", "neuter"}, {"/world", "name", "byond"},
      {"/client", "default_verb_category", "Commands"},
  };
  for (const Text& r : texts) {
    const auto* s = term_of(var_of(tree, r.type, r.name)).get<ast::Term::String>();
    ASSERT_NE(s, nullptr) << r.name;
    EXPECT_EQ(s->text, r.text);
  }
  struct Pre {
    std::string_view type, name, path;
  };
  const Pre prefabs[] = {
      {"/atom", "parent_type", "/datum"},        {"/area", "parent_type", "/atom"},
      {"/turf", "parent_type", "/atom"},         {"/obj", "parent_type", "/atom/movable"},
      {"/mob", "parent_type", "/atom/movable"},  {"/mutable_appearance", "parent_type", "/image"},
      {"/world", "area", "/area"},               {"/world", "turf", "/turf"},
      {"/world", "mob", "/mob"},
  };
  for (const Pre& r : prefabs) {
    const auto& entry = var_of(tree, r.type, r.name);
    const auto* p = term_of(entry).get<ast::Term::Prefab>();
    ASSERT_NE(p, nullptr) << r.type << "/" << r.name;
    EXPECT_EQ(ast::format_type_path(p->prefab->path), r.path);
    for (const auto& [op, seg] : p->prefab->path) EXPECT_EQ(op, ast::PathOp::Slash);
    EXPECT_TRUE(p->prefab->vars.empty());
  }
  // Overrides carry no declaration; /world's own vars are declared.
  EXPECT_FALSE(var_of(tree, "/atom", "parent_type").declaration.has_value());
  EXPECT_FALSE(var_of(tree, "/mob", "layer").declaration.has_value());
  ASSERT_TRUE(var_of(tree, "/world", "mob").declaration.has_value());
  EXPECT_EQ(var_of(tree, "/world", "mob").declaration->var_type().type_path, ast::TreePath{"mob"});
}

TEST(Builtins, DeclarationsWithoutValues) {
  ObjectTree tree = builtin_tree();
  struct Row {
    std::string_view type, name;
    std::uint8_t flags;
    ast::TreePath type_path;
  };
  // The type path is what remains of a declaration after its flag words, so contents keeps list
  // and atom, while type carries only const and has an empty path.
  const Row rows[] = {
      {"/atom", "icon", 0, {"icon"}},
      {"/atom", "icon_state", 0, {}},
      {"/atom", "overlays", ast::VarTypeFlags::TMP, {"list"}},
      {"/atom", "contents", 0, {"list", "atom"}},
      {"/atom", "loc", ast::VarTypeFlags::TMP, {"atom"}},
      {"/datum", "type", ast::VarTypeFlags::CONST, {}},
      {"/datum", "vars", ast::VarTypeFlags::CONST, {"list"}},
      {"", "world", ast::VarTypeFlags::STATIC, {"world"}},
      {"/mob", "client", ast::VarTypeFlags::TMP, {"client"}},
  };
  for (const Row& r : rows) {
    const auto& v = var_of(tree, r.type, r.name);
    EXPECT_FALSE(v.value.expression.has_value()) << r.name;
    EXPECT_EQ(v.value.location, error::Location::builtins());
    ASSERT_TRUE(v.declaration.has_value()) << r.name;
    EXPECT_EQ(v.declaration->var_type().flags.bits, r.flags) << r.name;
    EXPECT_EQ(v.declaration->var_type().type_path, r.type_path) << r.name;
    EXPECT_EQ(v.declaration->location, error::Location::builtins());
  }
  // A declared constant with a value keeps its const flag.
  EXPECT_TRUE(var_of(tree, "", "NORTH").declaration->var_type().flags.is_const());
}

TEST(Builtins, Procs) {
  ObjectTree tree = builtin_tree();
  // The return type is written out because the lambda would otherwise deduce a plain value and
  // return a copy of the entry.
  auto proc = [&](std::string_view type, std::string_view name) -> const objtree::ProcEntry& {
    const auto* p = tree.node(tree.type_by_path(type)->index()).procs.find(name);
    EXPECT_NE(p, nullptr) << type << " " << name;
    return *p;
  };
  const auto& datum_new = proc("/datum", "New");
  ASSERT_EQ(datum_new.bodies.size(), 1u);
  EXPECT_TRUE(datum_new.bodies[0].parameters.empty());
  EXPECT_TRUE(std::holds_alternative<objtree::ProcCode::Builtin>(datum_new.bodies[0].code.state));
  EXPECT_EQ(datum_new.bodies[0].location, error::Location::builtins());
  ASSERT_TRUE(datum_new.declaration.has_value());
  EXPECT_EQ(datum_new.declaration->kind, ast::ProcDeclKind::Proc);

  // Overrides of New on /atom and friends carry no declaration.
  const auto& atom_new = proc("/atom", "New");
  EXPECT_FALSE(atom_new.declaration.has_value());
  ASSERT_EQ(atom_new.bodies.size(), 1u);
  ASSERT_EQ(atom_new.bodies[0].parameters.size(), 1u);
  EXPECT_EQ(atom_new.bodies[0].parameters[0].name, "loc");
  EXPECT_EQ(atom_new.bodies[0].parameters[0].location, error::Location::unknown());

  const auto& animate = proc("", "animate");
  ASSERT_EQ(animate.bodies.size(), 1u);
  const auto& params = animate.bodies[0].parameters;
  // Parameter names may repeat and are kept in order: dir stands at 19 and 26, flags at 4 and 32.
  // Only the position tells such parameters apart, so a lookup by name would be ambiguous.
  ASSERT_EQ(params.size(), 33u);
  EXPECT_EQ(params.front().name, "Object");
  EXPECT_EQ(params[19].name, "dir");
  EXPECT_EQ(params[26].name, "dir");
  EXPECT_EQ(params[4].name, "flags");
  EXPECT_EQ(params[32].name, "flags");
  for (const auto& p : params) {
    EXPECT_TRUE(p.var_type.type_path.empty());
    EXPECT_FALSE(p.default_.has_value());
    EXPECT_TRUE(p.input_type.empty());
  }

  std::size_t without_params = 0;
  for (const auto& node : tree.nodes) {
    // Each comparison adds 0 or 1, over the procs of all nodes. Of the 325 registered procs, 46
    // take no parameters.
    for (const auto& [name, entry] : node.procs) without_params += entry.bodies[0].parameters.empty();
  }
  EXPECT_EQ(without_params, 46u);
}

TEST(BuiltinOps, TypeRowAndSourceTakeover) {
  ObjectTree tree = ObjectTree::make_default();
  auto path = segs("datum");
  ASSERT_FALSE(builtins::add_builtin_entry(tree, path));
  auto datum = tree.type_by_path("/datum");
  ASSERT_TRUE(datum.has_value());
  EXPECT_EQ(datum->node().location, error::Location::builtins());
  // The source declaration below passes 1 against this stored 2, and after that call the node has
  // the source location.
  EXPECT_EQ(datum->node().location_specificity, 2u);
  // A source declaration of one segment takes the location over.
  const error::Location src(1, 3, 1);
  tree.subtype_or_add(src, objtree::kRoot, "datum", 1);
  EXPECT_EQ(tree.type_by_path("/datum")->node().location, src);
}

TEST(BuiltinOps, DeclaredVarRegisteredOnce) {
  ObjectTree tree = ObjectTree::make_default();
  // A single path does several things: datum is created as a type, const becomes a flag and name
  // becomes the var, which leaves nothing over for a type path.
  auto path = segs("datum/var/const/name");
  ASSERT_FALSE(builtins::add_builtin_entry(tree, path));
  const auto& v = var_of(tree, "/datum", "name");
  ASSERT_TRUE(v.declaration.has_value());
  EXPECT_EQ(v.declaration->var_type().flags.bits, ast::VarTypeFlags::CONST);
  EXPECT_TRUE(v.declaration->var_type().type_path.empty());
  EXPECT_EQ(v.declaration->id, 2u);  // /datum took 1
  EXPECT_FALSE(v.value.expression.has_value());
  const auto next = tree.next_decl_id;
  // Entering the same path again must change nothing: no new id is drawn and the var count stays
  // at 1.
  ASSERT_FALSE(builtins::add_builtin_entry(tree, path));
  EXPECT_EQ(tree.next_decl_id, next);
  EXPECT_EQ(tree.type_by_path("/datum")->node().vars.size(), 1u);
}

TEST(BuiltinOps, VarsWithValues) {
  ObjectTree tree = ObjectTree::make_default();
  auto one = [] { return ast::Expression::from_term(error::Location::unknown(), ast::Term{ast::Term::Int{1}}); };
  // Without the word var in its path the entry is an override: it stores a value but makes no
  // declaration.
  ASSERT_FALSE(builtins::add_builtin_var(tree, segs("atom/parent_type"), one()));
  const auto& over = var_of(tree, "/atom", "parent_type");
  EXPECT_FALSE(over.declaration.has_value());
  EXPECT_TRUE(over.value.expression.has_value());

  // A path that begins with var names no type, so x is stored on the root as a global and declared
  // there.
  ASSERT_FALSE(builtins::add_builtin_var(tree, segs("var/x"), one()));
  const auto& x = var_of(tree, "", "x");
  ASSERT_TRUE(x.declaration.has_value());
  EXPECT_EQ(x.value.location, error::Location::builtins());

  // A second value replaces the first and keeps the declaration.
  const auto id = x.declaration->id;
  // The id was copied beforehand, so the comparison does not depend on the reference x surviving
  // this call.
  ASSERT_FALSE(builtins::add_builtin_var(
      tree, segs("var/x"), ast::Expression::from_term(error::Location::unknown(), ast::Term{ast::Term::Int{7}})));
  EXPECT_EQ(var_of(tree, "", "x").declaration->id, id);
  EXPECT_EQ(term_of(var_of(tree, "", "x")).get<ast::Term::Int>()->value, 7);
}

TEST(BuiltinOps, RepeatedProcGoesFirstAndReportsNothing) {
  ObjectTree tree = ObjectTree::make_default();
  std::vector<std::string_view> ab = {"a", "b"}, none;
  ASSERT_FALSE(builtins::add_builtin_proc(tree, segs("datum/proc/New"), ab));
  ASSERT_FALSE(builtins::add_builtin_proc(tree, segs("datum/proc/New"), none));
  const auto* p = tree.type_by_path("/datum")->node().procs.find("New");
  ASSERT_NE(p, nullptr);
  // The repeat is put in front: bodies[0] comes from the later call without parameters, bodies[1]
  // from the earlier one with two. Code that reads bodies[0] therefore gets the latest
  // registration.
  ASSERT_EQ(p->bodies.size(), 2u);
  EXPECT_TRUE(p->bodies[0].parameters.empty());
  EXPECT_EQ(p->bodies[1].parameters.size(), 2u);
}

TEST(BuiltinOps, Failures) {
  struct Row {
    char op;  // e entry, v var, p proc
    std::string_view path;
    std::string_view message;
  };
  // An empty path stands for the root and is refused by all three functions. datum/var/const lacks
  // a name because const is read as a flag, and a segment behind the proc name is quoted in the
  // message.
  const Row rows[] = {
      {'e', "", "cannot register root path"},
      {'v', "", "cannot register root path"},
      {'p', "", "cannot register root path"},
      {'v', "datum/var", "var must have a name"},
      {'v', "datum/var/const", "var must have a name"},
      {'v', "datum/proc/x", "proc looks like a var"},
      {'v', "verb/x", "proc looks like a var"},
      {'p', "datum/var/x", "var looks like a proc"},
      {'p', "datum/proc", "proc must have a name"},
      {'p', "datum/proc/New/extra", "proc name must be a single identifier (spurious \"extra\")"},
  };
  for (const Row& r : rows) {
    // A new tree for each row keeps whatever a refused call may have added from reaching the next
    // row.
    ObjectTree tree = ObjectTree::make_default();
    auto path = segs(r.path);
    std::optional<error::DMError> err;
    if (r.op == 'e') err = builtins::add_builtin_entry(tree, path);
    if (r.op == 'v') err = builtins::add_builtin_var(tree, path, ast::Expression());
    if (r.op == 'p') err = builtins::add_builtin_proc(tree, path, {});
    // A row with an unknown op letter fails here too, since no call would have filled err.
    ASSERT_TRUE(err.has_value()) << r.path;
    EXPECT_EQ(err->description, r.message);
    EXPECT_EQ(err->location, error::Location::builtins());
    EXPECT_EQ(err->severity, error::Severity::Error);
    EXPECT_TRUE(err->errortype.empty());
  }
  // A var path without a name after its flags is accepted without effect.
  ObjectTree tree = ObjectTree::make_default();
  auto path = segs("datum/var/const");
  // add_builtin_var refuses this same path with an error, but the entry form accepts it. The type
  // in front of var is still created, and the lookup of /datum below relies on that; only the var
  // is left out.
  EXPECT_FALSE(builtins::add_builtin_entry(tree, path));
  EXPECT_TRUE(tree.type_by_path("/datum")->node().vars.empty());
}

}  // namespace
