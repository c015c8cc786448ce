#include "tarnwick/indents.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pp_fixture.h"

namespace tarnwick::testing {
namespace {

using Diags = std::vector<std::string>;

// Hands out a fixed list of tokens; for inputs the lexer cannot produce.
class ListSource final : public lexer::TokenSource {
 public:
  explicit ListSource(std::vector<LocatedToken> tokens) : tokens_(std::move(tokens)) {}
  std::optional<LocatedToken> next() override {
    if (i_ >= tokens_.size()) return std::nullopt;
    return std::move(tokens_[i_++]);
  }

 private:
  std::vector<LocatedToken> tokens_;
  std::size_t i_ = 0;
};

// Every token with its position, and every diagnostic, as lines.
std::vector<std::string> transcript(const std::vector<LocatedToken>& tokens,
                                    const std::vector<std::string>& diags) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(at(t.location) + " " + t.token.debug_text());
  out.insert(out.end(), diags.begin(), diags.end());
  return out;
}

std::string indented_words(Pipeline& p, std::string text) {
  p.add("env.dme", std::move(text));
  return words(p.indented());
}

TEST(IndentProcessor, BlocksAndStatementsFromLeadingWhitespace) {
  struct Case {
    std::string source;
    std::string expected;
    std::vector<std::string> diags;
  };
  const std::vector<Case> cases = {
      {"a\n    b\n    c\nd\n", "a { b ; c } d ;", {}},
      {"a\n  b\n      c\n   d\n", "a { b { { c } } d ; }",
       {"3:7 error: inconsistent multiple indentation: 2 > 1",
        "4:4 error: inconsistent indentation: 3 % 2 != 0"}},
      // Straight back to level 0, then a new unit.
      {"a\n b\n  c\n   d\ne\n\tf\n", "a { b { c { d } } } e { f ; }", {}},
      // A tab and a space both count one.
      {"a\n\tb\n c\n", "a { b ; c ; }", {}},
      // Blank and comment-only lines change nothing.
      {"a\n\n   // note\n\n  b\n", "a { b ; }", {}},
      // Continuation lines inside parentheses are not measured; brackets are.
      {"f(1,\n    2)\ng[1,\n  2]\n", "f ( 1 , 2 ) ; g [ 1 , { 2 ] ; }", {}},
      // The first line has no line break before it and is never measured.
      {"  a\nb\n", "a ; b ;", {}},
      {"}\na\n", "} ; a ;", {"1:1 error: unmatched right brace"}},
      {"a\n b\n  c\n", "a { b { c ; } }", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Pipeline p;
    EXPECT_EQ(indented_words(p, c.source), c.expected);
    EXPECT_EQ(p.diagnostics(), c.diags);
  }
}

TEST(IndentProcessor, SyntheticTokensSitAtTheLineBreakOrTheLinesFirstToken) {
  Pipeline p;
  p.add("env.dme", "a\n\n    b\n    c\nd\n");
  auto tokens = p.indented();
  ASSERT_EQ(words(tokens), "a { b ; c } d ;");
  EXPECT_EQ(at(tokens[1].location), "1:2");  // '{' at the first break after a
  EXPECT_EQ(at(tokens[3].location), "3:6");  // ';' at the break after b
  EXPECT_EQ(at(tokens[5].location), "5:1");  // '}' at d itself
  EXPECT_EQ(at(tokens[7].location), "6:1");  // the closing ';' at the last token read
}

TEST(IndentProcessor, ExplicitBracesMoveTheLevel) {
  Pipeline p;
  EXPECT_EQ(indented_words(p, "a { b }\nc\n"), "a { b } ; c ;");
  EXPECT_EQ(p.diagnostics(), Diags{});
}

// The tool reads the preprocessor through its inline path; any other source
// goes through the virtual interface. Both must give the same stream.
TEST(IndentProcessor, ReadsThePreprocessorAsItReadsAnySource) {
  const std::vector<std::string> sources = {
      // Layout at every depth, blank lines, parentheses across lines, braces.
      "/obj/a\n\tvar/x = 1\n\n\t\tdeep = f(1,\n  2)\n\t{\n\tb = 2\n\t}\n}\n  odd\n",
      // Macros of both forms, in code and inside strings, at line starts.
      "#define N 3\n#define F(a, b) ((a) + (b))\n#define E\n#define S(x) #x\n/obj/m\n"
      "\tvar/v = N * F(1, N)\n\tvar/s = \"[N] and [F(2, 3)]\" + S(q)\nN\nE\n\tF(4, 5)\n",
      // Conditional regions, active and not, with directives inside.
      "#define ON 1\n#if ON && !defined(OFF)\n/obj/on\n#else\n/obj/off\n#define HIDDEN 1\n#endif\n"
      "#ifdef HIDDEN\n\tvar/h = 1\n#elif ON\n\tvar/e = 2\n#endif\n#ifndef ON\n#warn no\n#endif\n",
      // Doc comments before names, numbers and directives; __FILE__ and __LINE__.
      "/// the type\n/obj/d\n\t/// the var\n\tvar/x = __LINE__\n\t/** block */ 7\n"
      "//! inner\n#define D 1\n/// before\nD\n\tvar/f = __FILE__\n",
      // A name used in a string just before its definition; failures of all kinds.
      "\"[LATE]\"\n#define LATE 1\n#undef NEVER\n#bogus\n#if\n#endif\n#endif\n#error stop\n"
      "#define SELF SELF\nSELF\n#if 1\n",
      // An included file in the middle of a block.
      "/obj/i\n\tvar/a = 1\n#include \"inc.dm\"\n\tvar/b = INC\n",
      // Line-start blanks of every kind: blank-only lines, mixed blanks,
      // carriage returns, a continued line, directives and comments after
      // blanks, an inactive region, and blanks that end the input.
      "/obj/w\n \t x = 1\n\t \n\t\r\n\ty = 2 \\\n\t\t+ 3\n  \t#define Q 4\n\t// c\n"
      "\t/* b */ z = Q\n#if 0\n\t\tgone\n   #endif\n\t\tdeep\n(\n\t\tin_parens)\n\t\t",
      // An odd count after a newline at the end of a macro line, and a file
      // with no final line break.
      "#define M(x) x\n/obj/v\n   M(1)\n\t\t\tq\n  r",
      // Names in embedded expressions, nested strings and a doc comment
      // waiting before one, then definitions of those names.
      "/obj/s\n\tvar/a = \"x[one] y[two(\"[three]\")] z\"\n\t/// doc\n\tvar/b = \"[four]\"\n"
      "#define one 1\n#define four 4\n\"[five]\" \"[six]\"\n#undef six\n#define five\n",
      // Blanks up to the column limit.
      "/obj/c\n" + std::string(70000, '\t') + "x\n\ty\n",
  };
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    std::vector<std::vector<std::string>> runs;
    for (bool forwarded : {false, true}) {
      Pipeline p;
      p.add("env.dme", source);
      p.add("inc.dm", "#define INC 2\n\tvar/c = INC\n/obj/j\n");
      auto pp = p.open();
      ASSERT_NE(pp, nullptr);
      std::unique_ptr<lexer::TokenSource> inner = std::move(pp);
      if (forwarded) inner = std::make_unique<ForwardingSource>(std::move(inner));
      indents::IndentProcessor ip(p.context, std::move(inner));
      std::vector<LocatedToken> tokens;
      while (auto t = ip.next()) tokens.push_back(std::move(*t));
      EXPECT_FALSE(ip.next().has_value());
      runs.push_back(transcript(tokens, p.diagnostics()));
    }
    EXPECT_EQ(runs[0], runs[1]);
  }
}

TEST(IndentProcessor, EmptyInputClosesOnceAtTheNoFileLocation) {
  Pipeline p;
  indents::IndentProcessor ip(p.context, std::make_unique<ListSource>(std::vector<LocatedToken>{}));
  auto first = ip.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->token.is_punct(Punctuation::Semicolon));
  EXPECT_EQ(first->location, error::Location::unknown());
  EXPECT_FALSE(ip.next().has_value());
  EXPECT_FALSE(ip.next().has_value());
}

TEST(IndentProcessor, ExplicitOpenBraceAtDepthZeroUsesUnitOne) {
  // After '{' at depth 0 the unit is 1, so a one-space line stays at level 1.
  const error::Location l1{1, 1, 1}, l2{1, 2, 1}, l3{1, 2, 2};
  std::vector<LocatedToken> in = {
      {l1, Token(Punctuation::LBrace)},
      {l1, Token(Punctuation::Newline)},
      {l2, Token(Punctuation::Space)},
      {l3, Token::ident("x")},
  };
  Pipeline p;
  indents::IndentProcessor ip(p.context, std::make_unique<ListSource>(std::move(in)));
  std::vector<LocatedToken> out;
  while (auto t = ip.next()) out.push_back(std::move(*t));
  EXPECT_EQ(words(out), "{ ; x ; }");
}

}  // namespace
}  // namespace tarnwick::testing
