#include "tarnwick/parser.h"

#include <cstdio>
#include <cstdlib>

#include "tarnwick/objtree.h"

namespace tarnwick::parser {

namespace {

// "'('" and so on, one per punctuation kind; both colons read "':'".
const std::array<std::string, lexer::kPunctuationCount>& punct_descriptions() {
  static const auto table = [] {
    std::array<std::string, lexer::kPunctuationCount> out;
    for (std::size_t i = 0; i < lexer::kPunctuationCount; ++i)
      out[i] = "'" + std::string(lexer::kPunctTexts[i]) + "'";
    return out;
  }();
  return table;
}

std::string_view punct_description(Punctuation p) {
  return punct_descriptions()[static_cast<std::size_t>(p)];
}

}  // namespace

std::string describe_token(const Token& token) {
  if (const auto* p = token.get_if<Token::Punct>()) return std::string(punct_description(p->value));
  if (token.is<Token::Eof>()) return "EOF";
  return "'" + token.display() + "'";
}

Parser::Parser(error::Context& context, std::unique_ptr<lexer::TokenSource> input,
               Location location)
    : Parser(context, objtree::ObjectTree::make_default(), std::move(input), location) {}

Parser::Parser(error::Context& context, objtree::ObjectTree tree,
               std::unique_ptr<lexer::TokenSource> input, Location location)
    : context_(&context),
      tree_(std::make_unique<objtree::ObjectTree>(std::move(tree))),
      input_(std::move(input)),
      location_(location) {}

Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;
Parser::~Parser() = default;

Parser Parser::create(error::Context& context, std::unique_ptr<lexer::TokenSource> input,
                      Location location) {
  return Parser(context, std::move(input), location);
}

Parser Parser::create(error::Context& context, objtree::ObjectTree tree,
                      std::unique_ptr<lexer::TokenSource> input, Location location) {
  return Parser(context, std::move(tree), std::move(input), location);
}

objtree::ObjectTree Parser::take_tree() {
  objtree::ObjectTree out = std::move(*tree_);
  *tree_ = objtree::ObjectTree::make_default();
  return out;
}

std::vector<std::string_view> Parser::expected() const {
  std::vector<std::string_view> out;
  out.reserve(expected_len_);
  for (std::size_t i = 0; i < expected_len_; ++i) out.push_back(expected_[i].text());
  return out;
}

void Parser::record(std::string_view fixed) {
  if (fixed.empty()) return;
  for (std::size_t i = 0; i < expected_len_; ++i)
    if (expected_[i].text() == fixed) return;
  if (expected_len_ == expected_.size()) expected_.emplace_back();
  Description& slot = expected_[expected_len_++];
  slot.fixed = fixed;
  slot.owned.clear();
  slot.is_owned = false;
}

void Parser::record_owned(std::string owned) {
  if (owned.empty()) return;
  for (std::size_t i = 0; i < expected_len_; ++i)
    if (expected_[i].text() == owned) return;
  if (expected_len_ == expected_.size()) expected_.emplace_back();
  Description& slot = expected_[expected_len_++];
  slot.fixed = {};
  slot.owned = std::move(owned);
  slot.is_owned = true;
}

// Takes the next token without recording a description.
ParseStatus<Token> Parser::pull() {
  if (lookahead_) {
    Token token = std::move(*lookahead_);
    lookahead_.reset();
    return token;
  }
  for (;;) {
    std::optional<lexer::LocatedToken> located = input_->next();
    if (!located) {
      if (eof_) return Failure{describe_parse_error()};
      eof_ = true;
      return Token(Token::Eof{});
    }
    if (auto* doc = located->token.get_if<Token::DocComment>()) {
      if (doc->comment.target == docs::DocTarget::FollowingItem) {
        docs_following.push(std::move(doc->comment));
      } else if (docs_depth > 0) {
        docs_enclosing.push(std::move(doc->comment));
      } else {
        module_docs[located->location.file].emplace_back(located->location.line,
                                                         std::move(doc->comment));
      }
      continue;
    }
    expected_len_ = 0;
    location_ = located->location;
    return std::move(located->token);
  }
}

ParseStatus<Token> Parser::next(std::string_view expected) {
  ParseStatus<Token> result = pull();
  record(expected);
  return result;
}

ParseStatus<Token> Parser::next_owned(std::string expected) {
  ParseStatus<Token> result = pull();
  record_owned(std::move(expected));
  return result;
}

void Parser::put_back(Token token) {
  if (lookahead_) {
    std::fputs("internal failure: cannot put_back twice\n", stderr);
    std::abort();
  }
  lookahead_ = std::move(token);
}

Location Parser::updated_location() {
  ParseStatus<Token> token = next({});
  if (token.matched()) put_back(token.take());
  return location_;
}

ParseStatus<Unit> Parser::match_pulled(ParseStatus<Token> pulled, const Token& token) {
  if (pulled.failed()) return pulled.failure();
  if (pulled.value() == token) return kMatched;
  put_back(pulled.take());
  return kNoMatch;
}

ParseStatus<Unit> Parser::exact(const Token& token) {
  ParseStatus<Token> pulled = pull();
  if (const auto* p = token.get_if<Token::Punct>())
    record(punct_description(p->value));
  else if (token.is<Token::Eof>())
    record("EOF");
  else
    record_owned(describe_token(token));
  return match_pulled(std::move(pulled), token);
}

ParseStatus<Unit> Parser::exact(Punctuation punct) {
  ParseStatus<Token> pulled = next(punct_description(punct));
  if (pulled.failed()) return pulled.failure();
  if (pulled.value().is_punct(punct)) return kMatched;
  put_back(pulled.take());
  return kNoMatch;
}

ParseStatus<Unit> Parser::exact_ident(std::string_view word) {
  ParseStatus<Token> pulled = next(word);
  if (pulled.failed()) return pulled.failure();
  if (pulled.value().is_ident(word)) return kMatched;
  put_back(pulled.take());
  return kNoMatch;
}

ParseStatus<std::string> Parser::ident() {
  ParseStatus<Token> pulled = next("identifier");
  if (pulled.failed()) return pulled.failure();
  if (auto* id = pulled.value().get_if<Token::Ident>()) return std::move(id->text);
  put_back(pulled.take());
  return kNoMatch;
}

ParseStatus<std::string> Parser::ident_in_seq(std::size_t index) {
  Location start = updated_location();
  ParseStatus<Token> pulled = next("identifier");
  if (pulled.failed()) return pulled.failure();
  auto* id = pulled.value().get_if<Token::Ident>();
  if (!id) {
    put_back(pulled.take());
    return kNoMatch;
  }
  std::string text = std::move(id->text);
  if (annotations) {
    Location end = updated_location();
    annotate(start, end.pred(), ast::Annotation{ast::Annotation::PathSegment{index}});
  }
  return text;
}

ParseStatus<Unit> Parser::statement_terminator() {
  ParseStatus<Token> pulled = next("';'");
  if (pulled.failed()) return pulled.failure();
  Token& token = pulled.value();
  if (token.is_punct(Punctuation::Semicolon)) return kMatched;
  if (token.is_punct(Punctuation::RBrace)) {
    put_back(pulled.take());
    return kMatched;
  }
  if (token.is_punct(Punctuation::LBrace)) possible_indentation_error_ = true;
  put_back(pulled.take());
  return kNoMatch;
}

DMError Parser::describe_parse_error() {
  std::string list;
  for (std::size_t i = 0; i < expected_len_; ++i) {
    if (i) list += ", ";
    list += expected_[i].text();
  }
  if (eof_) {
    return DMError(location_, "got EOF, expected one of: " + list);
  }
  ParseStatus<Token> pulled = next({});
  if (pulled.failed()) return pulled.error();
  Token token = pulled.take();
  DMError error(location_, "got '" + token.display() + "', expected one of: " + list);
  put_back(std::move(token));
  if (possible_indentation_error_) {
    error.add_note(Location(location_.file, location_.line + 1, 1),
                   "check for extra indentation at the start of the next line");
    possible_indentation_error_ = false;
  }
  return error;
}

void Parser::annotate(Interval interval, ast::Annotation annotation) {
  if (annotations) annotations->insert(interval, std::move(annotation));
}

}  // namespace tarnwick::parser
