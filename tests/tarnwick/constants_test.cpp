/*
 * Checks how constant values are printed, compared, tested for truth and copied, mostly through
 * tables whose rows pair a built value with its expected result. Short helpers build the values,
 * so a row reads almost like the constant it describes, and nested lists, prefabs and calls are
 * composed from the same helpers. Two text forms matter: display() gives source-like text, while
 * debug_text() exposes the exact kind and structure. The debug form also serves as failure output
 * and as the fingerprint by which the copy and move tests recognise a value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tarnwick/constants.h"
#include "tarnwick/lexer.h"

namespace tarnwick::constants {
namespace {

// NaN never equals itself under the built-in ==, so tests using this value compare texts or call
// equals() rather than comparing floats directly.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

Constant I(std::int32_t v) { return Constant::make_int(v); }
Constant F(float v) { return Constant::make_float(v); }
Constant S(std::string s) { return Constant::make_string(std::move(s)); }
// An entry without a value holds nullopt, which is distinct from an entry whose value is the null
// constant; the equality table relies on that difference.
ConstPair P(Constant a) { return ConstPair{std::move(a), std::nullopt}; }
ConstPair KV(Constant a, Constant b) { return ConstPair{std::move(a), std::move(b)}; }
// Vars go in one by one in the order given, and that order shows in both text forms and counts in
// equality. A repeated name would overwrite the earlier value instead of adding a second entry.
Pop pop(ast::TreePath path, std::vector<std::pair<std::string, Constant>> vars = {}) {
  Pop p{std::move(path), {}};
  for (auto& [k, v] : vars) p.vars.insert_or_assign(k, std::move(v));
  return p;
}

// List separators depend on the entry before them: a keyed entry is followed by a comma and a
// space, a plain one by a bare comma, so a keyed first entry gives list("a" = 1, 2,3). Arguments
// of new and of calls use a comma and a space throughout. Absent arguments print as new, while
// present but empty ones print as new(). Vars of a prefab are joined by semicolons.
TEST(ConstantDisplay, Table) {
  const struct {
    Constant value;
    std::string expected;
  } cases[] = {
      {Constant::null(), "null"},
      {Constant::make_typed_null({"obj", "item"}), "null"},
      {I(7), "7"},
      {I(-3), "-3"},
      {F(1.5f), "1.5"},
      {S("hi"), "\"hi\""},
      {Constant::make_resource("a\"b.dmi"), "'a\"b.dmi'"},
      {Constant::make_list({P(I(1)), P(I(2)), P(I(3))}), "list(1,2,3)"},
      {Constant::make_list({KV(S("a"), I(1)), P(I(2)), P(I(3))}), "list(\"a\" = 1, 2,3)"},
      {Constant::make_list({P(I(1)), KV(S("b"), I(2))}), "list(1,\"b\" = 2)"},
      {Constant::make_list({}), "list()"},
      {Constant::make_new(pop({"obj", "item"}), ConstArgs{P(I(1)), P(I(2))}), "new /obj/item(1, 2)"},
      {Constant::make_new(pop({"obj", "item"}), std::nullopt), "new /obj/item"},
      {Constant::make_new(std::nullopt, ConstArgs{}), "new()"},
      {Constant::make_new(std::nullopt, std::nullopt), "new"},
      {Constant::make_new(pop({"obj"}, {{"a", I(1)}}), ConstArgs{KV(S("k"), I(2))}), "new /obj {a = 1}(\"k\" = 2)"},
      {Constant::make_call(ConstFn::Icon, {P(S("a.dmi")), KV(S("icon_state"), S("on"))}),
       "icon(\"a.dmi\", \"icon_state\" = \"on\")"},
      {Constant::make_call(ConstFn::Matrix, {}), "matrix()"},
      {Constant::make_call(ConstFn::Filter, {P(I(1))}), "filter(1)"},
      {Constant::make_prefab(pop({"obj", "item"})), "/obj/item"},
      {Constant::make_prefab(pop({"obj"}, {{"name", S("x")}, {"w", I(2)}})), "/obj {name = \"x\"; w = 2}"},
      {Constant::make_prefab(pop({})), ""},
  };
  // The debug text is added on failure because display() can hide the kind: plain and typed nulls
  // both show as null.
  for (const auto& c : cases) EXPECT_EQ(c.value.display(), c.expected) << c.value.debug_text();
}

// Integers lose precision beyond 24 bits on this path: 16777217 becomes 16777216 as a float, and
// display() must show that rounded value.
TEST(ConstantDisplay, NumbersGoThroughTheFloatForm) {
  // An integer shows exactly as a float of the same value would.
  for (std::int32_t v : {0, 1, -1, 999999, 1000000, 16777217, std::numeric_limits<std::int32_t>::min()})
    EXPECT_EQ(I(v).display(), lexer::format_float(static_cast<float>(v))) << v;
  // The texts are compared, not the floats, so the NaN case can pass and negative zero stays
  // distinguishable from zero.
  for (float f : {0.1f, -0.0f, 1e-5f, 1e7f, kNaN, -kInf}) EXPECT_EQ(F(f).display(), lexer::format_float(f));
  EXPECT_EQ(S("a\"b").display(), lexer::Quote{"a\"b"}.display());
}

// Unlike display(), this form keeps typed nulls apart from plain ones, even when the path is
// empty: Some([]) against None. Floats carry a decimal point and no exponent, so 1e20f prints as a
// 1 with twenty zeros and .0, not the digits of the nearest stored float. Quotes of both sorts,
// backslashes and newlines are escaped.
TEST(ConstantDebug, Table) {
  const struct {
    Constant value;
    std::string expected;
  } cases[] = {
      {Constant::null(), "Null(None)"},
      {Constant::make_typed_null({"obj", "item"}), "Null(Some([\"obj\", \"item\"]))"},
      {Constant::make_typed_null({}), "Null(Some([]))"},
      {I(-12), "Int(-12)"},
      {F(3.0f), "Float(3.0)"},
      {F(1e20f), "Float(100000000000000000000.0)"},
      {F(-0.0f), "Float(-0.0)"},
      {F(kNaN), "Float(NaN)"},
      {F(-kInf), "Float(-inf)"},
      {S("a\"b'\\\n"), "String(\"a\\\"b\\'\\\\\\n\")"},
      {Constant::make_resource("x.dmi"), "Resource(\"x.dmi\")"},
      {Constant::make_list({P(I(1)), KV(S("a"), I(2))}), "List([(Int(1), None), (String(\"a\"), Some(Int(2)))])"},
      {Constant::make_call(ConstFn::Newlist, {}), "Call(Newlist, [])"},
      {Constant::make_new(std::nullopt, std::nullopt), "New { type_: None, args: None }"},
      {Constant::make_new(pop({"obj"}), ConstArgs{P(I(1))}),
       "New { type_: Some(Pop { path: [\"obj\"], vars: {} }), args: Some([(Int(1), None)]) }"},
      {Constant::make_prefab(pop({"obj"}, {{"a", I(1)}, {"b", S("x")}})),
       "Prefab(Pop { path: [\"obj\"], vars: {\"a\": Int(1), \"b\": String(\"x\")} })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.debug_text(), c.expected);
}

// Integers and floats compare as 32-bit floats, so 16777217 equals 16777216.0. NaN equals NaN
// here, unlike in built-in float comparison, and the two zeros are equal. Other kinds do not mix:
// a string and a resource with the same text differ, as do a plain and a typed null. The numeric
// rule also holds inside nested vars and arguments.
TEST(ConstantEquality, Table) {
  // Same names and values, inserted in opposite order; the table expects prefabs built from these
  // two to be unequal.
  const Pop ab = pop({"obj"}, {{"a", I(1)}, {"b", I(2)}});
  const Pop ba = pop({"obj"}, {{"b", I(2)}, {"a", I(1)}});
  const struct {
    Constant a, b;
    bool equal;
  } cases[] = {
      {I(1), F(1.0f), true},
      {I(16777217), F(16777216.0f), true},  // through f32
      {I(1), I(1), true},
      {I(1), I(2), false},
      {I(0), S("0"), false},
      {F(kNaN), F(kNaN), true},
      {F(kNaN), F(1.0f), false},
      {F(kNaN), I(0), false},
      {F(-0.0f), I(0), true},
      {F(-0.0f), F(0.0f), true},
      {S("a"), S("a"), true},
      {S("a"), S("A"), false},
      {S("a"), Constant::make_resource("a"), false},
      {Constant::make_resource("a"), Constant::make_resource("a"), true},
      {Constant::null(), Constant::null(), true},
      {Constant::null(), Constant::make_typed_null({"obj"}), false},
      {Constant::make_typed_null({"obj"}), Constant::make_typed_null({"obj"}), true},
      {Constant::make_typed_null({"obj"}), Constant::make_typed_null({"mob"}), false},
      {Constant::null(), I(0), false},
      {Constant::make_prefab(ab), Constant::make_prefab(ab), true},
      {Constant::make_prefab(ab), Constant::make_prefab(ba), false},
      {Constant::make_prefab(pop({"obj"})), Constant::make_prefab(pop({"obj", "item"})), false},
      {Constant::make_prefab(pop({"obj"}, {{"a", I(1)}})), Constant::make_prefab(pop({"obj"}, {{"a", F(1.0f)}})), true},
      {Constant::make_list({P(I(1)), KV(S("a"), I(2))}), Constant::make_list({P(I(1)), KV(S("a"), I(2))}), true},
      {Constant::make_list({P(I(1))}), Constant::make_list({KV(I(1), Constant::null())}), false},
      {Constant::make_list({P(I(1))}), Constant::make_list({P(I(1)), P(I(1))}), false},
      {Constant::make_list({}), Constant::make_call(ConstFn::Icon, {}), false},
      {Constant::make_call(ConstFn::Icon, {P(S("a"))}), Constant::make_call(ConstFn::Icon, {P(S("a"))}), true},
      {Constant::make_call(ConstFn::Icon, {}), Constant::make_call(ConstFn::Sound, {}), false},
      {Constant::make_new(ab, std::nullopt), Constant::make_new(ab, std::nullopt), true},
      {Constant::make_new(ab, std::nullopt), Constant::make_new(ab, ConstArgs{}), false},
      {Constant::make_new(std::nullopt, std::nullopt), Constant::make_new(ab, std::nullopt), false},
      {Constant::make_new(std::nullopt, ConstArgs{P(I(1))}), Constant::make_new(std::nullopt, ConstArgs{P(F(1.0f))}),
       true},
  };
  for (const auto& c : cases) {
    // Both directions are checked because mixed kinds, such as an integer against a float, could
    // take a different branch depending on which side is asked.
    EXPECT_EQ(c.a.equals(c.b), c.equal) << c.a.debug_text() << " vs " << c.b.debug_text();
    EXPECT_EQ(c.b.equals(c.a), c.equal) << c.b.debug_text() << " vs " << c.a.debug_text();
  }
}

// Among numbers only zero of either sign is false, so NaN is true. The string "0" is true since
// its text is not read as a number, and a list or call is true even with no entries.
TEST(ConstantTruth, Table) {
  const struct {
    Constant value;
    bool truthy;
  } cases[] = {
      {Constant::null(), false},
      {Constant::make_typed_null({"obj"}), false},
      {S(""), false},
      {S("0"), true},
      {I(0), false},
      {I(-1), true},
      {F(0.0f), false},
      {F(-0.0f), false},
      {F(kNaN), true},
      {F(0.001f), true},
      {Constant::make_resource(""), true},
      {Constant::make_list({}), true},
      {Constant::make_call(ConstFn::Icon, {}), true},
      {Constant::make_new(std::nullopt, std::nullopt), true},
      {Constant::make_prefab(pop({})), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.is_truthy(), c.truthy) << c.value.debug_text();
}

TEST(Constant, CloneIsDeep) {
  Constant original = Constant::make_list({KV(S("a"), Constant::make_prefab(pop({"obj"}, {{"x", I(1)}})))});
  Constant copy = original.clone();
  auto& list = std::get<Constant::List>(copy.value);
  // The change is made two levels down, in the prefab held as a list value. A clone that shared
  // nested storage would make y appear in the original as well, and the display check below would
  // fail.
  std::get<Constant::Prefab>(list.args[0].second->value).pop->vars.insert_or_assign("y", I(2));
  EXPECT_FALSE(copy.equals(original));
  EXPECT_EQ(original.display(), "list(\"a\" = /obj {x = 1})");
  EXPECT_TRUE(Constant::null().is_null());
  // Both calls must yield the same object, so null() hands out one shared instance rather than a
  // fresh value each time.
  EXPECT_EQ(&Constant::null(), &Constant::null());
}

// Scalars are copied, moved and built over without the variant's own
// operations: every pair of kinds is copied and moved into each other both
// ways, and the texts are long enough to live on the heap, so a value left
// undestroyed or destroyed twice shows in the sanitizer build.
TEST(Constant, CopiesAndMovesBetweenAllKinds) {
  const std::string long_text = "a text too long to be held in place";
  // Builds a fresh value on each call, so the expected text never comes from an object that has
  // already been copied or moved. The kind numbers have no meaning outside this test.
  const auto make = [&](int kind) -> Constant {
    switch (kind) {
      case 0: return I(-7);
      case 1: return F(2.5f);
      case 2: return S(long_text);
      case 3: return Constant::make_resource_copy(long_text + ".dmi");
      case 4: return Constant::make_typed_null({"obj", long_text});
      case 5: return Constant::make_list({KV(S(long_text), I(1)), P(F(0.5f))});
      case 6: return Constant::make_prefab(pop({"obj", long_text}, {{"x", S(long_text)}}));
      case 7: return Constant::make_new(pop({"obj"}), ConstArgs{P(S(long_text))});
      default: return Constant::make_call(ConstFn::Icon, {P(Constant::make_string_copy(long_text))});
    }
  };
  // Must match the switch above, where the default branch stands for kind 8. A new kind needs its
  // own case and a higher count; raising the count alone would just repeat the call constant.
  constexpr int kKinds = 9;
  for (int to = 0; to < kKinds; ++to) {
    for (int from = 0; from < kKinds; ++from) {
      const std::string expected = make(from).debug_text();
      Constant copied = make(to);
      // Being const, the source selects copy assignment, and its text is checked afterwards to
      // show that copying left it unchanged.
      const Constant source = make(from);
      copied = source;
      EXPECT_EQ(copied.debug_text(), expected) << to << " <- " << from;
      EXPECT_EQ(source.debug_text(), expected) << to << " <- " << from;
      Constant moved = make(to);
      // The temporary selects move assignment, which must release the old value of the target
      // before or while taking over the new one.
      moved = make(from);
      EXPECT_EQ(moved.debug_text(), expected) << to << " <- " << from;
      // Construction starts from objects that were just assigned to, so a wrong kind or payload
      // left by the assignment would surface here too. After the next line, moved is not read
      // again.
      Constant built(copied);
      Constant taken(std::move(moved));
      EXPECT_EQ(built.debug_text(), expected) << from;
      EXPECT_EQ(taken.debug_text(), expected) << from;
    }
    Constant self = make(to);
    const std::string before = self.debug_text();
    const Constant& alias = self;
    // Self-assignment must keep the value: an assignment that destroyed the old contents before
    // reading the source would lose the text it is about to copy.
    self = alias;
    EXPECT_EQ(self.debug_text(), before) << to;
  }
}

// The lowercase name is what display() prints before the parentheses, as in icon(...), and the
// capitalised one appears in debug text, as in Call(Newlist, []).
TEST(ConstFnNames, Table) {
  const struct {
    ConstFn fn;
    const char* display;
    const char* debug;
  } cases[] = {{ConstFn::Icon, "icon", "Icon"},       {ConstFn::Matrix, "matrix", "Matrix"},
               {ConstFn::Newlist, "newlist", "Newlist"}, {ConstFn::Sound, "sound", "Sound"},
               {ConstFn::Filter, "filter", "Filter"}, {ConstFn::File, "file", "File"}};
  for (const auto& c : cases) {
    EXPECT_EQ(display(c.fn), c.display);
    EXPECT_EQ(debug_name(c.fn), c.debug);
  }
}

}  // namespace
}  // namespace tarnwick::constants
