#include <algorithm>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "tarnwick/constants.h"
#include "tarnwick/objtree.h"
#include "tree_fixture.h"

namespace tarnwick::constants {
namespace {

using testing::bin;
using testing::BinaryOp;
using testing::call;
using testing::ident;
using testing::num;
using testing::str;
using testing::TreeFixture;
using Flags = ast::VarTypeFlags;

std::optional<Constant> cached(TreeFixture& f, std::string_view path, std::string_view name) {
  const auto* e = f.entry(path, name);
  if (e == nullptr) return std::nullopt;
  if (!e->value.evaluated()) return std::nullopt;
  return *e->value.constant;
}

// Every case runs twice: on a tree that keeps its initialisers, and on one
// that keeps only values, as a loader's does (values that name nothing
// folded when stored, the other trees dropped once evaluated). Both must
// evaluate to the same values and the same diagnostics.
class EvaluateAll : public ::testing::TestWithParam<bool> {
 protected:
  TreeFixture fixture() const { return TreeFixture(GetParam()); }
};
using ConstantIdentLookup = EvaluateAll;

std::string stored_as(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "ValuesOnly" : "KeepingInitialisers";
}

/// The cached integer of a var; -1 when nothing or no integer is cached.
std::int32_t cached_int(TreeFixture& f, std::string_view path, std::string_view name) {
  auto c = cached(f, path, name);
  return c && c->as_int() ? *c->as_int() : -1;
}

TEST_P(EvaluateAll, FoldsOverridesInTheScopeOfTheTypeThatListsThem) {
  TreeFixture f = fixture();
  f.declare("/a", "x", num(1));
  f.declare("/a", "y", bin(BinaryOp::Add, ident("x"), num(1)));
  f.set("/a/b", "x", num(10));
  f.set("/a/b", "y", bin(BinaryOp::Mul, ident("x"), num(2)));
  f.set("/a/c", "x", num(100));  // /a/c inherits y, folded on /a
  f.link_by_path();
  evaluate_all(f.context, f.tree);

  EXPECT_TRUE(f.context.errors.empty());
  EXPECT_EQ(cached_int(f, "/a", "y"), 2);
  EXPECT_EQ(cached_int(f, "/a/b", "y"), 20);
  const auto& inherited = f.tree.type_at(f.type("/a/c")).var_constant("y");
  ASSERT_TRUE(inherited.as_int());
  EXPECT_EQ(*inherited.as_int(), 2);
}

TEST_P(EvaluateAll, ReportsOverridesOfUndeclaredVars) {
  TreeFixture f = fixture();
  const auto loc = f.set("/a/b", "ghost", num(1));
  f.link_by_path();
  evaluate_all(f.context, f.tree);
  ASSERT_EQ(f.context.errors.size(), 1u);
  EXPECT_EQ(f.context.errors[0].description, "undefined var 'ghost' on type '/a/b'");
  EXPECT_EQ(f.context.errors[0].location, loc);
  EXPECT_FALSE(cached(f, "/a/b", "ghost"));
}

TEST_P(EvaluateAll, SkipsNonConstGlobalsAndStaticsUntilReferenced) {
  TreeFixture f = fixture();
  f.declare("", "global_plain", num(7));
  f.declare("", "global_const", num(8), Flags::CONST);
  f.declare("", "referenced", num(9));
  f.declare("/t", "s", num(3), Flags::STATIC);
  f.declare("/t", "sc", num(4), Flags::STATIC | Flags::CONST);
  f.declare("/t", "p", num(5), Flags::PROTECTED);
  f.declare("/t", "uses_global", bin(BinaryOp::Add, ident("referenced"), num(1)));
  f.link_by_path();
  evaluate_all(f.context, f.tree);

  EXPECT_TRUE(f.context.errors.empty()) << f.context.errors[0].description;
  EXPECT_FALSE(cached(f, "", "global_plain"));
  EXPECT_EQ(cached_int(f, "", "global_const"), 8);
  EXPECT_EQ(cached_int(f, "", "referenced"), 9);
  EXPECT_EQ(cached_int(f, "/t", "uses_global"), 10);
  EXPECT_FALSE(cached(f, "/t", "s"));
  EXPECT_FALSE(cached(f, "/t", "p"));
  EXPECT_EQ(cached_int(f, "/t", "sc"), 4);
}

TEST_P(EvaluateAll, ReportsReferenceFailuresAtTheReferringVar) {
  struct Row {
    const char* name;
    std::uint8_t target_flags;
    std::string expected;
  };
  const Row rows[] = {
      {"static", Flags::STATIC, "non-const-evaluable variable: target"},
      {"protected", Flags::PROTECTED, "non-const-evaluable variable: target"},
  };
  for (const auto& row : rows) {
    TreeFixture f = fixture();
    f.declare("/t", "target", num(1), row.target_flags);
    const auto loc = f.declare("/t", "user", bin(BinaryOp::Add, ident("target"), num(1)));
    f.link_by_path();
    evaluate_all(f.context, f.tree);
    ASSERT_EQ(f.context.errors.size(), 1u) << row.name;
    EXPECT_EQ(f.context.errors[0].description, row.expected) << row.name;
    // The failure is reported where the target's value is written.
    EXPECT_NE(f.context.errors[0].location, loc) << row.name;
    EXPECT_FALSE(cached(f, "/t", "user")) << row.name;
  }
}

TEST_P(EvaluateAll, ReportsCyclesWithoutCachingAnyMember) {
  TreeFixture f = fixture();
  f.declare("/t", "self", bin(BinaryOp::Add, ident("self"), num(1)));
  f.declare("/t", "a", ident("b"));
  f.declare("/t", "b", ident("a"));
  f.link_by_path();
  evaluate_all(f.context, f.tree);
  EXPECT_EQ(f.descriptions(),
            (std::vector<std::string>{"recursive constant reference: self",
                                      "recursive constant reference: a",
                                      "recursive constant reference: b"}));
  EXPECT_FALSE(cached(f, "/t", "self"));
  EXPECT_FALSE(cached(f, "/t", "a"));
  EXPECT_FALSE(cached(f, "/t", "b"));
  for (const auto& e : f.context.errors) EXPECT_FALSE(e.location.line == 0);
}

TEST_P(EvaluateAll, RefoldsAFailedVarOnLaterReferences) {
  TreeFixture f = fixture();
  f.declare("/t", "broken", call("foo"));
  f.declare("/t", "user", bin(BinaryOp::Add, ident("broken"), num(1)));
  f.link_by_path();
  evaluate_all(f.context, f.tree);
  EXPECT_EQ(f.descriptions(), (std::vector<std::string>{"non-constant function call: foo",
                                                        "non-constant function call: foo"}));
}

TEST_P(EvaluateAll, DeclarationsWithoutValuesCacheNulls) {
  TreeFixture f = fixture();
  f.declare("/t", "plain", std::nullopt);
  f.declare("/t", "typed", std::nullopt, 0, {"list"});
  f.link_by_path();
  evaluate_all(f.context, f.tree);
  auto plain = cached(f, "/t", "plain");
  auto typed = cached(f, "/t", "typed");
  ASSERT_TRUE(plain && typed);
  ASSERT_TRUE(plain->null_type_path());
  EXPECT_TRUE(plain->null_type_path()->empty());
  ASSERT_TRUE(typed->null_type_path());
  EXPECT_EQ(*typed->null_type_path(), (ast::TreePath{"list"}));
}

// A lookup that demands a const var must fail the same way whether or not
// the var was already folded and cached.
TEST_P(ConstantIdentLookup, MustBeConstDoesNotDependOnEvaluationOrder) {
  for (bool evaluate_first : {false, true}) {
    TreeFixture f = fixture();
    f.declare("/t", "v", num(3));
    f.declare("/t", "k", num(4), Flags::CONST);
    f.link_by_path();
    if (evaluate_first) evaluate_all(f.context, f.tree);
    ASSERT_EQ(cached(f, "/t", "v").has_value(), evaluate_first);

    ConstantFolder folder;
    folder.tree = &f.tree;
    auto v = folder.recursive_lookup(f.type("/t"), "v", true);
    ASSERT_TRUE(std::holds_alternative<error::DMError>(v)) << evaluate_first;
    EXPECT_EQ(std::get<error::DMError>(v).description, "non-const variable: v");
    auto k = folder.recursive_lookup(f.type("/t"), "k", true);
    ASSERT_TRUE(std::holds_alternative<Constant>(k));
    EXPECT_EQ(*std::get<Constant>(k).as_int(), 4);
  }
}

TEST_P(ConstantIdentLookup, WalksUpTheParentTypeChain) {
  TreeFixture f = fixture();
  f.declare("/a", "x", num(2));
  f.set("/a/b", "x", num(5));
  f.type("/a/b/c/d");
  f.link_by_path();
  ConstantFolder folder;
  folder.tree = &f.tree;
  auto x = folder.recursive_lookup(f.type("/a/b/c/d"), "x", false);
  ASSERT_TRUE(std::holds_alternative<Constant>(x));
  EXPECT_EQ(*std::get<Constant>(x).as_int(), 5);
  auto missing = folder.recursive_lookup(f.type("/a/b/c/d"), "nothing", false);
  ASSERT_TRUE(std::holds_alternative<error::DMError>(missing));
  EXPECT_EQ(std::get<error::DMError>(missing).description, "unknown variable: nothing");

  ConstantFolder treeless;
  auto none = treeless.recursive_lookup(0, "x", false);
  ASSERT_TRUE(std::holds_alternative<error::DMError>(none));
  EXPECT_EQ(std::get<error::DMError>(none).description,
            "cannot reference variables in this context");
}

TEST_P(ConstantIdentLookup, CyclicParentLinksEndTheWalk) {
  TreeFixture f = fixture();
  const auto a = f.type("/a");
  const auto b = f.type("/b");
  f.set("/a", "x", num(1));
  f.tree.node(a).parent_type = b;
  f.tree.node(b).parent_type = a;
  ConstantFolder folder;
  folder.tree = &f.tree;
  auto x = folder.recursive_lookup(a, "y", false);
  EXPECT_TRUE(std::holds_alternative<error::DMError>(x));
  evaluate_all(f.context, f.tree);
  EXPECT_EQ(f.descriptions(), (std::vector<std::string>{"undefined var 'x' on type '/a'"}));
}

// Declarations are found along parent-type links whatever order the types
// were made in: an ancestor made after its subtypes, long chains of
// overrides, and overrides that meet a known answer half-way up.
TEST_P(EvaluateAll, FindsDeclarationsAlongLinksInAnyOrder) {
  TreeFixture f = fixture();
  const auto low = f.type("/low");
  const auto mid = f.type("/mid");
  const auto top = f.type("/top");
  f.set("/low", "s", num(1));
  f.set("/low", "x", bin(BinaryOp::Add, ident("x"), num(0)));
  f.set("/mid", "s", num(2));
  f.set("/mid", "z", num(20));
  f.declare("/top", "s", num(3), Flags::STATIC);
  f.declare("/top", "x", num(4));
  f.declare("/top", "y", num(5));
  f.declare("/top", "z", num(6));
  f.set("/low", "y", bin(BinaryOp::Add, ident("z"), num(1)));
  f.tree.node(low).parent_type = mid;
  f.tree.node(mid).parent_type = top;
  f.tree.node(top).parent_type = objtree::kRoot;
  evaluate_all(f.context, f.tree);
  // The overrides of a static var are left alone; x on /low reads itself,
  // a recursive reference; y on /low reads the z that /mid overrides.
  EXPECT_EQ(f.descriptions(), (std::vector<std::string>{"recursive constant reference: x"}));
  EXPECT_FALSE(cached(f, "/low", "s"));
  EXPECT_FALSE(cached(f, "/mid", "s"));
  EXPECT_EQ(cached_int(f, "/low", "y"), 21);
  EXPECT_EQ(cached_int(f, "/mid", "z"), 20);
  EXPECT_EQ(cached_int(f, "/top", "x"), 4);
  EXPECT_EQ(cached_int(f, "/top", "z"), 6);
}

// Overrides two links below a type with more vars than a position in the
// entry's padding can hold: each override still finds its own declaration
// (a static one is left alone, a plain one folds), whether the declaration
// sits early in the type's vars or beyond the 65,535th.
TEST_P(EvaluateAll, OverridesFindDeclarationsAnywhereInABigType) {
  TreeFixture f = fixture();
  const auto low = f.type("/low");
  const auto mid = f.type("/mid");
  const auto top = f.type("/top");
  constexpr int kVars = 65540;
  const std::vector<int> statics = {100, 65538};
  const std::vector<int> plain = {101, 65537, 65539};
  for (int i = 0; i < kVars; ++i) {
    const bool is_static = std::find(statics.begin(), statics.end(), i) != statics.end();
    f.declare("/top", fmt::format("v{}", i), num(i), is_static ? Flags::STATIC : 0);
  }
  for (const int i : statics) {
    f.set("/mid", fmt::format("v{}", i), num(-i));
    f.set("/low", fmt::format("v{}", i), num(-2 * i));
  }
  for (const int i : plain) {
    f.set("/mid", fmt::format("v{}", i), num(-i));
    f.set("/low", fmt::format("v{}", i), num(-2 * i));
  }
  f.tree.node(low).parent_type = mid;
  f.tree.node(mid).parent_type = top;
  f.tree.node(top).parent_type = objtree::kRoot;
  evaluate_all(f.context, f.tree);
  EXPECT_TRUE(f.context.errors.empty()) << f.context.errors[0].description;
  for (const int i : statics) {
    EXPECT_FALSE(cached(f, "/low", fmt::format("v{}", i))) << i;
    EXPECT_FALSE(cached(f, "/mid", fmt::format("v{}", i))) << i;
  }
  for (const int i : plain) {
    EXPECT_EQ(cached_int(f, "/low", fmt::format("v{}", i)), -2 * i) << i;
    EXPECT_EQ(cached_int(f, "/mid", fmt::format("v{}", i)), -i) << i;
    EXPECT_EQ(cached_int(f, "/top", fmt::format("v{}", i)), i) << i;
  }
}

TEST_P(EvaluateAll, CyclesOfLinksEndTheDeclarationSearch) {
  TreeFixture f = fixture();
  // p and q link to each other; q declares x, so p's override has it.
  const auto p = f.type("/p");
  const auto q = f.type("/q");
  f.set("/p", "x", num(6));
  f.declare("/q", "x", num(5));
  f.tree.node(p).parent_type = q;
  f.tree.node(q).parent_type = p;
  // t leads into a cycle of m and n, neither of which lists y.
  const auto t = f.type("/t");
  const auto m = f.type("/m");
  const auto n = f.type("/n");
  f.set("/t", "y", num(1));
  f.tree.node(t).parent_type = m;
  f.tree.node(m).parent_type = n;
  f.tree.node(n).parent_type = m;
  // u and v override z in a cycle with no declaration of it.
  const auto u = f.type("/u");
  const auto v = f.type("/v");
  f.set("/u", "z", num(1));
  f.set("/v", "z", num(2));
  f.tree.node(u).parent_type = v;
  f.tree.node(v).parent_type = u;
  evaluate_all(f.context, f.tree);
  EXPECT_EQ(f.descriptions(), (std::vector<std::string>{"undefined var 'y' on type '/t'",
                                                        "undefined var 'z' on type '/u'",
                                                        "undefined var 'z' on type '/v'"}));
  EXPECT_EQ(cached_int(f, "/p", "x"), 6);
  EXPECT_EQ(cached_int(f, "/q", "x"), 5);
}

// A second evaluation looks the declarations up afresh.
TEST_P(EvaluateAll, SeesDeclarationsAddedSinceAnEarlierRun) {
  TreeFixture f = fixture();
  f.set("/a/b", "ghost", num(1));
  f.link_by_path();
  evaluate_all(f.context, f.tree);
  ASSERT_EQ(f.descriptions(), (std::vector<std::string>{"undefined var 'ghost' on type '/a/b'"}));
  f.declare("/a", "ghost", num(2));
  f.link_by_path();
  evaluate_all(f.context, f.tree);
  EXPECT_EQ(f.context.errors.size(), 1u);
  EXPECT_EQ(cached_int(f, "/a/b", "ghost"), 1);
}

// What a run learnt about an entry never answers a later run, however many
// runs came before (the marks runs leave are numbered and wrap around).
TEST_P(EvaluateAll, LaterRunsSeeNewDeclarationsAfterManyRuns) {
  for (const int earlier : {2, 126, 127, 128, 254, 300}) {
    TreeFixture f = fixture();
    f.set("/a/b", "ghost", num(1));
    f.link_by_path();
    for (int i = 0; i < earlier; ++i) evaluate_all(f.context, f.tree);
    ASSERT_EQ(f.context.errors.size(), static_cast<std::size_t>(earlier)) << earlier;
    f.declare("/a", "ghost", num(2));
    evaluate_all(f.context, f.tree);
    EXPECT_EQ(f.context.errors.size(), static_cast<std::size_t>(earlier)) << earlier;
    EXPECT_EQ(cached_int(f, "/a/b", "ghost"), 1) << earlier;
  }
}

// Each var refers to the next one, so evaluating the first walks the whole
// chain; past the nesting limit it must fail with a diagnostic, not overflow.
TEST_P(EvaluateAll, LongReferenceChainsAreBounded) {
  constexpr int kChain = 500;
  TreeFixture f = fixture();
  const auto name = [](int i) { return fmt::format("v{}", i); };
  for (int i = 0; i < kChain; ++i) {
    auto next = ident(name(i + 1));
    f.declare("/t", name(i),
              i + 1 == kChain ? num(0) : bin(BinaryOp::Add, std::move(next), num(1)));
  }
  f.link_by_path();
  evaluate_all(f.context, f.tree);
  ASSERT_FALSE(f.context.errors.empty());
  EXPECT_NE(f.context.errors[0].description.find("nested more than"), std::string::npos)
      << f.context.errors[0].description;
  // The tail of the chain is short enough to fold.
  EXPECT_EQ(cached_int(f, "/t", name(kChain - 3)), 2);
  EXPECT_FALSE(cached(f, "/t", "v0"));
}

// Many names looked up from types deep in one chain and from a branch beside
// it: walks up the chain pass the same types again and again, so far more
// of them than a run keeps track of at once. Each lookup still ends at the
// nearest type that lists the name: an override halfway up, the declaration
// at the top, or the type's own override; names too long to be held in
// place take the same walks.
TEST_P(EvaluateAll, LookupsFromManyTypesFindTheNearestListing) {
  constexpr int kNames = 600;
  TreeFixture f = fixture();
  const auto v = [](int i) { return fmt::format("v{}", i); };
  const std::string long_name = "a_var_with_a_rather_long_name";
  f.declare("/a", long_name, num(1));
  for (int i = 0; i < kNames; ++i) f.declare("/a", v(i), num(i));
  f.set("/a/b/c", long_name, num(2));
  for (int i = 0; i < kNames; i += 7) f.set("/a/b/c", v(i), num(1000 + i));
  f.declare("/a/b/c/d/e", "long_seen", ident(long_name));
  for (int i = 0; i < kNames; ++i) f.declare("/a/b/c/d/e", fmt::format("r{}", i), ident(v(i)));
  for (int i = 0; i < kNames; i += 5) f.set("/a/b/c/d/e/g", v(i), num(-i));
  for (int i = 0; i < kNames; ++i) {
    f.declare("/a/b/c/d/e/g", fmt::format("q{}", i), bin(BinaryOp::Add, ident(v(i)), num(1)));
  }
  f.declare("/a/b/f", "long_seen", ident(long_name));
  for (int i = 0; i < kNames; ++i) f.declare("/a/b/f", fmt::format("s{}", i), ident(v(i)));
  f.link_by_path();
  evaluate_all(f.context, f.tree);

  EXPECT_TRUE(f.context.errors.empty()) << f.context.errors[0].description;
  EXPECT_EQ(cached_int(f, "/a/b/c/d/e", "long_seen"), 2);
  EXPECT_EQ(cached_int(f, "/a/b/f", "long_seen"), 1);
  for (int i = 0; i < kNames; ++i) {
    const int above_e = i % 7 == 0 ? 1000 + i : i;
    EXPECT_EQ(cached_int(f, "/a/b/c/d/e", fmt::format("r{}", i)), above_e) << i;
    EXPECT_EQ(cached_int(f, "/a/b/c/d/e/g", fmt::format("q{}", i)), (i % 5 == 0 ? -i : above_e) + 1) << i;
    EXPECT_EQ(cached_int(f, "/a/b/f", fmt::format("s{}", i)), i) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Stored, EvaluateAll, ::testing::Bool(), stored_as);
INSTANTIATE_TEST_SUITE_P(Stored, ConstantIdentLookup, ::testing::Bool(), stored_as);

}  // namespace
}  // namespace tarnwick::constants
