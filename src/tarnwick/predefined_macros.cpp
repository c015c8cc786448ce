// The platform's predefined macros: version numbers, VONDREL, the flag and
// constant values DM code uses by name, and the two function-like helpers
// EXCEPTION and ASSERT. Held as data and inserted in table order.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tarnwick/builtins.h"
#include "tarnwick/preprocessor.h"

namespace tarnwick::builtins {

namespace {

using lexer::Punctuation;
using lexer::Token;
using preprocessor::Define;

// The name is a view of a string literal, which lives as long as the program, so the whole table
// is built at compile time. A `std::string` is made from it only when the row is inserted.
struct IntMacro {
  std::string_view name;
  // Becomes the single `Token::Int` of the macro's body. With `DM_VERSION` at 513, the condition
  // `DM_VERSION >= 515` is thus read as `513 >= 515`.
  std::int32_t value;
};

// Every object-like predefined macro, in insertion order; each expands to one
// integer token.
constexpr std::array<IntMacro, 84> kIntMacros = {{
    {"DM_VERSION", 513},
    {"DM_BUILD", 1514},
    {"VONDREL", 1},
    {"SEEINVIS", 2},
    {"SEEMOBS", 4},
    {"SEEOBJS", 8},
    {"SEETURFS", 16},
    {"NO_STEPS", 0},
    {"FORWARD_STEPS", 1},
    {"SLIDE_STEPS", 2},
    {"SYNC_STEPS", 3},
    {"LONG_GLIDE", 1},
    {"RESET_COLOR", 2},
    {"RESET_ALPHA", 4},
    {"RESET_TRANSFORM", 8},
    {"NO_CLIENT_COLOR", 16},
    {"KEEP_TOGETHER", 32},
    {"KEEP_APART", 64},
    {"PLANE_MASTER", 128},
    {"TILE_BOUND", 256},
    {"PIXEL_SCALE", 512},
    {"CONTROL_FREAK_ALL", 1},
    {"CONTROL_FREAK_SKIN", 2},
    {"CONTROL_FREAK_MACROS", 4},
    {"ICON_ADD", 0},
    {"ICON_SUBTRACT", 1},
    {"ICON_MULTIPLY", 2},
    {"ICON_OVERLAY", 3},
    {"ICON_AND", 4},
    {"ICON_OR", 5},
    {"ICON_UNDERLAY", 6},
    {"MATRIX_COPY", 0},
    {"MATRIX_MULTIPLY", 1},
    {"MATRIX_ADD", 2},
    {"MATRIX_SUBTRACT", 3},
    {"MATRIX_INVERT", 4},
    {"MATRIX_ROTATE", 5},
    {"MATRIX_SCALE", 6},
    {"MATRIX_TRANSLATE", 7},
    {"MATRIX_INTERPOLATE", 8},
    {"MATRIX_MODIFY", 128},
    {"LINEAR_EASING", 0},
    {"SINE_EASING", 1},
    {"CIRCULAR_EASING", 2},
    {"CUBIC_EASING", 3},
    {"BOUNCE_EASING", 4},
    {"ELASTIC_EASING", 5},
    {"BACK_EASING", 6},
    {"QUAD_EASING", 7},
    {"EASE_IN", 64},
    {"EASE_OUT", 128},
    {"JUMP_EASING", 256},
    {"ANIMATION_END_NOW", 1},
    {"ANIMATION_LINEAR_TRANSFORM", 2},
    {"ANIMATION_PARALLEL", 4},
    {"ANIMATION_RELATIVE", 256},
    {"DATABASE_OPEN", 0},
    {"DATABASE_CLOSE", 1},
    {"DATABASE_ERROR_CODE", 2},
    {"DATABASE_ERROR", 3},
    {"DATABASE_QUERY_CLEAR", 4},
    {"DATABASE_QUERY_ADD", 5},
    {"DATABASE_QUERY_EXEC", 8},
    {"DATABASE_QUERY_NEXT", 9},
    {"DATABASE_QUERY_ABORT", 10},
    {"DATABASE_QUERY_RESET", 11},
    {"DATABASE_QUERY_ROWS_AFFECTED", 12},
    {"DATABASE_ROW_COLUMN_NAMES", 16},
    {"DATABASE_ROW_COLUMN_VALUE", 17},
    {"DATABASE_ROW_LIST", 18},
    {"VIS_INHERIT_ICON", 1},
    {"VIS_INHERIT_ICON_STATE", 2},
    {"VIS_INHERIT_DIR", 4},
    {"VIS_INHERIT_LAYER", 8},
    {"VIS_INHERIT_PLANE", 16},
    {"VIS_INHERIT_ID", 32},
    {"VIS_UNDERLAY", 64},
    {"VIS_HIDE", 128},
    {"PROFILE_STOP", 1},
    {"PROFILE_CLEAR", 2},
    {"PROFILE_AVERAGE", 4},
    {"PROFILE_START", 0},
    {"PROFILE_REFRESH", 0},
    {"PROFILE_RESTART", 2},
}};

// `whitespace` records that a blank follows the name. It defaults to false, so a body has to ask
// for the blank where the written form has one.
Token ident(std::string_view name, bool whitespace = false) {
  return Token::ident(std::string(name), whitespace);
}

// new /exception(value)
Define exception_macro() {
  // The braces fill the parameter names, the variadic flag, the body and the docs, in that order.
  // `EXCEPTION(x)` puts the tokens of `x` in place of `value` and gives `new /exception(x)`.
  return Define(Define::FunctionLike{
      {"value"},
      false,
      {ident("new", true), Token(Punctuation::Slash), ident("exception"),
       Token(Punctuation::LParen), ident("value"), Token(Punctuation::RParen)},
      {}});
}

// if (!(expression)) {CRASH("[__FILE__]:[__LINE__]:Assertion Failed: [#expression]")}
Define assert_macro() {
  // The inner parentheses make `!` apply to the whole argument: `ASSERT(a || b)` tests `!(a ||
  // b)`, not `!a || b`. The `Hash` must stand right before a parameter name, since expansion turns
  // that pair into one string of the argument's tokens. `__FILE__` and `__LINE__` stay identifiers
  // here, so they are resolved when the body is read at the place of use and name the caller's
  // file and line.
  return Define(Define::FunctionLike{
      {"expression"},
      false,
      {ident("if", true), Token(Punctuation::LParen), Token(Punctuation::Not),
       Token(Punctuation::LParen), ident("expression"), Token(Punctuation::RParen),
       Token(Punctuation::RParen), Token(Punctuation::LBrace), ident("CRASH"),
       Token(Punctuation::LParen), Token(Token::InterpStringBegin{""}), ident("__FILE__"),
       Token(Token::InterpStringPart{":"}), ident("__LINE__"),
       Token(Token::InterpStringPart{":Assertion Failed: "}), Token(Punctuation::Hash),
       ident("expression"), Token(Token::InterpStringEnd{""}), Token(Punctuation::RParen),
       Token(Punctuation::RBrace)},
      {}});
}

}  // namespace

// Adds to the map without clearing it, so the map must not hold any name of the integer table yet.
void default_defines(preprocessor::DefineMap& defines) {
  // Shared by all the predefined macros. When code redefines one of them, the note on the previous
  // definition points to this location.
  const error::Location at = error::Location::builtins();
  // `names()` lists macros in the order they were first inserted, so these two come before the
  // rows of the table.
  defines.insert("EXCEPTION", at, exception_macro());
  defines.insert("ASSERT", at, assert_macro());
  for (const IntMacro& m : kIntMacros) {
    std::vector<Token> subst;
    subst.emplace_back(Token::Int{m.value});
    // `insert` returns the location of an earlier live definition, so a value here means that the
    // name was already present. A second `SEEMOBS` row, for example, would end up in this branch.
    if (defines.insert(std::string(m.name), at, Define(Define::ObjectLike{std::move(subst), {}}))) {
      // The table holds distinct names and callers pass an empty map, so this
      // is a broken invariant, not an input problem.
      std::fprintf(stderr, "%.*s\n", static_cast<int>(m.name.size()), m.name.data());
      // Stops the program after printing the repeated name, because going on would leave two
      // stacked definitions under it.
      std::abort();
    }
  }
}

}  // namespace tarnwick::builtins
