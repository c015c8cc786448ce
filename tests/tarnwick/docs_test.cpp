/*
 * Checks how the lexer turns source text into doc comments and how DocComment and DocCollection
 * behave. Most cases run text through doc_comments, which lexes it with a fresh context and
 * gathers the comments found, then compare whole vectors, so kind, target, text and order all
 * count. The remaining cases build comments by hand to pin the display and debug forms and the
 * order a collection keeps.
 */
#include "tarnwick/docs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick/lexer.h"

namespace tarnwick::docs {
namespace {

// The doc comments a text lexes to.
std::vector<DocComment> doc_comments(std::string_view text) {
  error::Context ctx;
  lexer::Lexer lx(ctx, 1, text);
  std::vector<DocComment> out;
  // The loop ends when the lexer returns nothing. Tokens of other kinds are skipped, so code
  // around a comment does not affect the result.
  while (auto t = lx.next()) {
    if (auto* d = t->token.get_if<lexer::Token::DocComment>()) out.push_back(d->comment);
  }
  return out;
}

constexpr auto Line = CommentKind::Line;
constexpr auto Block = CommentKind::Block;
constexpr auto Following = DocTarget::FollowingItem;
constexpr auto Enclosing = DocTarget::EnclosingItem;

TEST(Docs, LexedComments) {
  const std::pair<const char*, std::vector<DocComment>> rows[] = {
      {"/// Hello\nvar/x", {{Line, Following, " Hello"}}},
      {"//!", {{Line, Enclosing, ""}}},
      {"///", {{Line, Following, ""}}},
      {"// plain\n/* plain */", {}},
      {"/// a\r\n", {{Line, Following, " a"}}},
      {"/// one \\\ntwo\nx", {{Line, Following, " one \\two"}}},
      {"/*! outer /* inner */ end */", {{Block, Enclosing, " outer /* inner */ end "}}},
      {"/** doc */", {{Block, Following, "* doc "}}},
      {"/**/ /*!*/ /**/", {}},
      {"/** a\n b */", {{Block, Following, "* a\n b "}}},
      {"//! x\n/// y", {{Line, Enclosing, " x"}, {Line, Following, " y"}}},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(doc_comments(text), expected) << text;
}

TEST(Docs, BytesAreLatin1) {
  EXPECT_EQ(doc_comments("/// caf\xe9"), (std::vector<DocComment>{{Line, Following, " caf\xc3\xa9"}}));
  // Even valid UTF-8 is taken byte by byte.
  EXPECT_EQ(doc_comments("//!\xc3\xa9"),
            (std::vector<DocComment>{{Line, Enclosing, "\xc3\x83\xc2\xa9"}}));
}

TEST(Docs, UnclosedBlockDocKeepsItsText) {
  error::Context ctx;
  lexer::Lexer lx(ctx, 1, "/*! open");
  auto t = lx.next();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->token, lexer::Token(lexer::Token::DocComment{{Block, Enclosing, " open"}}));
  // The unclosed block yields both its token and one recorded error.
  ASSERT_EQ(ctx.errors.size(), 1u);
  EXPECT_EQ(ctx.errors[0].description, "still skipping comments at end of file");
}

TEST(Docs, DisplayRoundTrips) {
  const std::pair<DocComment, const char*> rows[] = {
      {{Line, Following, " Hello"}, "/// Hello"},
      {{Line, Enclosing, ""}, "//!"},
      {{Block, Following, "* doc "}, "/*** doc */"},
      {{Block, Enclosing, " x "}, "/*! x */"},
  };
  for (const auto& [doc, text] : rows) EXPECT_EQ(doc.display(), text);
  // A line comment written back lexes to the same comment.
  const DocComment doc(Line, Following, " Hello");
  EXPECT_EQ(doc_comments(doc.display()), std::vector<DocComment>{doc});
}

TEST(Docs, DebugForms) {
  EXPECT_EQ(DocComment(Line, Following, " Hello").debug_text(),
            "DocComment { kind: Line, target: FollowingItem, text: \" Hello\" }");
  EXPECT_EQ(debug_name(Block), "Block");
  EXPECT_EQ(debug_name(Enclosing), "EnclosingItem");
}

TEST(Docs, CollectionKeepsOrder) {
  DocCollection docs;
  EXPECT_TRUE(docs.empty());
  EXPECT_EQ(docs.begin(), docs.end());
  for (const DocComment& d : docs) ADD_FAILURE() << "an empty collection lists " << d.text;
  docs.push({Line, Following, "a"});
  docs.push({Block, Enclosing, "b"});
  // Stops here on a wrong size, since the next lines index both elements.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].text, "a");
  EXPECT_EQ(docs[1].text, "b");
  std::string joined;
  for (const DocComment& d : docs) joined += d.text;
  EXPECT_EQ(joined, "ab");
}

}  // namespace
}  // namespace tarnwick::docs
