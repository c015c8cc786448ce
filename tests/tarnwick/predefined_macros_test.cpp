/*
 * Checks the macro table that default_defines fills: how many names it holds, where they are
 * recorded as defined, the values of a selection, and how the function-like ones expand. Most
 * checks read a DefineMap directly, with int_value reducing an entry to its number, while the
 * expansion check sends source text through a Pipeline. Each test fills a fresh table, because
 * filling one that already holds DM_VERSION ends the process.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pp_fixture.h"
#include "tarnwick/builtins.h"
#include "tarnwick/preprocessor.h"

namespace tarnwick::testing {
namespace {

using preprocessor::Define;
using preprocessor::DefineMap;

// Gives nullopt unless the body is exactly one integer token, so a body such as `1 + 2`, with
// three tokens, has no value here. An absent name and a function-like macro give nullopt too.
std::optional<std::int32_t> int_value(const DefineMap& defines, std::string_view name) {
  const auto* entry = defines.get(name);
  if (entry == nullptr || entry->define.is_function_like()) return std::nullopt;
  const auto& subst = entry->define.subst();
  if (subst.size() != 1) return std::nullopt;
  const auto* i = subst[0].get_if<Token::Int>();
  if (i == nullptr) return std::nullopt;
  return i->value;
}

// A new predefined macro changes the total here, and a function-like one also the count at the
// end. The other 84 must each be a single integer.
TEST(PredefinedMacros, EightySixNamesEachDefinedOnceAtTheBuiltInLocation) {
  DefineMap defines;
  builtins::default_defines(defines);
  EXPECT_EQ(defines.size(), 86u);
  std::size_t function_like = 0;
  for (std::string_view name : defines.names()) {
    SCOPED_TRACE(std::string(name));
    const auto& stack = defines.stack(name);
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_EQ(stack[0].location, error::Location::builtins());
    EXPECT_TRUE(stack[0].define.docs().empty());
    if (stack[0].define.is_function_like()) {
      ++function_like;
    } else {
      EXPECT_TRUE(int_value(defines, name).has_value());
    }
  }
  EXPECT_EQ(function_like, 2u);
}

TEST(PredefinedMacros, Values) {
  DefineMap defines;
  builtins::default_defines(defines);
  const std::vector<std::pair<std::string_view, std::int32_t>> expected = {
      {"DM_VERSION", 513},       {"DM_BUILD", 1514},
      {"VONDREL", 1},            {"SEEINVIS", 2},
      {"SEEMOBS", 4},            {"SEEOBJS", 8},
      {"SEETURFS", 16},          {"NO_STEPS", 0},
      {"PIXEL_SCALE", 512},      {"CONTROL_FREAK_MACROS", 4},
      {"ICON_UNDERLAY", 6},      {"MATRIX_INTERPOLATE", 8},
      {"MATRIX_MODIFY", 128},    {"QUAD_EASING", 7},
      {"JUMP_EASING", 256},      {"ANIMATION_RELATIVE", 256},
      {"DATABASE_QUERY_ADD", 5}, {"DATABASE_QUERY_EXEC", 8},
      {"DATABASE_ROW_COLUMN_NAMES", 16}, {"DATABASE_ROW_LIST", 18},
      {"VIS_HIDE", 128},         {"PROFILE_CLEAR", 2},
      {"PROFILE_START", 0},      {"PROFILE_REFRESH", 0},
      {"PROFILE_RESTART", 2},
  };
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(std::string(name));
    // The optional is compared with a plain integer, so a missing macro fails the check and the
    // loop goes on.
    EXPECT_EQ(int_value(defines, name), value);
  }
  // The similarly named constants of the root type are not macros.
  EXPECT_FALSE(defines.contains("SEE_MOBS"));
}

TEST(PredefinedMacros, FunctionLikeHelpersExpandThroughThePreprocessor) {
  Pipeline p;
  // The argument `a == 1` appears twice, once as tokens and once as a string. The 2 is the line of
  // the use.
  EXPECT_EQ(p.content("throw EXCEPTION(\"bad\")\nASSERT(a == 1)\n"),
            "throw new / exception ( \"bad\" ) "
            "if ( ! ( a == 1 ) ) { CRASH ( \"[ \"env.dme\" ]:[ 2 ]:Assertion Failed: [ "
            "\"a == 1\" ]\" ) }");
  EXPECT_TRUE(p.context.errors.empty());

  DefineMap defines;
  builtins::default_defines(defines);
  const auto& exception = std::get<Define::FunctionLike>(defines.get("EXCEPTION")->define.value);
  EXPECT_EQ(exception.params, std::vector<std::string>{"value"});
  EXPECT_FALSE(exception.variadic);
  // Only "new" and "if" are followed by whitespace.
  const auto& assert_body = defines.get("ASSERT")->define.subst();
  // The expansion above has 19 pieces. The body has one more, the `#` that turns the second use of
  // the argument into a string.
  ASSERT_EQ(assert_body.size(), 20u);
  EXPECT_EQ(assert_body[0], Token::ident("if", true));
  EXPECT_EQ(exception.subst[0], Token::ident("new", true));
  EXPECT_EQ(exception.subst[2], Token::ident("exception", false));
}

// EXPECT_DEATH runs the call in a child process and looks for the name in what it writes to
// stderr.
TEST(PredefinedMacrosDeathTest, ATableThatAlreadyHoldsANameStops) {
  DefineMap defines;
  defines.insert("DM_VERSION", error::Location::builtins(),
                 Define(Define::ObjectLike{{Token(Token::Int{1})}, {}}));
  EXPECT_DEATH(builtins::default_defines(defines), "DM_VERSION");
}

}  // namespace
}  // namespace tarnwick::testing
