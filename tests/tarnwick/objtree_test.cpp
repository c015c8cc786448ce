#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tarnwick/fold_helpers.h"
#include "tarnwick/objtree.h"

namespace tarnwick::objtree {
namespace {

using error::Location;

Location at(std::uint32_t line) { return Location(1, line, 1); }

/// Creates every segment of "/a/b/c" as the parser does: each segment gets
/// the number of segments of the whole path as specificity.
NodeIndex add_path(ObjectTree& tree, std::string_view path, Location loc) {
  std::vector<std::string> segs;
  std::size_t i = 1;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    segs.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  NodeIndex cur = kRoot;
  for (const auto& s : segs) cur = tree.subtype_or_add(loc, cur, s, static_cast<std::uint32_t>(segs.size()));
  return cur;
}

TEST(ObjectTree, DefaultTreeHoldsOnlyTheRoot) {
  auto tree = ObjectTree::make_default();
  ASSERT_EQ(tree.size(), 1u);
  const TypeNode& root = tree.root().node();
  EXPECT_EQ(tree.path(kRoot), "");
  EXPECT_EQ(root.name(), "");
  EXPECT_EQ(root.location, Location::unknown());
  EXPECT_EQ(root.parent, kNoNode);
  EXPECT_EQ(root.parent_type, kNoNode);
  EXPECT_EQ(root.id, 0u);
  EXPECT_EQ(tree.next_decl_id, 1u);
  EXPECT_TRUE(tree.types_in_path_order().empty());
  EXPECT_EQ(tree.type_by_path("")->index(), kRoot);
  EXPECT_FALSE(tree.type_by_path("/"));
  EXPECT_EQ(tree.root().display(), "(global)");
  EXPECT_FALSE(tree.root().parent_type());
}

TEST(ObjectTree, SubtypeOrAddBuildsPathsAndIds) {
  auto tree = ObjectTree::make_default();
  NodeIndex item = add_path(tree, "/obj/item", at(3));
  NodeIndex obj = tree.type_by_path("/obj")->index();
  EXPECT_EQ(tree.node(obj).id, 1u);
  EXPECT_EQ(tree.node(item).id, 2u);
  EXPECT_EQ(tree.next_decl_id, 3u);
  EXPECT_EQ(tree.path(item), "/obj/item");
  EXPECT_EQ(tree.node(item).name(), "item");
  EXPECT_EQ(tree.node(item).parent, obj);
  EXPECT_EQ(tree.node(obj).parent, kRoot);
  EXPECT_EQ(tree.type_at(obj).display(), "/obj");
  // An existing child is returned without a new id.
  EXPECT_EQ(add_path(tree, "/obj/item", at(9)), item);
  EXPECT_EQ(tree.next_decl_id, 3u);
  // Lookups are exact.
  EXPECT_FALSE(tree.type_by_path("/obj/"));
  EXPECT_FALSE(tree.type_by_path("obj"));
  EXPECT_FALSE(tree.type_by_path("/obj//item"));
  EXPECT_EQ(tree.expect_type("/obj/item").index(), item);
  // Children iterate in bytewise name order.
  add_path(tree, "/obj/Zed", at(4));
  add_path(tree, "/obj/apple", at(5));
  std::vector<std::string> names;
  for (const auto& child : tree.type_at(obj).children()) names.emplace_back(child.node().name());
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "apple", "item"}));
}

// Many types with the same names under different parents: the child table
// grows several times and every lookup still finds the child of that parent.
TEST(ObjectTree, ChildLookupsSurviveTableGrowth) {
  auto tree = ObjectTree::make_default();
  const NodeIndex a = tree.subtype_or_add(at(1), kRoot, "a", 1);
  const NodeIndex b = tree.subtype_or_add(at(1), kRoot, "b", 1);
  constexpr int kNames = 300;
  std::vector<NodeIndex> under_a, under_b;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "n" + std::to_string(i);
    under_a.push_back(tree.subtype_or_add(at(2), a, name, 2));
    under_b.push_back(tree.subtype_or_add(at(2), b, name, 2));
  }
  EXPECT_EQ(tree.size(), 3u + 2u * kNames);
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "n" + std::to_string(i);
    EXPECT_EQ(tree.child(a, name), under_a[i]) << name;
    EXPECT_EQ(tree.child(b, name), under_b[i]) << name;
    EXPECT_EQ(tree.subtype_or_add(at(3), b, name, 2), under_b[i]) << name;
    EXPECT_EQ(tree.type_by_path("/a/" + name)->index(), under_a[i]) << name;
    EXPECT_EQ(tree.node(under_b[i]).name(), name);
    EXPECT_FALSE(tree.child(kRoot, name)) << name;
  }
  EXPECT_FALSE(tree.child(a, "n300"));
  EXPECT_FALSE(tree.type_by_path("/a/n1/n1"));
  // Children come in name order, the whole tree in path order.
  const auto kids = tree.sorted_children(a);
  ASSERT_EQ(kids.size(), static_cast<std::size_t>(kNames));
  for (std::size_t i = 1; i < kids.size(); ++i) {
    EXPECT_LT(tree.node(kids[i - 1]).name(), tree.node(kids[i]).name());
  }
  const auto all = tree.types_in_path_order();
  ASSERT_EQ(all.size(), tree.size() - 1);
  EXPECT_EQ(all.front(), a);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(tree.path(all[i - 1]), tree.path(all[i]));
}

// A child is found by its whole last segment only: not by a tail of it, nor
// by a name holding a '/'; names of every length up to a few words are told
// apart by their hash and their bytes.
TEST(ObjectTree, ChildNamesMatchWholeSegments) {
  auto tree = ObjectTree::make_default();
  const NodeIndex ab = add_path(tree, "/ab", at(1));
  const NodeIndex cd = add_path(tree, "/ab/cd", at(1));
  const NodeIndex bcd = add_path(tree, "/ab/bcd", at(1));
  const NodeIndex z = add_path(tree, "/x/y/z", at(1));
  const NodeIndex x = tree.type_by_path("/x")->index();
  struct Row {
    NodeIndex parent;
    std::string_view name;
    std::optional<NodeIndex> expected;
  };
  const std::vector<Row> rows = {
      {ab, "cd", cd},    {ab, "bcd", bcd},         {ab, "d", std::nullopt},    {ab, "abcd", std::nullopt},
      {ab, "", std::nullopt}, {ab, "b/cd", std::nullopt}, {kRoot, "ab/cd", std::nullopt}, {x, "y/z", std::nullopt},
      {tree.node(z).parent, "z", z}, {kRoot, "ab", ab},
  };
  for (const Row& row : rows) EXPECT_EQ(tree.child(row.parent, row.name), row.expected) << row.name;

  std::vector<NodeIndex> made;
  for (std::size_t length = 1; length <= 20; ++length) {
    for (const char last : {'p', 'q'}) {
      std::string name(length - 1, 'n');
      name += last;
      made.push_back(tree.subtype_or_add(at(2), x, name, 2));
    }
  }
  std::size_t i = 0;
  for (std::size_t length = 1; length <= 20; ++length) {
    for (const char last : {'p', 'q'}) {
      std::string name(length - 1, 'n');
      name += last;
      EXPECT_EQ(tree.child(x, name), made[i]) << name;
      EXPECT_EQ(tree.node(made[i++]).name(), name);
    }
  }
  EXPECT_EQ(tree.size(), 7u + made.size());
}

// A type keeps only its name: its path, path length and depth come from the
// names up its chain, including names held out of place (past 15 bytes), a
// name that holds a '/' (its path says so, its child key is the last part),
// and paths past the length a node keeps (65,535 bytes).
TEST(ObjectTree, PathsAreBuiltFromTheNamesUpTheChain) {
  auto tree = ObjectTree::make_default();
  const NodeIndex item = add_path(tree, "/obj/item_with_a_name_past_sixteen/x", at(1));
  const NodeIndex obj = tree.type_by_path("/obj")->index();
  const NodeIndex slashed = tree.subtype_or_add(at(2), obj, "left/right", 2);
  const NodeIndex under = tree.subtype_or_add(at(2), slashed, "end", 3);
  // Long names: the chain's path passes the kept length part way down.
  std::vector<NodeIndex> deep;
  std::string deep_path;
  NodeIndex at_deep = kRoot;
  for (int i = 0; i < 70; ++i) {
    const std::string name = std::string(999, static_cast<char>('a' + i % 26)) + std::to_string(i % 10);
    at_deep = tree.subtype_or_add(at(3), at_deep, name, 1);
    deep_path += "/" + name;
    deep.push_back(at_deep);
  }
  struct Row {
    NodeIndex type;
    std::string path;
    std::size_t slashes;
    std::string_view name;
  };
  const std::vector<Row> rows = {
      {kRoot, "", 0, ""},
      {obj, "/obj", 1, "obj"},
      {item, "/obj/item_with_a_name_past_sixteen/x", 3, "x"},
      {tree.node(item).parent, "/obj/item_with_a_name_past_sixteen", 2, "item_with_a_name_past_sixteen"},
      {slashed, "/obj/left/right", 3, "right"},
      {under, "/obj/left/right/end", 4, "end"},
      {deep[64], deep_path.substr(0, 65 * 1001), 65, ""},
      {deep[65], deep_path.substr(0, 66 * 1001), 66, ""},
      {deep.back(), deep_path, 70, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.substr(0, 40));
    EXPECT_EQ(tree.path(row.type), row.path);
    EXPECT_EQ(tree.path_size(row.type), row.path.size());
    EXPECT_EQ(tree.path_slashes(row.type), row.slashes);
    EXPECT_EQ(tree.type_at(row.type).path(), row.path);
    if (!row.name.empty()) {
      EXPECT_EQ(tree.node(row.type).name(), row.name);
    }
    std::string appended = "prefix";
    tree.append_path(appended, row.type);
    EXPECT_EQ(appended, "prefix" + row.path);
  }
  EXPECT_EQ(tree.child(obj, "right"), slashed);
  EXPECT_EQ(tree.child(obj, "left/right"), std::nullopt);
  EXPECT_EQ(tree.type_by_path(deep_path)->index(), deep.back());
}

// A type's children are found through its sibling links while it has few
// and through the child table once it has more (all of them moved there at
// once): after every addition, on both sides of that change, each child is
// found under its parent only, a tail of a name that holds a '/' finds it,
// a repeated name adds nothing, and the children keep the order they were
// added in.
TEST(ObjectTree, ChildLookupsHoldAcrossTheListedLimit) {
  auto tree = ObjectTree::make_default();
  const NodeIndex wide = tree.subtype_or_add(at(1), kRoot, "wide", 1);
  const NodeIndex other = tree.subtype_or_add(at(1), kRoot, "other", 1);
  const NodeIndex twin = tree.subtype_or_add(at(1), other, "k3", 2);
  constexpr std::size_t kChildren = 3 * ObjectTree::kListedChildren;
  struct Made {
    std::string name;
    std::string key;  // the name's last segment
    NodeIndex index;
  };
  std::vector<Made> made;
  for (std::size_t i = 0; i < kChildren; ++i) {
    // Every fifth name holds a '/'.
    const std::string key = "k" + std::to_string(i);
    const std::string name = i % 5 == 4 ? "pre/" + key : key;
    const std::size_t before = tree.size();
    made.push_back({name, key, tree.subtype_or_add(at(2), wide, name, 2)});
    ASSERT_EQ(tree.size(), before + 1) << name;
    for (const Made& m : made) {
      EXPECT_EQ(tree.child(wide, m.key), m.index) << m.name << " after " << name;
      EXPECT_FALSE(tree.child(wide, m.key + "x")) << m.name;
      EXPECT_FALSE(tree.child(kRoot, m.key)) << m.name;
      if (m.name != m.key) {
        EXPECT_FALSE(tree.child(wide, m.name)) << m.name;
      }
    }
    EXPECT_EQ(tree.subtype_or_add(at(3), wide, made.front().key, 2), made.front().index);
    EXPECT_EQ(tree.subtype_or_add(at(3), wide, made.back().key, 2), made.back().index);
    EXPECT_EQ(tree.child(other, "k3"), twin);
    EXPECT_EQ(tree.type_by_path("/wide/" + made.back().key)->index(), made.back().index);
  }
  EXPECT_EQ(tree.size(), 4u + kChildren);
  std::vector<NodeIndex> order;
  for (NodeIndex at = tree.node(wide).first_child; at != kNoNode; at = tree.node(at).next_sibling) order.push_back(at);
  ASSERT_EQ(order.size(), made.size());
  for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(order[i], made[i].index) << made[i].name;

  // Names that end alike under a type with few children: a name that
  // holds a '/' is never found, so it is added again each time, and a
  // plain name finds the first child whose name ends in it.
  const NodeIndex narrow = tree.subtype_or_add(at(4), kRoot, "narrow", 1);
  const NodeIndex plain = tree.subtype_or_add(at(4), narrow, "b", 2);
  const NodeIndex slashed = tree.subtype_or_add(at(4), narrow, "a/b", 2);
  const NodeIndex again = tree.subtype_or_add(at(5), narrow, "a/b", 2);
  EXPECT_NE(slashed, plain);
  EXPECT_NE(again, slashed);
  EXPECT_EQ(tree.child(narrow, "b"), plain);
  EXPECT_EQ(tree.subtype_or_add(at(5), narrow, "b", 2), plain);
}

// Path order is plain bytewise order of whole paths, whether the names let
// it come from a walk of the tree (every byte after '/') or not (a space, '-'
// and '.' sort before '/', so "/a b" comes before "/a/x").
TEST(ObjectTree, TypesComeInBytewisePathOrder) {
  struct Row {
    std::vector<std::string> added;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {{"/b/c", "/ab", "/a/z", "/a", "/a/b", "/\xC3\xA9", "/B"},
       {"/B", "/a", "/a/b", "/a/z", "/ab", "/b", "/b/c", "/\xC3\xA9"}},
      {{"/a/x", "/a.c", "/a-b", "/a b", "/a/x/y"},
       {"/a", "/a b", "/a-b", "/a.c", "/a/x", "/a/x/y"}},
      {{"/q/r/s", "/q/r 1", "/p"},
       {"/p", "/q", "/q/r", "/q/r 1", "/q/r/s"}},
  };
  for (const auto& row : rows) {
    auto tree = ObjectTree::make_default();
    for (const auto& path : row.added) add_path(tree, path, at(1));
    std::vector<std::string> paths;
    for (NodeIndex index : tree.types_in_path_order()) paths.push_back(tree.path(index));
    EXPECT_EQ(paths, row.expected) << row.added.front();
  }
}

TEST(ObjectTree, SmallerSpecificityTakesTheLocation) {
  auto tree = ObjectTree::make_default();
  NodeIndex a = tree.subtype_or_add(at(1), kRoot, "a", 3);
  EXPECT_EQ(tree.subtype_or_add(at(2), kRoot, "a", 3), a);
  EXPECT_EQ(tree.node(a).location, at(1));  // a tie keeps the earlier one
  tree.subtype_or_add(at(3), kRoot, "a", 4);
  EXPECT_EQ(tree.node(a).location, at(1));
  tree.subtype_or_add(at(4), kRoot, "a", 2);
  EXPECT_EQ(tree.node(a).location, at(4));
  EXPECT_EQ(tree.node(a).location_specificity, 2u);
  tree.subtype_or_add(at(5), kRoot, "a", 2);
  EXPECT_EQ(tree.node(a).location, at(4));
  // A deeper declaration passes through its intermediate types with its own
  // specificity; a source declaration of a shorter path wins over both.
  auto t2 = ObjectTree::make_default();
  add_path(t2, "/datum/x/y", at(1));
  NodeIndex datum = t2.type_by_path("/datum")->index();
  EXPECT_EQ(t2.node(datum).location, at(1));
  add_path(t2, "/datum", at(7));
  EXPECT_EQ(t2.node(datum).location, at(7));
  EXPECT_EQ(t2.node(t2.type_by_path("/datum/x")->index()).location, at(1));
}

TEST(ObjectTree, InsertVarReplacesValueAndKeepsOrder) {
  auto tree = ObjectTree::make_default();
  auto decl = [&](std::uint32_t line) { return VarDecl{ast::VarType{}, at(line), tree.take_decl_id()}; };
  tree.insert_var(kRoot, "a", VarInit{testing::lit(1), {}, {}, at(1), false}, decl(1));
  tree.insert_var(kRoot, "b", VarInit{testing::lit(2), {}, {}, at(2), false}, decl(2));
  VarInit cached{testing::lit(3), constants::Constant::make_int(3), {}, at(3), false};
  tree.insert_var(kRoot, "a", std::move(cached), std::nullopt);
  const TypeNode& root = tree.root().node();
  ASSERT_EQ(root.vars.size(), 2u);
  EXPECT_EQ(root.vars.at_index(0).first, "a");
  const VarEntry& a = root.vars.at_index(0).second;
  EXPECT_EQ(a.value.location, at(3));
  ASSERT_TRUE(a.declaration);
  EXPECT_EQ(a.declaration->location, at(1));  // no declaration given: the old one stays
  ASSERT_TRUE(a.value.constant);
  tree.insert_var(kRoot, "a", VarInit{std::nullopt, {}, {}, at(4), false}, decl(4));
  EXPECT_EQ(root.vars.at_index(0).second.declaration->location, at(4));
  EXPECT_FALSE(root.vars.at_index(0).second.value.constant);  // the whole value is replaced
  EXPECT_FALSE(root.vars.at_index(0).second.value.expression);
}

TEST(ObjectTree, VarsWrittenToTypesInTurnKeepTheirEntries) {
  // The types' var tables share one pool: tables that take turns move, and
  // a table past the pooled limit moves to the heap; trees moved into each
  // other take their pools along.
  auto tree = ObjectTree::make_default();
  const NodeIndex a = add_path(tree, "/a", at(1));
  const NodeIndex b = add_path(tree, "/b", at(1));
  auto value = [](int line) { return VarInit{std::nullopt, constants::Constant::make_int(line), {}, at(line), false}; };
  constexpr int kVars = 150;
  for (int i = 0; i < kVars; ++i) {
    tree.insert_var(a, "a" + std::to_string(i), value(i), std::nullopt);
    if (i % 3 == 0) tree.insert_var(b, "b" + std::to_string(i), value(i), std::nullopt);
    if (i % 7 == 0) tree.insert_var(a, "a0", value(1000 + i), std::nullopt);  // replaced in place
  }
  auto check = [&](const ObjectTree& t) {
    ASSERT_EQ(t.node(a).vars.size(), static_cast<std::size_t>(kVars));
    ASSERT_EQ(t.node(b).vars.size(), static_cast<std::size_t>(kVars / 3));
    for (int i = 0; i < kVars; ++i) {
      const auto& [name, entry] = t.node(a).vars.at_index(static_cast<std::size_t>(i));
      EXPECT_EQ(std::string_view(name), "a" + std::to_string(i));
      EXPECT_EQ(*entry.value.constant->as_int(), i == 0 ? 1000 + 147 : i);
      EXPECT_EQ(t.node(a).vars.find("a" + std::to_string(i)), &entry);
    }
    for (int i = 0; i < kVars / 3; ++i) {
      const auto& [name, entry] = t.node(b).vars.at_index(static_cast<std::size_t>(i));
      EXPECT_EQ(std::string_view(name), "b" + std::to_string(3 * i));
      EXPECT_EQ(entry.value.location, at(3 * i));
    }
  };
  check(tree);
  ObjectTree moved = std::move(tree);
  check(moved);
  ObjectTree other = ObjectTree::make_default();
  other.insert_var(kRoot, "x", value(1), std::nullopt);
  other = std::move(moved);  // the old types go before their pool
  check(other);
}

TEST(ObjectTree, RegisterProcDuplicatesAndLateDeclarations) {
  auto tree = ObjectTree::make_default();
  NodeIndex obj = add_path(tree, "/obj", at(1));
  error::Context ctx;
  // Two definitions: a duplicate error, and because a body exists, the hint.
  auto r1 = tree.register_proc(ctx, at(10), obj, "fire", ast::ProcDeclKind::Proc, {}, ProcCode::disabled());
  EXPECT_EQ(r1.previous_count, 0u);
  DeclId first_id = tree.node(obj).procs.find("fire")->declaration->id;
  auto r2 = tree.register_proc(ctx, at(20), obj, "fire", ast::ProcDeclKind::Proc, {}, ProcCode::disabled());
  EXPECT_EQ(r2.previous_count, 1u);
  const ProcEntry& fire = *tree.node(obj).procs.find("fire");
  ASSERT_EQ(fire.bodies.size(), 2u);
  EXPECT_EQ(fire.bodies[0].location, at(20));
  EXPECT_EQ(&r2.body, &fire.bodies[0]);
  EXPECT_EQ(fire.declaration->location, at(10));
  EXPECT_EQ(fire.declaration->id, first_id);
  ASSERT_EQ(ctx.errors.size(), 2u);
  EXPECT_EQ(ctx.errors[0].description, "duplicate definition of proc/fire");
  EXPECT_EQ(ctx.errors[0].severity, error::Severity::Error);
  EXPECT_EQ(ctx.errors[0].location, at(20));
  ASSERT_EQ(ctx.errors[0].notes.size(), 1u);
  EXPECT_EQ(ctx.errors[0].notes[0].description, "previous definition");
  EXPECT_EQ(ctx.errors[0].notes[0].location, at(10));
  EXPECT_EQ(ctx.errors[1].description, "override of /obj/fire precedes definition");
  EXPECT_EQ(ctx.errors[1].severity, error::Severity::Hint);
  EXPECT_EQ(ctx.errors[1].errortype, "override_precedes_definition");
  EXPECT_EQ(ctx.errors[1].location, at(10));
  ASSERT_EQ(ctx.errors[1].notes.size(), 1u);
  EXPECT_EQ(ctx.errors[1].notes[0].description, "/obj/proc/fire is defined here");
  EXPECT_EQ(ctx.errors[1].notes[0].location, at(20));
}

TEST(ObjectTree, OverrideBeforeDeclaration) {
  auto tree = ObjectTree::make_default();
  error::Context ctx;
  auto r1 = tree.register_proc(ctx, at(5), kRoot, "tick", std::nullopt, {}, ProcCode::disabled());
  auto r2 = tree.register_proc(ctx, at(6), kRoot, "tick", std::nullopt, {}, ProcCode::disabled());
  EXPECT_EQ(r1.previous_count, 0u);
  EXPECT_EQ(r2.previous_count, 1u);
  EXPECT_TRUE(ctx.errors.empty());
  DeclId next = tree.next_decl_id;
  auto r3 = tree.register_proc(ctx, at(9), kRoot, "tick", ast::ProcDeclKind::Verb, {}, ProcCode::builtin());
  EXPECT_EQ(r3.previous_count, 2u);
  const ProcEntry& tick = *tree.root().node().procs.find("tick");
  ASSERT_EQ(tick.bodies.size(), 3u);
  EXPECT_EQ(tick.bodies[0].location, at(9));
  EXPECT_TRUE(std::holds_alternative<ProcCode::Builtin>(tick.bodies[0].code.state));
  EXPECT_EQ(tick.bodies[1].location, at(5));
  EXPECT_EQ(tick.declaration->kind, ast::ProcDeclKind::Verb);
  EXPECT_EQ(tick.declaration->id, next);
  ASSERT_EQ(ctx.errors.size(), 1u);
  // The root's path is empty, so the name follows the slash at once.
  EXPECT_EQ(ctx.errors[0].description, "override of /tick precedes definition");
  EXPECT_EQ(ctx.errors[0].location, at(5));
  EXPECT_EQ(ctx.errors[0].notes[0].description, "/verb/tick is defined here");
}

TEST(ObjectTree, RegisterProcHintCanBeDisabledByConfiguration) {
  auto tree = ObjectTree::make_default();
  error::Context ctx;
  ctx.config.diagnostics.emplace("override_precedes_definition", config::WarningLevel::Disabled);
  tree.register_proc(ctx, at(1), kRoot, "p", std::nullopt, {}, ProcCode::disabled());
  tree.register_proc(ctx, at(2), kRoot, "p", ast::ProcDeclKind::Proc, {}, ProcCode::disabled());
  EXPECT_TRUE(ctx.errors.empty());
}

class NavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = ObjectTree::make_default();
    for (const char* p : {"/obj/item/gun", "/obj/a/deep/target", "/obj/b/target", "/mob", "/obj/item/mob"})
      add_path(tree, p, at(1));
  }
  std::string nav(std::string_view from, ast::PathOp op, std::string_view name) {
    auto r = tree.type_by_path(from)->navigate(op, name);
    return r ? r->display() : "none";
  }
  ObjectTree tree;
};

TEST_F(NavigationTest, Steps) {
  const struct {
    const char* from;
    ast::PathOp op;
    const char* name;
    const char* expected;
  } cases[] = {
      {"/obj", ast::PathOp::Slash, "item", "/obj/item"},
      {"/obj", ast::PathOp::Slash, "gun", "none"},
      {"", ast::PathOp::Slash, "obj", "/obj"},
      {"/obj/item", ast::PathOp::Dot, "gun", "/obj/item/gun"},
      {"/obj/item/gun", ast::PathOp::Dot, "b", "/obj/b"},       // via the path parent
      {"/obj/a", ast::PathOp::Dot, "mob", "/mob"},              // via the root's children
      {"/obj/item", ast::PathOp::Dot, "mob", "/obj/item/mob"},  // the nearest wins
      {"/obj/item", ast::PathOp::Dot, "nothing", "none"},
      {"/obj", ast::PathOp::Colon, "gun", "/obj/item/gun"},
      // both /obj/a/deep/target and /obj/b/target exist: /obj/a's subtree comes first
      {"/obj", ast::PathOp::Colon, "target", "/obj/a/deep/target"},
      {"/obj/b", ast::PathOp::Colon, "target", "/obj/b/target"},
      {"", ast::PathOp::Colon, "mob", "/mob"},  // a direct child before any subtree
      {"/mob", ast::PathOp::Colon, "gun", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(nav(c.from, c.op, c.name), c.expected) << c.from << " " << c.name;
}

TEST_F(NavigationTest, ColonSearchReachesTheBottomOfADeepChain) {
  NodeIndex cur = kRoot;
  for (int i = 0; i < 3000; ++i) cur = tree.subtype_or_add(at(1), cur, "n", 1);
  tree.subtype_or_add(at(1), cur, "leaf", 1);
  EXPECT_TRUE(tree.root().navigate(ast::PathOp::Colon, "leaf"));
}

TEST(ObjectTreeVars, LookupFollowsParentTypeChain) {
  auto tree = ObjectTree::make_default();
  NodeIndex obj = add_path(tree, "/obj", at(1));
  NodeIndex item = add_path(tree, "/obj/item", at(1));
  NodeIndex gun = add_path(tree, "/obj/item/gun", at(1));
  tree.node(obj).parent_type = kRoot;
  tree.node(item).parent_type = obj;
  tree.node(gun).parent_type = item;
  using constants::Constant;
  tree.insert_var(obj, "icon", VarInit{std::nullopt, Constant::make_string("obj.dmi"), {}, at(2), false}, std::nullopt);
  tree.insert_var(item, "name", VarInit{std::nullopt, Constant::make_string("item"), {}, at(3), false}, std::nullopt);
  tree.insert_var(gun, "icon", VarInit{testing::lit(1), std::nullopt, {}, at(4), false}, std::nullopt);
  tree.insert_var(kRoot, "g", VarInit{std::nullopt, Constant::make_int(5), {}, at(5), false}, std::nullopt);

  auto g = tree.type_at(gun);
  EXPECT_EQ(*g.var_constant("name").as_string(), "item");
  EXPECT_EQ(g.lookup_var("name"), tree.node(item).vars.find("name"));
  // gun lists icon without a cached value: the null, not the ancestor's value.
  EXPECT_EQ(g.lookup_var("icon"), tree.node(gun).vars.find("icon"));
  EXPECT_TRUE(g.var_constant("icon").is_null());
  EXPECT_EQ(*tree.type_at(item).var_constant("icon").as_string(), "obj.dmi");
  EXPECT_EQ(*g.var_constant("g").as_int(), 5);  // the chain ends at the root
  EXPECT_EQ(g.lookup_var("nothing"), nullptr);
  EXPECT_EQ(&g.var_constant("nothing"), &Constant::null());
  EXPECT_EQ(g.parent_type()->index(), item);

  // Before resolution nothing is inherited.
  auto fresh = ObjectTree::make_default();
  NodeIndex x = add_path(fresh, "/x", at(1));
  fresh.insert_var(kRoot, "g", VarInit{std::nullopt, Constant::make_int(5), {}, at(5), false}, std::nullopt);
  EXPECT_FALSE(fresh.type_at(x).parent_type());
  EXPECT_EQ(fresh.type_at(x).lookup_var("g"), nullptr);
}

TEST(ObjectTreeVars, LookupEndsOnParentTypeCycle) {
  auto tree = ObjectTree::make_default();
  NodeIndex a = add_path(tree, "/a", at(1));
  NodeIndex b = add_path(tree, "/b", at(1));
  tree.node(a).parent_type = b;
  tree.node(b).parent_type = a;
  EXPECT_EQ(tree.type_at(a).lookup_var("x"), nullptr);
  EXPECT_TRUE(tree.type_at(b).var_constant("x").is_null());
}

TEST(ObjectTreeDeathTest, FatalLookups) {
  auto tree = ObjectTree::make_default();
  EXPECT_EXIT(tree.expect_type("/obj/\"x\""), ::testing::ExitedWithCode(1), "type not found: \"/obj/\\\\\"x\\\\\"\"");
  EXPECT_EXIT(tree.expect_type(""), ::testing::ExitedWithCode(1), "type not found: \"\"");
  EXPECT_EXIT(tree.type_at(1), ::testing::ExitedWithCode(1), "node index out of range");
  EXPECT_EXIT(tree.subtype_or_add(at(1), 7, "x", 1), ::testing::ExitedWithCode(1), "node index out of range");
}

}  // namespace
}  // namespace tarnwick::objtree
