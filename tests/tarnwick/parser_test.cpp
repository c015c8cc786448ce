// The parser core over hand-made token lists: put-back, the expected list,
// the end-of-input states, doc-comment capture and the parse-error texts.
#include "tarnwick/parser.h"

#include <gtest/gtest.h>

#include <limits>

#include "tarnwick/objtree.h"

namespace tarnwick::parser {
namespace {

using lexer::LocatedToken;

// Yields its tokens in order, each on its own column of line 1, and counts
// how often it was asked after running dry.
class ListSource final : public lexer::TokenSource {
 public:
  // `asks_after_end` may be null, in which case the asks are not counted. Otherwise the counter
  // must outlive the source.
  ListSource(std::vector<Token> tokens, int* asks_after_end)
      : tokens_(std::move(tokens)), asks_after_end_(asks_after_end) {}
  std::optional<LocatedToken> next() override {
    // Running dry is a lasting state: each further ask returns nullopt again and is counted, which
    // lets a test see whether the parser asks more than once.
    if (pos_ == tokens_.size()) {
      if (asks_after_end_) ++*asks_after_end_;
      return std::nullopt;
    }
    // Taken before pos_ moves on, so the first token is at column 1. A token's column in the tests
    // below is its place in the list, doc comments included.
    auto column = static_cast<std::uint16_t>(pos_ + 1);
    return LocatedToken{Location(1, 1, column), tokens_[pos_++]};
  }

 private:
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int* asks_after_end_;
};

// Member order matters: the parser is built last, from the context and the address of the counter,
// and destroyed first. The source keeps that address, so a fixture has to stay where it was built.
struct Fixture {
  error::Context context;
  int asks_after_end = 0;
  Parser parser;

  explicit Fixture(std::vector<Token> tokens)
      : parser(context, std::make_unique<ListSource>(std::move(tokens), &asks_after_end),
               Location::unknown()) {}
};

Token punct(Punctuation p) { return Token(p); }
Token doc(docs::DocTarget target, std::string text) {
  return Token(Token::DocComment{docs::DocComment(docs::CommentKind::Line, target, std::move(text))});
}

TEST(ParserCore, ExpectedListAndPutBack) {
  Fixture f({punct(Punctuation::Colon), Token::ident("x")});
  // A match that fails leaves the token in place and notes what was wanted; the error text is made
  // from these notes.
  EXPECT_TRUE(f.parser.exact(Punctuation::Semicolon).no_match());
  EXPECT_TRUE(f.parser.exact(Punctuation::Comma).no_match());
  EXPECT_TRUE(f.parser.exact(Punctuation::Semicolon).no_match());  // listed once
  DMError error = f.parser.describe_parse_error();
  EXPECT_EQ(error.description, "got ':', expected one of: ';', ','");
  EXPECT_EQ(error.location, Location(1, 1, 1));
  EXPECT_EQ(error.severity, error::Severity::Error);
  EXPECT_TRUE(error.notes.empty());
  // The offending token is still next.
  EXPECT_TRUE(f.parser.exact(Punctuation::Colon).matched());
  // A new token empties the list; nothing tried gives an empty list.
  EXPECT_EQ(f.parser.updated_location(), Location(1, 1, 2));
  // updated_location looked ahead to 'x', and taking in that new token cleared the notes gathered
  // against ':'.
  EXPECT_EQ(f.parser.describe_parse_error().description, "got 'x', expected one of: ");
}

// The same text tried again, whether from a literal, the punctuation table
// or a description built at run time, is listed once where it was first tried.
TEST(ParserCore, RepeatedDescriptionsAreListedOnceInFirstOrder) {
  Fixture f({Token::ident("x")});
  EXPECT_TRUE(f.parser.statement_terminator().no_match());     // "';'" as a literal
  EXPECT_TRUE(f.parser.exact(Punctuation::Semicolon).no_match());  // from the table
  EXPECT_TRUE(f.parser.exact(Token::ident("q")).no_match());    // built: "'q'"
  // Repeats must not lengthen the list, however often the same alternative is tried against one
  // token.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(f.parser.exact(Punctuation::Comma).no_match());
  // exact_ident notes its text as given, without adding quotes, so the argument 'q' with quotes
  // equals the text built for the token q. Duplicates are told by content, not by where the string
  // is stored.
  EXPECT_TRUE(f.parser.exact_ident("'q'").no_match());          // a literal equal to the built one
  EXPECT_TRUE(f.parser.exact(Token::ident("q")).no_match());
  EXPECT_TRUE(f.parser.statement_terminator().no_match());
  EXPECT_EQ(f.parser.expected(), (std::vector<std::string_view>{"';'", "'q'", "','"}));
  EXPECT_EQ(f.parser.describe_parse_error().description, "got 'x', expected one of: ';', 'q', ','");
}

TEST(ParserCore, DescriptionsOfMatchers) {
  // The integer matches none of these, so it stays next throughout and the list collects one
  // description from each matcher. Tokens are shown in quotes, a string literal keeps its own
  // quotes inside them, and exact_ident's keyword and `identifier` appear bare.
  Fixture f({Token(Token::Int{5})});
  EXPECT_TRUE(f.parser.exact(Punctuation::CloseColon).no_match());
  EXPECT_TRUE(f.parser.exact(Punctuation::LShiftAssign).no_match());
  EXPECT_TRUE(f.parser.exact(Token(Token::Eof{})).no_match());
  EXPECT_TRUE(f.parser.exact(Token::ident("foo")).no_match());
  EXPECT_TRUE(f.parser.exact(Token(Token::String{"s"})).no_match());
  EXPECT_TRUE(f.parser.exact_ident("step").no_match());
  EXPECT_TRUE(f.parser.ident().no_match());
  EXPECT_TRUE(f.parser.statement_terminator().no_match());
  EXPECT_EQ(f.parser.expected(),
            (std::vector<std::string_view>{"':'", "'<<='", "EOF", "'foo'", "'\"s\"'", "step",
                                           "identifier", "';'"}));
}

TEST(ParserCore, TokenEquality) {
  Fixture f({Token::ident("a", true), Token::ident("a", false),
             Token(Token::Float{std::numeric_limits<float>::quiet_NaN()}),
             Token(Token::Float{-0.0f})});
  // Comparing whole tokens includes the whitespace flag, so this exact() leaves the token for
  // exact_ident, which compares the name alone.
  EXPECT_TRUE(f.parser.exact(Token::ident("a", false)).no_match());  // whitespace flag differs
  EXPECT_TRUE(f.parser.exact_ident("a").matched());                  // flag ignored
  ParseStatus<std::string> name = f.parser.ident();
  ASSERT_TRUE(name.matched());
  EXPECT_EQ(name.value(), "a");
  // Floats compare by value, and NaN equals nothing, itself included; the token therefore stays
  // and has to be taken with next(). By the same rule -0.0 matches 0.0 below.
  EXPECT_TRUE(f.parser.exact(Token(Token::Float{std::numeric_limits<float>::quiet_NaN()}))
                  .no_match());
  EXPECT_TRUE(f.parser.next("").matched());
  EXPECT_TRUE(f.parser.exact(Token(Token::Float{0.0f})).matched());
}

TEST(ParserCore, EndOfInputStates) {
  // The end is handed out once as an Eof token. Asking again after that token has been used is a
  // failure, unless it was put back in between.
  Fixture f({Token::ident("x")});
  EXPECT_TRUE(f.parser.exact(Punctuation::Comma).no_match());
  EXPECT_TRUE(f.parser.ident().matched());
  ParseStatus<Token> end = f.parser.next("';'");
  ASSERT_TRUE(end.matched());
  EXPECT_TRUE(end.value().is<Token::Eof>());
  EXPECT_TRUE(f.parser.eof());
  // Neither the Eof token nor eof() has caused a second ask of the source.
  EXPECT_EQ(f.asks_after_end, 1);
  // Putting Eof back allows one more read of it, and the counter shows that this read does not
  // reach the source.
  f.parser.put_back(end.take());
  ParseStatus<Token> again = f.parser.next("')'");
  ASSERT_TRUE(again.matched());
  EXPECT_TRUE(again.value().is<Token::Eof>());
  EXPECT_EQ(f.asks_after_end, 1);  // served from the slot
  // The list is not emptied by the end of input.
  ParseStatus<Token> beyond = f.parser.next("';'");
  ASSERT_TRUE(beyond.failed());
  // The list reaches back to everything tried since x was the newest token. `identifier` is there
  // although ident() matched, because an alternative is noted when it is tried, and the repeated
  // ';' is not added again.
  EXPECT_EQ(beyond.error().description, "got EOF, expected one of: ',', identifier, ';', ')'");
  // The end has no position of its own, so the error stays at the last real token, x.
  EXPECT_EQ(beyond.error().location, Location(1, 1, 1));
  EXPECT_EQ(f.parser.describe_parse_error().description,
            "got EOF, expected one of: ',', identifier, ';', ')'");
}

TEST(ParserCore, DocCommentsAreCaptured) {
  using docs::DocTarget;
  Fixture f({doc(DocTarget::FollowingItem, "a"), doc(DocTarget::EnclosingItem, "b"),
             Token::ident("x"), doc(DocTarget::EnclosingItem, "c")});
  // Both doc comments are collected on the way to x; the caller never gets them as tokens, yet
  // they take up columns 1 and 2.
  EXPECT_TRUE(f.parser.ident().matched());
  EXPECT_EQ(f.parser.location(), Location(1, 1, 3));
  // The depth decides where a comment for the enclosing item goes. "b" was read before this line
  // and lands in module_docs; "c" is read after it, at depth 1, and lands in docs_enclosing.
  f.parser.docs_depth = 1;
  ParseStatus<Token> end = f.parser.next("");
  ASSERT_TRUE(end.matched());
  EXPECT_TRUE(end.value().is<Token::Eof>());
  EXPECT_EQ(f.parser.location(), Location(1, 1, 3));  // doc comments do not move it
  ASSERT_EQ(f.parser.docs_following.size(), 1u);
  EXPECT_EQ(f.parser.docs_following[0].text, "a");
  ASSERT_EQ(f.parser.module_docs[1].size(), 1u);
  // The number stored with the comment is not its column, which would be 2.
  EXPECT_EQ(f.parser.module_docs[1][0].first, 1u);
  EXPECT_EQ(f.parser.module_docs[1][0].second.text, "b");
  ASSERT_EQ(f.parser.docs_enclosing.size(), 1u);
  EXPECT_EQ(f.parser.docs_enclosing[0].text, "c");

  // With nothing but a comment in the input, the first read still delivers the regular Eof, and
  // the comment is kept.
  Fixture only_docs({doc(DocTarget::FollowingItem, "z")});
  ParseStatus<Token> first = only_docs.parser.next("");
  ASSERT_TRUE(first.matched());
  EXPECT_TRUE(first.value().is<Token::Eof>());
  EXPECT_EQ(only_docs.parser.docs_following.size(), 1u);
}

TEST(ParserCore, StatementTerminatorAndIndentationNote) {
  Fixture f({punct(Punctuation::RBrace), punct(Punctuation::LBrace)});
  // A '}' ends a statement without being consumed, since the enclosing block needs it to close; a
  // ';' is listed as the expected text.
  EXPECT_TRUE(f.parser.statement_terminator().matched());
  EXPECT_TRUE(f.parser.exact(Punctuation::RBrace).matched());  // '}' was left in place
  EXPECT_TRUE(f.parser.statement_terminator().no_match());
  // Asking does not clear the mark, so the description that follows can still add its note.
  // Building that description does clear it, which is why the second one has no notes.
  EXPECT_TRUE(f.parser.possible_indentation_error());
  DMError error = f.parser.describe_parse_error();
  EXPECT_EQ(error.description, "got '{', expected one of: ';'");
  ASSERT_EQ(error.notes.size(), 1u);
  // The note points at column 1 of the line after the offending '{', in the same file.
  EXPECT_EQ(error.notes[0].location, Location(1, 2, 1));
  EXPECT_EQ(error.notes[0].description, "check for extra indentation at the start of the next line");
  EXPECT_FALSE(f.parser.possible_indentation_error());
  EXPECT_TRUE(f.parser.describe_parse_error().notes.empty());
}

TEST(ParserCore, IdentInSeqAndAnnotations) {
  Fixture f({Token::ident("obj"), punct(Punctuation::Slash)});
  AnnotationTree tree;
  f.parser.annotations = &tree;
  // The argument is the segment's index in its path, and it is passed on to the annotation
  // unchanged.
  ParseStatus<std::string> seg = f.parser.ident_in_seq(3);
  ASSERT_TRUE(seg.matched());
  EXPECT_EQ(seg.value(), "obj");
  EXPECT_EQ(tree.len, 1u);
  ASSERT_TRUE(tree.tree.root);
  EXPECT_EQ(tree.tree.root->key.start, Location(1, 1, 1));
  // The end of the interval is found from the next token: '/' is at column 2, so the segment ends
  // at column 1. For a single-column token start and end are therefore equal.
  EXPECT_EQ(tree.tree.root->key.end, Location(1, 1, 1));  // just before the '/'
  const auto* segment = std::get_if<ast::Annotation::PathSegment>(&tree.tree.root->values[0].v);
  ASSERT_NE(segment, nullptr);
  EXPECT_EQ(segment->index, 3u);
  EXPECT_TRUE(f.parser.ident_in_seq(0).no_match());
}

// Tokens that carry no position at all (the lowest location) still parse:
// no interval is formed unless annotations are recorded.
TEST(ParserCore, TokensAtTheLowestLocation) {
  class Unplaced final : public lexer::TokenSource {
   public:
    std::optional<LocatedToken> next() override {
      // The tokens spell `. + ..()`, a binary expression with a call as its right operand, so
      // several nested parse steps run with the same lowest location.
      static const Token tokens[] = {Token(Punctuation::Dot), Token(Punctuation::Add),
                                     Token(Punctuation::Super), Token(Punctuation::LParen),
                                     Token(Punctuation::RParen)};
      if (i_ == std::size(tokens)) return std::nullopt;
      return LocatedToken{Location(), tokens[i_++]};
    }

   private:
    std::size_t i_ = 0;
  };
  error::Context context;
  Parser parser(context, std::make_unique<Unplaced>(), Location());
  ParseStatus<ast::Expression> r = parser.expression_ex(false);
  ASSERT_TRUE(r.matched());
  // Position 0 means that the text begins with the addition, so `+` is at the top of the tree.
  EXPECT_EQ(r.value().debug_text().find("BinaryOp { op: Add"), 0u);
}

TEST(ParserCoreDeathTest, PutBackTwiceIsAnInternalFailure) {
  Fixture f({});
  // The parser has one slot for a returned token. The first put_back fills it legally, outside the
  // death check; a second would overwrite a token not yet read again, so it ends the process.
  f.parser.put_back(Token::ident("a"));
  EXPECT_DEATH(f.parser.put_back(Token::ident("b")), "cannot put_back twice");
}


// A status keeps its state and contents through every copy, move and
// assignment, from and into each of the three states; a value that owns
// memory (a string too long to be stored inline) shows moves do not copy it
// and that nothing leaks or is freed twice (the sanitizer build checks).
TEST(ParseStatusValue, StatesSurviveCopiesMovesAndAssignments) {
  const std::string long_text(64, 'v');
  // States are numbered 0 for no match, 1 for matched and 2 for failed. Each branch also uses a
  // different implicit conversion into the status.
  const auto make = [&](int state) -> ParseStatus<std::string> {
    if (state == 0) return kNoMatch;
    if (state == 1) return std::string(long_text);
    return Failure{DMError(Location(2, 3, 4), "broken")};
  };
  // Contents are read in the matching state alone, because reading them in another one ends the
  // process, as the death test below shows.
  const auto check = [&](const ParseStatus<std::string>& status, int state) {
    EXPECT_EQ(status.no_match(), state == 0);
    EXPECT_EQ(status.matched(), state == 1);
    EXPECT_EQ(status.failed(), state == 2);
    if (state == 1) {
      EXPECT_EQ(status.value(), long_text);
    }
    if (state == 2) {
      EXPECT_EQ(status.error().description, "broken");
      EXPECT_EQ(status.error().location, Location(2, 3, 4));
    }
  };
  for (int from = 0; from < 3; ++from) {
    SCOPED_TRACE(from);
    ParseStatus<std::string> original = make(from);
    ParseStatus<std::string> copy(original);
    check(copy, from);
    // Copying must leave the source as it was. The moved-from `copy` is not looked at again.
    check(original, from);
    ParseStatus<std::string> moved(std::move(copy));
    check(moved, from);
    // All nine pairs of old and new state are assigned, by copy and by move. When the states
    // differ, the old contents must be destroyed and the new ones built in their place.
    for (int into = 0; into < 3; ++into) {
      SCOPED_TRACE(into);
      ParseStatus<std::string> target = make(into);
      target = original;
      check(target, from);
      ParseStatus<std::string> other = make(into);
      ParseStatus<std::string> source = make(from);
      other = std::move(source);
      check(other, from);
    }
  }
  ParseStatus<std::string> taken = make(1);
  const char* heap = taken.value().data();
  const std::string out = taken.take();
  // The same address means that take() handed over the buffer instead of copying it. This works
  // because 64 characters are stored on the heap; an inline string would change its address when
  // moved.
  EXPECT_EQ(out.data(), heap);
  // failure() lifts the error out of a status of one type so that it can be returned as a status
  // of another, here from a string to Unit, with the error unchanged.
  ParseStatus<Unit> failed = make(2).failure();
  ASSERT_TRUE(failed.failed());
  EXPECT_EQ(failed.failure().error.description, "broken");
}

TEST(ParseStatusValueDeathTest, ReadingTheWrongStateIsAnInternalFailure) {
  // One status without a value and one without an error: each accessor checks the state first and
  // stops with the same message.
  ParseStatus<std::string> none = kNoMatch;
  EXPECT_DEATH(static_cast<void>(none.value()), "parse status read in the wrong state");
  ParseStatus<Unit> matched = kMatched;
  EXPECT_DEATH(static_cast<void>(matched.error()), "parse status read in the wrong state");
}

}  // namespace
}  // namespace tarnwick::parser
