#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tarnwick/objtree.h"
#include "tree_fixture.h"

namespace tarnwick::objtree {
namespace {

using testing::ident;
using testing::prefab;
using testing::str;
using testing::TreeFixture;

/// The platform types the fixed rules name, as the built-ins provide them.
void add_platform_types(TreeFixture& f) {
  for (auto p : {"/datum", "/world", "/savefile", "/list", "/client", "/atom", "/atom/movable",
                 "/turf", "/area", "/obj", "/mob"}) {
    f.type(p);
  }
}

std::string parent_of(TreeFixture& f, std::string_view path) {
  const auto& node = f.tree.node(f.type(path));
  if (node.parent_type == kNoNode) return "(none)";
  if (node.parent_type == kRoot) return "(root)";
  return f.tree.path(node.parent_type);
}

TEST(ResolveParentTypes, DefaultsAndFixedParents) {
  TreeFixture f;
  add_platform_types(f);
  f.type("/datum/a/b/c");
  f.type("/gadget");
  f.set("/obj", "parent_type", prefab({"mob"}));  // not consulted
  f.declare("/world", "parent_type", std::nullopt);  // a declaration alone is fine
  f.tree.resolve_parent_types(f.context);

  EXPECT_TRUE(f.context.errors.empty()) << f.context.errors[0].description;
  const std::pair<const char*, const char*> rows[] = {
      {"/datum", "(root)"},       {"/world", "(root)"},       {"/savefile", "(root)"},
      {"/list", "(root)"},        {"/client", "(root)"},      {"/atom", "/datum"},
      {"/atom/movable", "/atom"}, {"/turf", "/atom"},         {"/area", "/atom"},
      {"/obj", "/atom/movable"},  {"/mob", "/atom/movable"},  {"/gadget", "/datum"},
      {"/datum/a", "/datum"},     {"/datum/a/b/c", "/datum/a/b"},
  };
  for (const auto& [path, parent] : rows) EXPECT_EQ(parent_of(f, path), parent) << path;
  EXPECT_EQ(f.tree.node(kRoot).parent_type, kNoNode);
}

struct ParentTypeRow {
  const char* path;
  std::optional<ast::Expression> value;
  const char* parent;
  std::string diagnostic;  // empty: none
};

/// `parent_type` values of every kind, with the parent and diagnostic each
/// gives on a tree holding the platform types, /obj/item and /x.
std::vector<ParentTypeRow> parent_type_rows() {
  using Row = ParentTypeRow;
  std::vector<Row> rows;
  rows.push_back({"/x/prefab", prefab({"obj", "item"}), "/obj/item", ""});
  rows.push_back({"/x/text", str("/obj/item"), "/obj/item", ""});
  std::vector<std::pair<std::string, ast::Expression>> overrides;
  overrides.emplace_back("icon", testing::res("a.dmi"));
  rows.push_back({"/x/overrides", prefab({"obj", "item"}, std::move(overrides)), "/x",
                  "bad parent_type: /obj/item {icon = 'a.dmi'}"});
  rows.push_back({"/x/resource", testing::res("obj.dmi"), "/x", "bad parent_type: 'obj.dmi'"});
  rows.push_back({"/x/missing", prefab({"nope"}), "(root)", "bad parent type for /x/missing: /nope"});
  rows.push_back({"/x/partial", prefab({"obj", "nope"}), "(root)", "bad parent type for /x/partial: /obj/nope"});
  rows.push_back({"/x/deeper", prefab({"obj", "item", "more"}), "(root)",
                  "bad parent type for /x/deeper: /obj/item/more"});
  rows.push_back({"/client", prefab({"datum"}), "/datum", ""});
  rows.push_back({"/x/up", prefab({"x"}), "/x", ""});
  rows.push_back({"/x/empty", str(""), "(root)", "bad parent type for /x/empty: "});
  rows.push_back({"/x/name", ident("somewhere"), "/x", "cannot reference variables in this context"});
  rows.push_back({"/datum", prefab({"obj"}), "(root)", "not allowed to change /datum/parent_type"});
  rows.push_back({"/x/declared", std::nullopt, "/x", ""});
  return rows;
}

TEST(ResolveParentTypes, ParentTypeVarValues) {
  std::vector<ParentTypeRow> rows = parent_type_rows();
  for (auto& row : rows) {
    TreeFixture f;
    add_platform_types(f);
    f.type("/obj/item");
    f.type("/x");
    const auto loc = f.set(row.path, "parent_type", std::move(row.value));
    f.tree.resolve_parent_types(f.context);
    EXPECT_EQ(parent_of(f, row.path), row.parent) << row.path;
    if (row.diagnostic.empty()) {
      EXPECT_TRUE(f.context.errors.empty()) << row.path << ": " << f.context.errors[0].description;
    } else {
      ASSERT_EQ(f.context.errors.size(), 1u) << row.path;
      const auto& e = f.context.errors[0];
      EXPECT_EQ(e.description, row.diagnostic);
      EXPECT_EQ(e.severity, error::Severity::Error);
      EXPECT_EQ(e.location, loc) << row.path;
      EXPECT_TRUE(e.notes.empty());
    }
  }
}

// All of them in one tree, among types that list no `parent_type`: each
// settles as it does alone, and the diagnostics come in path order.
TEST(ResolveParentTypes, ParentTypeVarValuesInOneTree) {
  std::vector<ParentTypeRow> rows = parent_type_rows();
  TreeFixture f;
  add_platform_types(f);
  f.type("/obj/item");
  f.type("/x");
  std::vector<std::pair<std::string, std::string>> expected;  // path, diagnostic
  for (auto& row : rows) {
    f.type(std::string(row.path) + "/plain");
    f.set(row.path, "parent_type", std::move(row.value));
    if (!row.diagnostic.empty()) expected.emplace_back(row.path, row.diagnostic);
  }
  f.tree.resolve_parent_types(f.context);
  for (const auto& row : rows) {
    EXPECT_EQ(parent_of(f, row.path), row.parent) << row.path;
    EXPECT_EQ(parent_of(f, std::string(row.path) + "/plain"), row.path);
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(f.context.errors.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(f.context.errors[i].description, expected[i].second) << expected[i].first;
  }
}

// Types settled one after another that name the same parent, a prefix of
// it, a longer path or a missing one, in turn: each gets its own answer, a
// missing parent is reported each time it is named.
TEST(ResolveParentTypes, TypesNamingParentsInTurn) {
  TreeFixture f;
  add_platform_types(f);
  f.type("/obj/item");
  f.type("/x");
  std::vector<ParentTypeRow> rows;
  rows.push_back({"/x/a1", prefab({"obj", "item"}), "/obj/item", ""});
  rows.push_back({"/x/a2", prefab({"obj", "item"}), "/obj/item", ""});
  rows.push_back({"/x/a3", prefab({"obj"}), "/obj", ""});
  rows.push_back({"/x/a4", prefab({"obj", "nope"}), "(root)", "bad parent type for /x/a4: /obj/nope"});
  rows.push_back({"/x/a5", prefab({"obj", "nope"}), "(root)", "bad parent type for /x/a5: /obj/nope"});
  rows.push_back({"/x/a6", prefab({"obj", "item"}), "/obj/item", ""});
  rows.push_back({"/x/a7", prefab({"obj", "item", "nope"}), "(root)", "bad parent type for /x/a7: /obj/item/nope"});
  rows.push_back({"/x/a8", str("/mob"), "/mob", ""});
  rows.push_back({"/x/a9", prefab({"obj", "item"}), "/obj/item", ""});
  for (auto& row : rows) f.set(row.path, "parent_type", std::move(row.value));
  f.tree.resolve_parent_types(f.context);
  std::vector<std::string> expected;
  for (const auto& row : rows) {
    EXPECT_EQ(parent_of(f, row.path), row.parent) << row.path;
    if (!row.diagnostic.empty()) expected.push_back(row.diagnostic);
  }
  std::vector<std::string> reported;
  for (const auto& e : f.context.errors) reported.push_back(e.description);
  EXPECT_EQ(reported, expected);
}

// Links that name each other, or a descendant, are cut at the type whose link
// closes the loop, which then inherits from the root: every walk up ends.
TEST(ResolveParentTypes, CutsCyclesOnceWithADiagnostic) {
  TreeFixture f;
  add_platform_types(f);
  f.set("/p", "parent_type", prefab({"q"}));
  const auto q_loc = f.set("/q", "parent_type", prefab({"p"}));
  const auto self_loc = f.set("/s", "parent_type", str("/s"));
  f.set("/down", "parent_type", prefab({"down", "under"}));
  f.type("/down/under");
  f.tree.resolve_parent_types(f.context);

  ASSERT_EQ(f.context.errors.size(), 3u);
  EXPECT_EQ(f.context.errors[0].description,
            "cyclic parent type: /down -> /down/under -> /down; /down/under now inherits from the root");
  EXPECT_EQ(f.context.errors[1].description,
            "cyclic parent type: /p -> /q -> /p; /q now inherits from the root");
  EXPECT_EQ(f.context.errors[1].location, q_loc);
  EXPECT_EQ(f.context.errors[2].description,
            "cyclic parent type: /s -> /s; /s now inherits from the root");
  EXPECT_EQ(f.context.errors[2].location, self_loc);
  EXPECT_EQ(parent_of(f, "/p"), "/q");
  EXPECT_EQ(parent_of(f, "/q"), "(root)");
  EXPECT_EQ(parent_of(f, "/s"), "(root)");

  // No chain is longer than the tree.
  for (NodeIndex i = 1; i < f.tree.size(); ++i) {
    NodeIndex at = i;
    std::size_t steps = 0;
    while (at != kRoot && steps <= f.tree.size()) {
      at = f.tree.node(at).parent_type;
      ++steps;
    }
    EXPECT_EQ(at, kRoot) << f.tree.path(i);
  }
}

// Diagnostics come in path order, and the cut link is the one that closes
// the loop in that order, whatever order the types were made in.
TEST(ResolveParentTypes, ReportsInPathOrderWhateverTheOrderTypesWereMade) {
  TreeFixture f;
  add_platform_types(f);
  f.set("/z/bad", "parent_type", prefab({"nope"}));
  f.type("/m/fine");
  const auto q_loc = f.set("/q", "parent_type", prefab({"p"}));
  f.set("/p", "parent_type", prefab({"q"}));
  f.set("/a/bad", "parent_type", str("/gone"));
  f.tree.resolve_parent_types(f.context);

  const char* const expected[] = {
      "bad parent type for /a/bad: /gone",
      "bad parent type for /z/bad: /nope",
      "cyclic parent type: /p -> /q -> /p; /q now inherits from the root",
  };
  ASSERT_EQ(f.context.errors.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(f.context.errors[i].description, expected[i]);
  EXPECT_EQ(f.context.errors[2].location, q_loc);
  EXPECT_EQ(parent_of(f, "/p"), "/q");
  EXPECT_EQ(parent_of(f, "/q"), "(root)");
  EXPECT_EQ(parent_of(f, "/m/fine"), "/m");
}

}  // namespace
}  // namespace tarnwick::objtree
