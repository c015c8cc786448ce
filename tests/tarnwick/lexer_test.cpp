/*
 * Feeds short source texts to the lexer and compares what comes out with literal tables of tokens,
 * positions and diagnostics. Most tests go through two helpers that run a lexer until it yields
 * nothing more: one renders each token with its position as a line of text, the other keeps the
 * token values. Problems are not returned with the tokens but collected in the context passed to
 * the lexer, so a test that cares about them keeps that context and inspects it after the run.
 * Later tests drive a lexer by hand to check its reading position and its limits, and the last
 * ones cover text decoding and loading files from a temporary directory.
 */
#include "tarnwick/lexer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace tarnwick::lexer {
namespace {

using error::Severity;

// Every token as "line:column Debug", one string each, so a whole stream
// reads as a table.
std::vector<std::string> lex(std::string_view text, Context* ctx_out = nullptr) {
  // Stands in when the caller does not ask for the context; whatever the lexer reports then is
  // dropped with it.
  Context local;
  Context& ctx = ctx_out ? *ctx_out : local;
  // The 1 is the file number that goes into each location. The rendered lines leave it out, so two
  // tokens that differ just in their file would look alike here.
  Lexer lexer(ctx, 1, text);
  std::vector<std::string> out;
  // The loop ends at the first empty result, which comes after the closing newline token. Expected
  // lists therefore end in a Punct(Newline) that may have no line feed in the text.
  while (auto t = lexer.next()) {
    out.push_back(fmt::format("{}:{} {}", t->location.line, t->location.column,
                              t->token.debug_text()));
  }
  return out;
}

// Token values without positions, for comparing with ==. The context is required, and its errors
// pile up over calls: a test that passes the same one several times can check once at the end that
// nothing was reported.
std::vector<Token> tokens(std::string_view text, Context& ctx) {
  Lexer lexer(ctx, 1, text);
  std::vector<Token> out;
  while (auto t = lexer.next()) out.push_back(std::move(t->token));
  return out;
}

// Diagnostics as "line:column severity: description".
std::vector<std::string> diagnostics(const Context& ctx) {
  // Keeps the order in which the errors were reported, which need not be the order of their
  // positions: an unterminated string found at the column limit is listed after the limit error,
  // though it points to column 1.
  std::vector<std::string> out;
  for (const auto& e : ctx.errors) {
    out.push_back(fmt::format("{}:{} {}: {}", e.location.line, e.location.column,
                              error::display(e.severity), e.description));
  }
  return out;
}

using Lines = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Tables and display forms

TEST(LexerPunctuation, SpeedyTableRanges) {
  // These bytes start no table row. The 'i' matters most: "in" has a row, yet its first byte must
  // still lead to the identifier path. Plain char may be signed, so the index is cast to unsigned
  // first.
  for (char c : std::string_view("iaAzZ$`@_0")) {
    EXPECT_TRUE(SPEEDY_TABLE[static_cast<unsigned char>(c)].empty()) << c;
  }
  // A range is half open, from begin up to but not including end. The rows of one first byte have
  // to stand next to each other for this to work; here they are in byte order, which puts "<<="
  // before "<=".
  const PunctRange lt = SPEEDY_TABLE['<'];
  std::vector<std::string_view> texts;
  for (std::size_t i = lt.begin; i < lt.end; ++i) texts.push_back(PUNCT_TABLE[i].text);
  EXPECT_EQ(texts, (std::vector<std::string_view>{"<", "<<", "<<=", "<=", "<>"}));
  // Every row is reachable from its first byte, except "in".
  for (std::size_t i = 0; i < PUNCT_TABLE.size(); ++i) {
    const auto first = static_cast<unsigned char>(PUNCT_TABLE[i].text[0]);
    const PunctRange r = SPEEDY_TABLE[first];
    // The row exists so that the kind has a text to display, but no range leads to it, since 'i'
    // has an empty one.
    if (PUNCT_TABLE[i].kind == Punctuation::In) {
      EXPECT_TRUE(r.empty());
    } else {
      EXPECT_TRUE(r.begin <= i && i < r.end) << PUNCT_TABLE[i].text;
    }
  }
}

// Puts each punctuation text between two identifiers and expects four tokens: x, the punctuation,
// y and the closing newline. A new table row is covered without touching this test, unless its
// text opens something that swallows the y.
TEST(LexerPunctuation, EveryTextLexesAsItsKind) {
  // Kinds that start a string, resource or comment never leave the lexer;
  // layout kinds are checked by the stream tests.
  for (const PunctRow& row : PUNCT_TABLE) {
    switch (row.kind) {
      case Punctuation::DoubleQuote: case Punctuation::SingleQuote:
      case Punctuation::BlockString: case Punctuation::BlockComment:
      case Punctuation::LineComment: case Punctuation::Tab:
      case Punctuation::Space: case Punctuation::Newline:
        // Applies to the loop, not the switch: the row is skipped.
        continue;
      default:
        break;
    }
    Context ctx;
    // The blanks are needed. Without them "in" would merge with its neighbours into one
    // identifier, and ":" would come out as CloseColon instead of Colon.
    std::string text = "x " + std::string(row.text) + " y";
    auto toks = tokens(text, ctx);
    // Must be an ASSERT, because the next line indexes the vector.
    ASSERT_EQ(toks.size(), 4u) << text;
    EXPECT_EQ(toks[1], Token(row.kind)) << text;
    EXPECT_TRUE(ctx.errors.empty());
  }
}

// Display gives the source text, so Colon and CloseColon look the same; the debug text names the
// kind and is the one to use when that difference counts.
TEST(LexerPunctuation, Display) {
  EXPECT_EQ(Token(Punctuation::CloseColon).display(), ":");
  EXPECT_EQ(Token(Punctuation::Colon).display(), ":");
  EXPECT_EQ(Token(Punctuation::BlockString).display(), "{\"");
  EXPECT_EQ(Token(Punctuation::LShiftAssign).display(), "<<=");
  EXPECT_EQ(Token(Punctuation::In).display(), "in");
  EXPECT_EQ(Token(Punctuation::Comma).debug_text(), "Punct(Comma)");
  EXPECT_EQ(fmt::format("{}", Punctuation::NotEquiv), "~!");
}

TEST(LexerDisplay, FormatFloatTable) {
  const std::pair<float, const char*> rows[] = {
      {1000000.0f, "1e+006"},
      {123456.0f, "123456"},
      {1234567.0f, "1.23457e+006"},
      {2147483647.0f, "2.14748e+009"},
      {0.0001f, "0.0001"},
      {0.00001f, "1e-005"},
      {-0.00000025f, "-2.5e-007"},
      {1.0f / 3.0f, "0.333333"},
      {99999.95f, "100000"},
      {1.5f, "1.5"},
      {-0.0f, "0"},
      {0.0f, "0"},
      {1.0f, "1"},
      {-42.0f, "-42"},
      {0.1f, "0.1"},
      {3.14159265f, "3.14159"},
      {1500000.0f, "1.5e+006"},
      {std::numeric_limits<float>::infinity(), "1.#INF"},
      {-std::numeric_limits<float>::infinity(), "-1.#INF"},
      {std::numeric_limits<float>::quiet_NaN(), "1.#IND"},
      {-std::numeric_limits<float>::quiet_NaN(), "-1.#IND"},
      // Tiny magnitudes need a scale beyond what one float can hold.
      {1e-35f, "1e-035"},
      {-1e-35f, "-1e-035"},
      {1.17549435e-38f, "1.17549e-038"},
      {std::numeric_limits<float>::denorm_min(), "1.4013e-045"},
      {std::numeric_limits<float>::max(), "3.40282e+038"},
      // Rounding that carries into a seventh digit moves the exponent.
      {9999996.0f, "1e+007"},
      {999999.5f, "1e+006"},
  };
  for (const auto& [value, text] : rows) {
    EXPECT_EQ(FormatFloat{value}.display(), text) << value;
  }
}

// From 2^-149, the smallest subnormal float, to 2^127, the largest power of two a float holds.
// ldexp gives each of them exactly.
TEST(LexerDisplay, EveryFiniteMagnitudePrintsDigits) {
  // One value per binary exponent, subnormals included: never "inf" or "nan".
  for (int exp = -149; exp <= 127; ++exp) {
    const float v = std::ldexp(1.0f, exp);
    const std::string s = format_float(v);
    EXPECT_EQ(s.find("inf"), std::string::npos) << exp << " " << s;
    EXPECT_EQ(s.find("nan"), std::string::npos) << exp << " " << s;
    // Infinity and NaN are written as "1.#INF" and "1.#IND", which the two lower-case searches
    // above would miss; the '#' catches them.
    EXPECT_EQ(s.find('#'), std::string::npos) << exp << " " << s;
  }
}

// The form depends on the content. Plain quotes serve until the text holds a quote or a line
// break, then the {"..."} form takes over. If the text also contains "} that form would end too
// early, so a raw string with '@' as its delimiter is used: a"}b becomes @@a"}b@. Backslashes are
// not doubled, since string tokens keep escapes as written.
TEST(LexerDisplay, QuoteForms) {
  const std::pair<const char*, const char*> rows[] = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      {"say \"hi\"", "{\"say \"hi\"\"}"},
      {"two\nlines", "{\"two\nlines\"}"},
      {"a\"}b", "@@a\"}b@"},
      {"back\\slash", "\"back\\slash\""},
  };
  for (const auto& [text, quoted] : rows) EXPECT_EQ(Quote{text}.display(), quoted) << text;
}

// Display is close to source text, while debug text is exact. An Int is displayed through the
// six-digit float format, so 16777217 shows as "1.67772e+007" and just the debug text keeps its
// last digits. Debug floats have a decimal point even when whole, which tells Float(2.0) from
// Int(2). A default token is Eof.
TEST(LexerDisplay, TokenDisplayAndDebug) {
  using T = Token;
  const std::tuple<Token, const char*, const char*> rows[] = {
      {T(), "__EOF__", "Eof"},
      {T::ident("usr"), "usr", "Ident(\"usr\", false)"},
      {T::ident("src", true), "src", "Ident(\"src\", true)"},
      {T(T::String{"a\"b"}), "{\"a\"b\"}", "String(\"a\\\"b\")"},
      {T(T::InterpStringBegin{"x "}), "\"x [", "InterpStringBegin(\"x \")"},
      {T(T::InterpStringPart{" y "}), "] y [", "InterpStringPart(\" y \")"},
      {T(T::InterpStringEnd{"!"}), "]!\"", "InterpStringEnd(\"!\")"},
      {T(T::Resource{"icons/a.dmi"}), "'icons/a.dmi'", "Resource(\"icons/a.dmi\")"},
      {T(T::Int{5}), "5", "Int(5)"},
      {T(T::Int{16777217}), "1.67772e+007", "Int(16777217)"},
      {T(T::Float{1.5f}), "1.5", "Float(1.5)"},
      {T(T::Float{2.0f}), "2", "Float(2.0)"},
      {T(T::Float{0.001f}), "0.001", "Float(0.001)"},
      {T(T::Float{-1e30f}), "-1e+030", "Float(-1000000015047466219876688855040.0)"},
      {T(T::DocComment{{docs::CommentKind::Line, docs::DocTarget::FollowingItem, " hi"}}),
       "/// hi",
       "DocComment(DocComment { kind: Line, target: FollowingItem, text: \" hi\" })"},
  };
  for (const auto& [token, display, debug] : rows) {
    EXPECT_EQ(token.display(), display);
    EXPECT_EQ(token.debug_text(), debug);
    // Formatting a token with {} has to match display(), not the debug text.
    EXPECT_EQ(fmt::format("{}", token), display);
  }
}

// Equality covers the kind and the whole payload, including an identifier's whitespace flag.
// Expected identifiers elsewhere must therefore say whether a blank followed; leaving the argument
// out means none did.
TEST(LexerDisplay, TokenEquality) {
  EXPECT_EQ(Token::ident("a", true), Token::ident("a", true));
  EXPECT_NE(Token::ident("a", true), Token::ident("a", false));
  EXPECT_NE(Token(Token::String{"a"}), Token(Token::Resource{"a"}));
  EXPECT_NE(Token(Token::Int{1}), Token(Token::Float{1.0f}));
  EXPECT_EQ(Token(Punctuation::Comma), Token(Token::Punct{Punctuation::Comma}));
  EXPECT_EQ(Token(Punctuation::Comma).kind(), TokenKind::Punct);
}

// ---------------------------------------------------------------------------
// Layout, identifiers and colons

TEST(LexerStream, IdentifiersWhitespaceFlagAndIndentation) {
  // The flag belongs to the identifier before the blank: the tab sets it on a, not on b. The tab
  // yields no token here but takes one column, so b is at column 3.
  EXPECT_EQ(lex("a\tb"), (Lines{"1:1 Ident(\"a\", true)", "1:3 Ident(\"b\", false)",
                                "1:4 Punct(Newline)"}));
  EXPECT_EQ(lex("  a\tb"), (Lines{"1:1 Punct(Space)", "1:2 Punct(Space)",
                                  "1:3 Ident(\"a\", true)", "1:5 Ident(\"b\", false)",
                                  "1:6 Punct(Newline)"}));
  // A line feed does not set the whitespace flag; a tab at a line start is
  // layout, blanks elsewhere vanish.
  EXPECT_EQ(lex("x\n\ty  z\n"),
            (Lines{"1:1 Ident(\"x\", false)", "1:2 Punct(Newline)", "2:1 Punct(Tab)",
                   "2:2 Ident(\"y\", true)", "2:5 Ident(\"z\", false)", "2:6 Punct(Newline)",
                   "3:1 Punct(Newline)"}));
  // The keyword is recognised only as a whole word, so "inner" stays an identifier. Punct(In)
  // carries no whitespace flag although a blank follows it.
  EXPECT_EQ(lex("in inner _x9"), (Lines{"1:1 Punct(In)", "1:4 Ident(\"inner\", true)",
                                        "1:10 Ident(\"_x9\", false)", "1:13 Punct(Newline)"}));
}

TEST(LexerStream, TextsOfEveryLengthAroundTheInlineLimit) {
  // Short texts are copied as a fixed block and cut to length: the cut must
  // hold whatever follows, and texts near the end of the buffer must not
  // read past it.
  const std::string letters = "abcdefghijklmnopqrstuvwxyz_0123456789ABCDEFGH";
  // The lengths go one by one from 13 to 17 to catch an off-by-one at the limit, with very short
  // texts and a long one besides. The longest must not exceed the 45 letters available, or substr
  // would quietly shorten it.
  for (std::size_t n : {1, 2, 13, 14, 15, 16, 17, 40}) {
    const std::string text = letters.substr(0, n);
    // An empty tail puts the end of the buffer right behind the text; the others put bytes there
    // that must not leak into it. Both of those start with a blank, hence the flag !tail.empty()
    // in the expected identifier.
    for (const std::string& tail : {std::string(), std::string(" = 1"), std::string(40, ' ')}) {
      Context ctx;
      const auto name = tokens(text + tail, ctx);
      ASSERT_FALSE(name.empty());
      EXPECT_EQ(name[0], Token::ident(text, !tail.empty())) << n << " '" << tail << "'";
      const auto string = tokens("\"" + text + "\"" + tail, ctx);
      EXPECT_EQ(string[0], Token(Token::String{text})) << n;
      const auto resource = tokens("'" + text + "'" + tail, ctx);
      EXPECT_EQ(resource[0], Token(Token::Resource{text})) << n;
      // The three runs above share this context, so one check covers them.
      EXPECT_TRUE(ctx.errors.empty());
    }
  }
}

TEST(LexerStream, ClosingNewline) {
  // Even an empty text yields one newline token. The closing newline is added whether or not the
  // text already ends in a line feed, which is why "ab\n" below gives two of them.
  EXPECT_EQ(lex(""), (Lines{"1:1 Punct(Newline)"}));
  EXPECT_EQ(lex("ab"), (Lines{"1:1 Ident(\"ab\", false)", "1:3 Punct(Newline)"}));
  EXPECT_EQ(lex("ab\n"), (Lines{"1:1 Ident(\"ab\", false)", "1:3 Punct(Newline)",
                                "2:1 Punct(Newline)"}));
  // Carriage returns vanish but take their column.
  EXPECT_EQ(lex("a\r\nb"), (Lines{"1:1 Ident(\"a\", false)", "1:3 Punct(Newline)",
                                  "2:1 Ident(\"b\", false)", "2:2 Punct(Newline)"}));
  // After the closing newline the lexer stays exhausted.
  Context ctx;
  // One identifier and the closing newline use up this text. Asking twice more shows that the end
  // is lasting and the newline is not produced again.
  Lexer lexer(ctx, 1, "a");
  EXPECT_TRUE(lexer.next());
  EXPECT_TRUE(lexer.next());
  EXPECT_FALSE(lexer.next());
  EXPECT_FALSE(lexer.next());
}

// A colon is a CloseColon when no blank, tab or carriage return touches it on either side. One on
// just one side is enough for Colon, as in "a: b" and "a :b". The start and the end of the text do
// not count as blanks, so ":b" and "a:" are both CloseColon.
TEST(LexerStream, CloseColonVersusColon) {
  const std::pair<const char*, Punctuation> rows[] = {
      {"x ? y : z", Punctuation::Colon},  {"a:b", Punctuation::CloseColon},
      {"a: b", Punctuation::Colon},       {"a :b", Punctuation::Colon},
      {"f():b", Punctuation::CloseColon}, {"l[1]:b", Punctuation::CloseColon},
      {"a:\tb", Punctuation::Colon},      {"a:\r\nb", Punctuation::Colon},
      {":b", Punctuation::CloseColon},    {"a:", Punctuation::CloseColon},
  };
  for (const auto& [text, kind] : rows) {
    Context ctx;
    bool found = false;
    // Stops at the first colon of either kind. The found flag keeps a row from passing when no
    // colon token came out at all.
    for (const Token& t : tokens(text, ctx)) {
      if (t.is_punct(Punctuation::Colon) || t.is_punct(Punctuation::CloseColon)) {
        EXPECT_EQ(t, Token(kind)) << text;
        found = true;
        break;
      }
    }
    EXPECT_TRUE(found) << text;
  }
}

// The lexer takes the longest punctuation that fits and must return the byte that showed it could
// not go on. After ".." it has to see the c to rule out "..."; if that byte were lost, the
// identifier c at column 8 would be missing.
TEST(LexerStream, LongestMatchPutsBackOneByte) {
  EXPECT_EQ(lex("a<<=b..c...d"),
            (Lines{"1:1 Ident(\"a\", false)", "1:2 Punct(LShiftAssign)", "1:5 Ident(\"b\", false)",
                   "1:6 Punct(Super)", "1:8 Ident(\"c\", false)", "1:9 Punct(Ellipsis)",
                   "1:12 Ident(\"d\", false)", "1:13 Punct(Newline)"}));
  // With no blanks between them, the texts can be told apart only by longest match: "?.?:" has to
  // split after two bytes into SafeDot and SafeColon.
  EXPECT_EQ(lex("<>~!?.?:##"),
            (Lines{"1:1 Punct(LessGreater)", "1:3 Punct(NotEquiv)", "1:5 Punct(SafeDot)",
                   "1:7 Punct(SafeColon)", "1:9 Punct(TokenPaste)", "1:11 Punct(Newline)"}));
}

TEST(LexerStream, LineContinuation) {
  // The backslash, the line feed and the next line's indentation vanish.
  EXPECT_EQ(lex("a \\\n   b\nc"),
            (Lines{"1:1 Ident(\"a\", true)", "2:4 Ident(\"b\", false)", "2:5 Punct(Newline)",
                   "3:1 Ident(\"c\", false)", "3:2 Punct(Newline)"}));
}

// ---------------------------------------------------------------------------
// Numbers

TEST(LexerNumbers, Radixes) {
  // A leading 0 means octal and a lower-case 0x hexadecimal; "0X1F" is therefore 0 followed by an
  // identifier. Underscores are dropped. Integers up to 2147483647 stay Int; 2147483648 becomes a
  // Float without a warning, because a float holds that power of two exactly. A sign belongs to
  // the number only right after the exponent letter: "2.5e-1" is one token, "5-3" is three.
  const std::pair<const char*, Lines> rows[] = {
      {"0x1F", {"1:1 Int(31)"}},
      {"0x_ff", {"1:1 Int(255)"}},
      {"010", {"1:1 Int(8)"}},
      {"0", {"1:1 Int(0)"}},
      {"1_000", {"1:1 Int(1000)"}},
      {"2147483647", {"1:1 Int(2147483647)"}},
      {"2147483648", {"1:1 Float(2147483648.0)"}},
      {"1.5", {"1:1 Float(1.5)"}},
      {"0.25", {"1:1 Float(0.25)"}},
      {"1e3", {"1:1 Float(1000.0)"}},
      {"2.5e-1", {"1:1 Float(0.25)"}},
      {"1E+2", {"1:1 Float(100.0)"}},
      {"1.#INF", {"1:1 Float(inf)"}},
      {"7#INF", {"1:1 Float(inf)"}},
      {"0X1F", {"1:1 Int(0)", "1:2 Ident(\"X1F\", false)"}},
      {"5-3", {"1:1 Int(5)", "1:2 Punct(Sub)", "1:3 Int(3)"}},
      {"3px", {"1:1 Int(3)", "1:2 Ident(\"px\", false)"}},
      {"123456789", {"1:1 Int(123456789)"}},
      {"1234567890", {"1:1 Int(1234567890)"}},
      {"00", {"1:1 Int(0)"}},
      {"7_5", {"1:1 Int(75)"}},
      {"42x", {"1:1 Int(42)", "1:3 Ident(\"x\", false)"}},
      {"6)", {"1:1 Int(6)", "1:2 Punct(RParen)"}},
  };
  for (const auto& [text, expected] : rows) {
    Context ctx;
    Lines got = lex(text, &ctx);
    ASSERT_FALSE(got.empty());
    got.pop_back();  // closing newline
    EXPECT_EQ(got, expected) << text;
    EXPECT_TRUE(ctx.errors.empty()) << text;
  }
  // NaN is checked by value with isnan and not with ==, as it is unequal even to itself.
  Context ctx;
  auto toks = tokens("1.#IND", ctx);
  ASSERT_TRUE(toks[0].is<Token::Float>());
  EXPECT_TRUE(std::isnan(toks[0].get_if<Token::Float>()->value));
}

// The position is that of the last byte read. That is the look-ahead byte if there is one, so
// "08;" reports column 3, the semicolon, and otherwise the number's final byte. A bad number still
// yields a zero token, so the parser downstream gets something in its place. Integers too large
// for Int are rounded to the nearest float: between 2^31 and 2^32 floats are 256 apart, so
// 3000000001 becomes 3000000000 and draws a warning.
TEST(LexerNumbers, Diagnostics) {
  const std::tuple<const char*, const char*, const char*> rows[] = {
      {"08;", "1:3 error: bad base-8 integer \"08\": invalid digit found in string", "Int(0)"},
      {"0x1.5 ", "1:6 error: bad base-16 integer \"01.5\": invalid digit found in string",
       "Int(0)"},
      {"0xFFFFFFFF", "1:10 error: bad base-16 integer \"0FFFFFFFF\": number too large to fit in "
                     "target type",
       "Int(0)"},
      {"077777777777", "1:12 error: bad base-8 integer \"077777777777\": number too large to "
                       "fit in target type",
       "Int(0)"},
      {"1.2.3", "1:5 error: bad float \"1.2.3\": invalid float literal", "Float(0.0)"},
      {"1e+", "1:3 error: bad float \"1e+\": invalid float literal", "Float(0.0)"},
      {"1.#INX", "1:6 error: bad float \"1.#IN\": invalid float literal", "Float(0.0)"},
      {"3000000001", "1:10 warning: precision loss of integer constant: \"3000000001\" to "
                     "3000000000",
       "Float(3000000000.0)"},
      // The float is written with its exact digits.
      {"9876543211", "1:10 warning: precision loss of integer constant: \"9876543211\" to "
                     "9876543488",
       "Float(9876543488.0)"},
  };
  for (const auto& [text, diag, token] : rows) {
    Context ctx;
    auto toks = tokens(text, ctx);
    // Compares the whole list, so a second diagnostic for the same number would fail as well.
    EXPECT_EQ(diagnostics(ctx), Lines{diag}) << text;
    EXPECT_EQ(toks.at(0).debug_text(), token) << text;
  }
  Context ctx;
  tokens("3000000001", ctx);
  ASSERT_EQ(ctx.errors.size(), 1u);
  // The precision warning also carries a name of its own, which can be matched without parsing the
  // message.
  EXPECT_EQ(ctx.errors[0].errortype, "integer_precision_loss");
}

// ---------------------------------------------------------------------------
// Strings, raw strings and resources

TEST(LexerStrings, PlainAndInterpolated) {
  // Brackets inside the expression are counted: the first ] closes the index after b, and only the
  // second, at column 8, returns to the string. The InterpStringEnd token is located at that
  // bracket, not at the text after it.
  EXPECT_EQ(lex("\"a[b[1]]c\""),
            (Lines{"1:1 InterpStringBegin(\"a\")", "1:4 Ident(\"b\", false)",
                   "1:5 Punct(LBracket)", "1:6 Int(1)", "1:7 Punct(RBracket)",
                   "1:8 InterpStringEnd(\"c\")", "1:11 Punct(Newline)"}));
  // The begin and end tokens appear even when their text is empty, so an interpolated string has
  // exactly one of each.
  EXPECT_EQ(lex("\"[x] and [y]\""),
            (Lines{"1:1 InterpStringBegin(\"\")", "1:3 Ident(\"x\", false)",
                   "1:4 InterpStringPart(\" and \")", "1:11 Ident(\"y\", false)",
                   "1:12 InterpStringEnd(\"\")", "1:14 Punct(Newline)"}));
  // Escapes stay as written; an escaped quote or bracket does not end anything.
  EXPECT_EQ(lex(R"("a\"b\[c\n")"), (Lines{R"(1:1 String("a\\\"b\\[c\\n"))", "1:12 Punct(Newline)"}));
  // A line continuation inside a string drops the break and the indentation.
  EXPECT_EQ(lex("\"ab\\\n    cd\""), (Lines{"1:1 String(\"abcd\")", "2:8 Punct(Newline)"}));
  // Unescaped line breaks are text.
  EXPECT_EQ(lex("\"a\nb\""), (Lines{"1:1 String(\"a\\nb\")", "2:3 Punct(Newline)"}));
}

TEST(LexerStrings, BlockStrings) {
  // A quote ends the string only when } follows directly. At the end of this text the first quote
  // is followed by another quote and stays text; that second quote must then be examined afresh,
  // since it is the one that closes.
  EXPECT_EQ(lex("{\"say \"hi\"\"}"),
            (Lines{"1:1 String(\"say \\\"hi\\\"\")", "1:13 Punct(Newline)"}));
  // The middle quote is followed by b, so it is text.
  EXPECT_EQ(lex("{\"a\"b\"}"), (Lines{"1:1 String(\"a\\\"b\")", "1:8 Punct(Newline)"}));
  // After the expression the lexer has to remember which form it was in: here a lone quote would
  // not end the string, it takes the quote and the brace.
  EXPECT_EQ(lex("{\"x\n[y]\"}"), (Lines{"1:1 InterpStringBegin(\"x\\n\")", "2:2 Ident(\"y\", false)",
                                        "2:3 InterpStringEnd(\"\")", "2:6 Punct(Newline)"}));
  // A lone brace is just a brace.
  EXPECT_EQ(lex("{x}"), (Lines{"1:1 Punct(LBrace)", "1:2 Ident(\"x\", false)", "1:3 Punct(RBrace)",
                               "1:4 Punct(Newline)"}));
}

// The byte after @ chooses the delimiter. A quote, {" or a word in parentheses have their own
// closing forms; other bytes, such as x or a { without a quote, simply end the string at their
// next occurrence. In "@(ab)aab" the first a fails to start the terminator but the second one
// does, so the matcher must not skip past it after the failure. Backslashes are ordinary text.
TEST(LexerStrings, RawStrings) {
  const std::pair<const char*, const char*> rows[] = {
      {"@\"a\\nb\"", "a\\nb"},
      {"@'it'", "it"},
      {"@{\"q\"uote\"}", "q\"uote"},
      {"@{brace{", "brace"},
      {"@(END)x\n)ENDEND", "x\n)"},
      {"@(ab)aab", "a"},
      {"@xx", ""},
  };
  for (const auto& [text, content] : rows) {
    Context ctx;
    auto toks = tokens(text, ctx);
    // Only the first token is compared, because bytes after the terminator are lexed as usual: the
    // second END in the fifth row becomes an identifier.
    EXPECT_EQ(toks.at(0), Token(Token::String{content})) << text;
    EXPECT_TRUE(ctx.errors.empty()) << text;
  }
}

// Columns count source bytes, not the bytes kept: the second text is six bytes long, so its
// newline is at column 7 although the resource holds three.
TEST(LexerStrings, Resources) {
  EXPECT_EQ(lex("'icons/obj.dmi'"), (Lines{"1:1 Resource(\"icons/obj.dmi\")", "1:16 Punct(Newline)"}));
  // The backslash is dropped and the next byte taken as it is.
  EXPECT_EQ(lex("'a\\'b'"), (Lines{"1:1 Resource(\"a'b\")", "1:7 Punct(Newline)"}));
}

// The text read so far still comes out as a token. Strings and resources are reported where the
// open piece began: for "a[1]bc that is the ] at column 5, where the string resumed, and for the
// brace form it is the quote after the brace. In {"ab" the last quote has no } behind it and so
// remains part of the text.
TEST(LexerStrings, UnterminatedDiagnostics) {
  const std::tuple<const char*, const char*, const char*> rows[] = {
      {"x = \"abc", "1:5 error: unterminated string literal", "String(\"abc\")"},
      {"\"a[1]bc", "1:5 error: unterminated string literal", "InterpStringEnd(\"bc\")"},
      {"{\"ab\"", "1:2 error: unterminated string literal", "String(\"ab\\\"\")"},
      {"'a.dmi", "1:1 error: unterminated resource literal", "Resource(\"a.dmi\")"},
      {"@", "1:1 error: unterminated raw string", "String(\"\")"},
      {"@\"abc", "1:2 error: unterminated raw string", "String(\"abc\")"},
      {"@(abc", "1:5 error: unterminated raw string terminator", "String(\"\")"},
      {"@()x", "1:3 error: empty raw string terminator", "String(\"\")"},
  };
  for (const auto& [text, diag, token] : rows) {
    Context ctx;
    auto toks = tokens(text, ctx);
    EXPECT_EQ(diagnostics(ctx), Lines{diag}) << text;
    bool found = false;
    // Searched by debug text because the literal is not at a fixed index; in the first row two
    // tokens come before it.
    for (const Token& t : toks) found = found || t.debug_text() == token;
    EXPECT_TRUE(found) << text << " lacks " << token;
  }
}

// A line feed cannot serve as the delimiter. It is given back, so the line still ends with its
// newline token and the next line is lexed normally.
TEST(LexerStrings, RawStringAtLineEndKeepsTheNewline) {
  Context ctx;
  EXPECT_EQ(lex("@\nx", &ctx), (Lines{"1:1 String(\"\")", "1:2 Punct(Newline)",
                                      "2:1 Ident(\"x\", false)", "2:2 Punct(Newline)"}));
  EXPECT_EQ(diagnostics(ctx), Lines{"1:2 error: unterminated raw string"});
}

// The encoding is decided for each token on its own, so one text can mix both and give equal
// strings. Columns count the original bytes: the first literal takes seven, the second six.
TEST(LexerStrings, Utf8AndLatin1PerToken) {
  // Valid UTF-8 stays; a lone byte 233 is read as Latin-1 and re-encoded.
  EXPECT_EQ(lex("\"caf\xc3\xa9\" \"caf\xe9\""),
            (Lines{"1:1 String(\"caf\xc3\xa9\")", "1:9 String(\"caf\xc3\xa9\")",
                   "1:15 Punct(Newline)"}));
  EXPECT_EQ(lex("'\xff.dmi'"), (Lines{"1:1 Resource(\"\xc3\xbf.dmi\")", "1:8 Punct(Newline)"}));
}

// ---------------------------------------------------------------------------
// Comments and directives

TEST(LexerComments, PlainCommentsVanish) {
  // The comment goes but the line feed after it stays, as it ends the statement.
  EXPECT_EQ(lex("a // note\nb"), (Lines{"1:1 Ident(\"a\", true)", "1:10 Punct(Newline)",
                                        "2:1 Ident(\"b\", false)", "2:2 Punct(Newline)"}));
  // A backslash continues a line comment onto the next line.
  EXPECT_EQ(lex("a // x\\\ny\nb"), (Lines{"1:1 Ident(\"a\", true)", "2:2 Punct(Newline)",
                                          "3:1 Ident(\"b\", false)", "3:2 Punct(Newline)"}));
  // Block comments nest.
  EXPECT_EQ(lex("a /* x /* y */ z */ b"),
            (Lines{"1:1 Ident(\"a\", true)", "1:21 Ident(\"b\", false)", "1:22 Punct(Newline)"}));
  // A comment separates the two identifiers without setting the whitespace flag on the first; only
  // a real blank does that.
  EXPECT_EQ(lex("a/**/b"),
            (Lines{"1:1 Ident(\"a\", false)", "1:6 Ident(\"b\", false)", "1:7 Punct(Newline)"}));
}

TEST(LexerComments, UnclosedBlockComment) {
  Context ctx;
  EXPECT_EQ(lex("a /* x /* y */\nz", &ctx), (Lines{"1:1 Ident(\"a\", true)", "2:2 Punct(Newline)"}));
  EXPECT_EQ(diagnostics(ctx), Lines{"2:1 error: still skipping comments at end of file"});
}

// After #warn or #error the rest of the line is lexed like the inside of a string without quotes,
// with [ ] still interpolating. The line feed ends that string and is consumed with it, so no
// newline token stands between the text and y on the next line.
TEST(LexerDirectives, ErrorAndWarnTakeTheRestOfTheLine) {
  EXPECT_EQ(lex("#warn text [x]\ny"),
            (Lines{"1:1 Punct(Hash)", "1:2 Ident(\"warn\", true)",
                   "1:7 InterpStringBegin(\"text \")", "1:13 Ident(\"x\", false)",
                   "1:14 InterpStringEnd(\"\")", "2:1 Ident(\"y\", false)", "2:2 Punct(Newline)"}));
  // Quotes of both kinds are plain text here. The newline at 2:1 is the closing one, not the line
  // feed of the directive's line.
  EXPECT_EQ(lex("#error oops \"it\" 'broke'\n"),
            (Lines{"1:1 Punct(Hash)", "1:2 Ident(\"error\", true)",
                   "1:8 String(\"oops \\\"it\\\" 'broke'\")", "2:1 Punct(Newline)"}));
  // Any other directive is ordinary tokens.
  EXPECT_EQ(lex("#define X 1"),
            (Lines{"1:1 Punct(Hash)", "1:2 Ident(\"define\", true)", "1:9 Ident(\"X\", true)",
                   "1:11 Int(1)", "1:12 Punct(Newline)"}));
  // The state ends with the line: "warn" on the next line is an identifier.
  EXPECT_EQ(lex("#\nwarn x"), (Lines{"1:1 Punct(Hash)", "1:2 Punct(Newline)",
                                     "2:1 Ident(\"warn\", true)", "2:6 Ident(\"x\", false)",
                                     "2:7 Punct(Newline)"}));
}

// ---------------------------------------------------------------------------
// Illegal bytes and limits

TEST(LexerErrors, IllegalBytes) {
  // Printable bytes are shown as a character beside the hexadecimal value, others as the value
  // alone and without a leading zero.
  const std::pair<std::string, Lines> rows[] = {
      {"a $ b", {"1:3 error: illegal byte 0x24 ('$')"}},
      {"\xff", {"1:1 error: illegal byte 0xff"}},
      {std::string("\x01", 1), {"1:1 error: illegal byte 0x1"}},
      {"`", {"1:1 error: illegal byte 0x60 ('`')"}},
      // One report per token request: the run of bad bytes before b.
      {"$$\x80 b $", {"1:1 error: illegal byte 0x24 ('$')", "1:7 error: illegal byte 0x24 ('$')"}},
  };
  for (const auto& [text, diags] : rows) {
    Context ctx;
    lex(text, &ctx);
    EXPECT_EQ(diagnostics(ctx), diags) << text;
  }
  Context ctx;
  EXPECT_EQ(lex("$$b", &ctx), (Lines{"1:3 Ident(\"b\", false)", "1:4 Punct(Newline)"}));
}

// Of the 70000 letters, 65535 are kept; the rest of the line and the whole second line are
// dropped. The closing newline stays at column 65535, so no location goes beyond the limit, and
// the error is reported once even though the lexer is asked again.
TEST(LexerErrors, ColumnLimitEndsTheText) {
  std::string text(70000, 'a');
  text += "\nb";
  Context ctx;
  Lexer lexer(ctx, 1, text);
  auto first = lexer.next();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->token.is<Token::Ident>());
  EXPECT_EQ(first->token.get_if<Token::Ident>()->text.size(), 65535u);
  auto last = lexer.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->token, Token(Punctuation::Newline));
  EXPECT_EQ(last->location, Location(1, 1, 65535));
  EXPECT_FALSE(lexer.next());
  EXPECT_EQ(diagnostics(ctx), Lines{"1:65535 error: per-line column limit of 65535 exceeded"});
}

// Runs of ten or more equal bytes written as "a*65533", so that tokens of
// long lines read as a table.
std::string squeeze(const std::string& text) {
  // Works on whole rendered lines. The threshold of ten leaves the digits of positions alone, so
  // "1:65535" passes through unchanged.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i;
    while (j < text.size() && text[j] == text[i]) ++j;
    if (j - i >= 10) {
      out += fmt::format("{}*{}", text[i], j - i);
    } else {
      out.append(text, i, j - i);
    }
    // j is at least one past i, so each round moves forward.
    i = j;
  }
  return out;
}

// Each kind of token has its own reading loop to stop cleanly, so the limit is made to fall inside
// and right at the end of several of them.
TEST(LexerErrors, ColumnLimitInsideEachKindOfToken) {
  // A line of `head`, `count` copies of `fill` and `tail`; the line after it
  // is never reached. Column 65535 is the last one a line has.
  struct Row {
    const char* head;
    char fill;
    std::size_t count;
    const char* tail;
    Lines tokens;
    Lines diags;
  };
  const std::string limit = "1:65535 error: per-line column limit of 65535 exceeded";
  // The counts place the tail exactly. With a one-byte head, 65533 fill bytes put the closing
  // quote in column 65535, where it still counts; with 65534 it would be in column 65536 and the
  // literal is unterminated. The limit error appears even in rows that fit, because the line feed
  // after them does not. In the "==" row the first = is in the last column and the second is cut
  // off, so Assign and the closing newline share a column.
  const Row rows[] = {
      // The closing quote in the last column, and one column too far.
      {"\"", 'a', 65533, "\"", {"1:1 String(\"a*65533\")", "1:65535 Punct(Newline)"}, {limit}},
      {"\"", 'a', 65534, "\"", {"1:1 String(\"a*65534\")", "1:65535 Punct(Newline)"},
       {limit, "1:1 error: unterminated string literal"}},
      {"\"", 'a', 65533, "[", {"1:1 InterpStringBegin(\"a*65533\")", "1:65535 Punct(Newline)"},
       {limit}},
      {"'", 'a', 65533, "'", {"1:1 Resource(\"a*65533\")", "1:65535 Punct(Newline)"}, {limit}},
      {"'", 'a', 65534, "'", {"1:1 Resource(\"a*65534\")", "1:65535 Punct(Newline)"},
       {limit, "1:1 error: unterminated resource literal"}},
      // A number ending in the last column; blanks and a comment running
      // into the limit.
      {"x", ' ', 65532, "12",
       {"1:1 Ident(\"x\", true)", "1:65534 Int(12)", "1:65535 Punct(Newline)"}, {limit}},
      {"x", ' ', 65534, "y", {"1:1 Ident(\"x\", true)", "1:65535 Punct(Newline)"}, {limit}},
      {"x //", 'c', 65531, "", {"1:1 Ident(\"x\", true)", "1:65535 Punct(Newline)"}, {limit}},
      // Punctuation of several bytes ending in the last column, or cut
      // short by the limit: the longest match within the line.
      {"x", ' ', 65531, "<<=",
       {"1:1 Ident(\"x\", true)", "1:65533 Punct(LShiftAssign)", "1:65535 Punct(Newline)"},
       {limit}},
      {"x", ' ', 65532, "<<=",
       {"1:1 Ident(\"x\", true)", "1:65534 Punct(LShift)", "1:65535 Punct(Newline)"}, {limit}},
      {"x", ' ', 65533, "==",
       {"1:1 Ident(\"x\", true)", "1:65535 Punct(Assign)", "1:65535 Punct(Newline)"}, {limit}},
  };
  for (const Row& row : rows) {
    std::string text = row.head;
    text.append(row.count, row.fill);
    text += row.tail;
    text += "\nz";
    Context ctx;
    Lines got = lex(text, &ctx);
    for (std::string& line : got) line = squeeze(line);
    EXPECT_EQ(got, row.tokens) << row.head << " " << row.count << " " << row.tail;
    EXPECT_EQ(diagnostics(ctx), row.diags) << row.head << " " << row.count << " " << row.tail;
  }
}

// ---------------------------------------------------------------------------
// Reading position

TEST(LexerRemaining, CountsPutBackBytesAsUnreadAndLocatesThem) {
  // Follows the unread part of the text after each token. A byte that was read ahead and given
  // back has to count as unread, or whoever continues from here would lose it.
  Context ctx;
  Lexer lexer(ctx, 7, "12 + x");
  EXPECT_EQ(lexer.remaining(), "12 + x");
  auto t = lexer.next();  // reads "12" and the space, which it puts back
  ASSERT_TRUE(t);
  EXPECT_EQ(t->location, Location(7, 1, 1));
  EXPECT_EQ(lexer.remaining(), " + x");
  lexer.next();  // '+' needs one look-ahead byte, given back
  EXPECT_EQ(lexer.remaining(), " x");
  lexer.next();  // x, then the end of input
  EXPECT_EQ(lexer.remaining(), "");
  lexer.next();
  EXPECT_EQ(lexer.remaining(), "");

  // The look-ahead byte has been read: the position is at it.
  Lexer ident(ctx, 7, "ab cd");
  ident.next();
  // Position and remaining text differ by design: the location is already at the blank in column
  // 3, while the remaining text still begins with it.
  EXPECT_EQ(ident.location(), Location(7, 1, 3));
  EXPECT_EQ(ident.remaining(), " cd");

  Lexer whole(ctx, 7, "\"a\"  ");
  whole.next();
  EXPECT_EQ(whole.remaining(), "  ");
  whole.next();  // the closing newline consumes the trailing blanks
  EXPECT_EQ(whole.remaining(), "");
}

// Growing the vector moves the lexers already in it. Texts this short usually live inside the
// string object itself, so their address changes with the move, and a lexer that kept pointing at
// the old place would read freed memory.
TEST(LexerRemaining, OwningLexerSurvivesMoves) {
  Context ctx;
  std::vector<Lexer> stack;
  for (int i = 0; i < 8; ++i) {
    stack.push_back(Lexer::owning(ctx, 1, "short" + std::to_string(i)));
  }
  // An element from the middle has been moved by a later reallocation, and its digit shows that it
  // still reads its own text.
  auto t = stack[3].next();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->token, Token::ident("short3"));
}

// Counting starts at zero, so nth(2) passes over a and b and returns c. What was skipped is gone:
// the next call finds only the closing newline, runs out and returns nothing.
TEST(LexerSource, NthSkipsTokens) {
  Context ctx;
  Lexer lexer(ctx, 1, "a b c");
  TokenSource& source = lexer;
  auto t = source.nth(2);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->token, Token::ident("c"));
  EXPECT_FALSE(source.nth(5));
}

// ---------------------------------------------------------------------------
// Decoding and files

TEST(LexerDecoding, Utf8Validity) {
  // Besides well-formed sequences of one to four bytes, the rows hold those that look well formed
  // but are not allowed. The row with eight ASCII bytes first makes sure that a check which runs
  // quickly over ASCII still looks at what follows.
  const std::pair<std::string, bool> rows[] = {
      {"plain ascii text", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong '/'
      {"\xf0\x80\x80\xaf", false},  // overlong, four bytes
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xc3", false},              // truncated
      {"abcdefgh\xe9", false},      // after an ASCII run
      {"\x80", false},
  };
  for (const auto& [bytes, valid] : rows) EXPECT_EQ(is_utf8(bytes), valid) << bytes;
  // One bad sequence makes the whole text count as Latin-1. Each of the three bytes then becomes a
  // character of its own, encoded in two bytes: 0xed turns into c3 ad. Text that is already valid
  // is returned unchanged.
  EXPECT_EQ(from_utf8_or_latin1("\xed\xa0\x80"), "\xc3\xad\xc2\xa0\xc2\x80");
  EXPECT_EQ(from_utf8_or_latin1("h\xc3\xa9"), "h\xc3\xa9");
}

// Gives each test a fresh directory and deletes it with its content afterwards. The process id in
// the name keeps test programs running at the same time from sharing one.
class LexerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("lexer_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(LexerFiles, ReadsWholeFile) {
  // At 100010 bytes the file is far too long to pass by reading one small piece. Ending without a
  // line feed, it also shows that nothing is added.
  const std::string content = std::string("var/x = 1\n") + std::string(100000, 'q');
  {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read back.
    std::ofstream(dir_ / "a.dm", std::ios::binary) << content;
  }
  FileBytes r = buffer_file(3, dir_ / "a.dm");
  ASSERT_TRUE(std::holds_alternative<FileText>(r));
  // Refers into r and must not be used once r is assigned again below.
  const auto& bytes = std::get<FileText>(r);
  EXPECT_EQ(bytes.view(), content);
  // The buffer is sized by what the file holds.
  EXPECT_LE(bytes.capacity(), bytes.size() + 64);

  { std::ofstream(dir_ / "empty.dm"); }
  // An empty file is a valid result with an empty view, not an error.
  r = buffer_file(3, dir_ / "empty.dm");
  ASSERT_TRUE(std::holds_alternative<FileText>(r));
  EXPECT_EQ(std::get<FileText>(r).view(), "");
}

// The reader has to go on until the end of input and may not trust the reported size. The content
// varies from run to run, so only a field name is searched for.
TEST_F(LexerFiles, ReadsFilesThatReportNoSize) {
  // Files under /proc report size 0 but have content.
  FileBytes r = buffer_file(3, "/proc/self/status");
  ASSERT_TRUE(std::holds_alternative<FileText>(r));
  EXPECT_NE(std::get<FileText>(r).view().find("Name:"), std::string::npos);
}

TEST_F(LexerFiles, OpenAndReadErrors) {
  FileBytes r = buffer_file(4, dir_ / "missing.dm");
  ASSERT_TRUE(std::holds_alternative<DMError>(r));
  // Valid until r is assigned again for the directory case, which is why the checks after that
  // fetch the error anew.
  const DMError& open_err = std::get<DMError>(r);
  EXPECT_EQ(open_err.description, "i/o error opening file");
  EXPECT_EQ(open_err.location, Location(4, 1, 1));
  EXPECT_EQ(open_err.severity, Severity::Error);
  ASSERT_EQ(open_err.notes.size(), 1u);
  EXPECT_EQ(open_err.notes[0].location, open_err.location);
  // The system's own message is kept apart from the description, which stays the same whatever the
  // reason.
  EXPECT_EQ(open_err.cause, std::optional<std::string>("No such file or directory"));

  r = buffer_file(4, dir_);  // a directory opens but cannot be read
  ASSERT_TRUE(std::holds_alternative<DMError>(r));
  EXPECT_EQ(std::get<DMError>(r).description, "i/o error reading file");
  EXPECT_EQ(std::get<DMError>(r).location.file, 4);
  EXPECT_TRUE(std::get<DMError>(r).cause.has_value());
}

}  // namespace
}  // namespace tarnwick::lexer
