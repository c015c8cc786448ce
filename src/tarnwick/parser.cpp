#include "tarnwick/parser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "tarnwick/objtree.h"

namespace tarnwick::parser {

namespace {

// "'('" and so on, one per punctuation kind (both colons read "':'"), laid
// out at compile time: every `exact` records one, and a table built at first
// use costs a guard test on each.
constexpr std::size_t kDescriptionBytes = [] {
  std::size_t n = 0;
  for (const std::string_view text : lexer::kPunctTexts) n += text.size() + 2;
  return n;
}();

struct PunctDescriptions {
  std::array<char, kDescriptionBytes> bytes{};
  std::array<std::uint16_t, lexer::kPunctuationCount + 1> starts{};  // of each, and the end
};

constexpr PunctDescriptions kPunctDescriptions = [] {
  PunctDescriptions out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < lexer::kPunctuationCount; ++i) {
    out.starts[i] = static_cast<std::uint16_t>(at);
    out.bytes[at++] = '\'';
    for (const char c : lexer::kPunctTexts[i]) out.bytes[at++] = c;
    out.bytes[at++] = '\'';
  }
  out.starts[lexer::kPunctuationCount] = static_cast<std::uint16_t>(at);
  return out;
}();

std::string_view punct_description(Punctuation p) {
  const auto i = static_cast<std::size_t>(p);
  const std::size_t start = kPunctDescriptions.starts[i];
  return std::string_view(kPunctDescriptions.bytes.data() + start, kPunctDescriptions.starts[i + 1] - start);
}

}  // namespace

DMError* box_error(DMError&& error) { return new DMError(std::move(error)); }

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
      indents_(dynamic_cast<indents::IndentProcessor*>(input_.get())),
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
  depth_memo_ = {objtree::kRoot, 0};
  root_steps_.clear();
  return out;
}

std::vector<std::string_view> Parser::expected() const {
  std::vector<std::string_view> out;
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < expected_len_; ++i) {
    const std::string_view text = expected_[i];
    if (seen.insert(text).second) out.push_back(text);
  }
  return out;
}

void Parser::TriedSlots::grow(std::size_t used) {
  // A few slots cover almost every token; repeats can run long, so it doubles.
  constexpr std::size_t kFirstSlots = 16;
  const std::size_t slots = capacity_ == 0 ? kFirstSlots : capacity_ * 2;
  auto grown = std::make_unique<std::string_view[]>(slots);
  std::copy(data_.get(), data_.get() + used, grown.get());
  data_ = std::move(grown);
  capacity_ = slots;
}

void Parser::record_owned(std::string owned) {
  if (owned.empty()) return;
  while (owned_texts_.size() <= expected_len_) owned_texts_.emplace_back();
  std::string& home = owned_texts_[expected_len_];
  home = std::move(owned);
  record(home);
}

// Files a doc comment token where it belongs and empties the slot.
void Parser::file_doc_comment() {
  auto& comment = lookahead_->token.get_if<Token::DocComment>()->comment;
  if (comment.target == docs::DocTarget::FollowingItem) {
    docs_following.push(std::move(comment));
  } else if (docs_depth > 0) {
    docs_enclosing.push(std::move(comment));
  } else {
    module_docs[lookahead_->location.file].emplace_back(lookahead_->location.line, std::move(comment));
  }
  lookahead_.reset();
}

// Fills the empty slot with the next token of the source past any doc
// comments, which are filed where they belong; false once the source is
// exhausted. The source builds the token in the slot itself.
bool Parser::source_token() {
  for (;;) {
    input_->next_into(lookahead_);
    if (!lookahead_) return false;
    if (lookahead_->token.is<Token::DocComment>()) {
      file_doc_comment();
      continue;
    }
    expected_len_ = 0;
    location_ = lookahead_->location;
    return true;
  }
}

bool Parser::refill_rest() {
  if (lookahead_) {
    file_doc_comment();
    if (source_token()) return true;
  }
  if (eof_) return false;
  eof_ = true;
  lookahead_.emplace(location_, Token(Token::Eof{}));
  return true;
}

// Takes the next token without recording a description.
ParseStatus<Token> Parser::pull() {
  if (!lookahead_ && !source_token()) {
    if (eof_) return Failure{describe_parse_error()};
    eof_ = true;
    return ParseStatus<Token>(Token(Token::Eof{}));
  }
  ParseStatus<Token> out(std::move(lookahead_->token));
  lookahead_.reset();
  return out;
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

void Parser::put_back(Token&& token) {
  if (lookahead_) {
    std::fputs("internal failure: cannot put_back twice\n", stderr);
    std::abort();
  }
  lookahead_.emplace(location_, std::move(token));
}

Location Parser::updated_location() {
  // Pulling past the end only fails, which leaves the location as it is.
  static_cast<void>(fill());
  return location_;
}

// The operations below look at the next token in the slot and take it only
// when it matches, so a miss costs no moves of the token.

ParseStatus<Unit> Parser::exact(const Token& token) {
  if (!fill()) return Failure{describe_parse_error()};
  if (const auto* p = token.get_if<Token::Punct>())
    record(punct_description(p->value));
  else if (token.is<Token::Eof>())
    record("EOF");
  else
    record_owned(describe_token(token));
  if (lookahead_->token != token) return kNoMatch;
  lookahead_.reset();
  return kMatched;
}

ParseStatus<Unit> Parser::exact(Punctuation punct) {
  // Filling the slot is kept out of this frame, so a test of a token already
  // there makes no call but the one that drops a match.
  if (!lookahead_) [[unlikely]] return exact_after_fill(punct);
  record(punct_description(punct));
  if (!lookahead_->token.is_punct(punct)) return kNoMatch;
  lookahead_.reset();
  return kMatched;
}

ParseStatus<Unit> Parser::exact_after_fill(Punctuation punct) {
  if (!refill()) return Failure{describe_parse_error()};
  return exact(punct);
}

ParseStatus<Unit> Parser::exact_ident(std::string_view word) {
  if (!fill()) return Failure{describe_parse_error()};
  record(word);
  if (!lookahead_->token.is_ident(word)) return kNoMatch;
  lookahead_.reset();
  return kMatched;
}

ParseStatus<std::string> Parser::ident() {
  if (!fill()) return Failure{describe_parse_error()};
  record("identifier");
  auto* id = lookahead_->token.get_if<Token::Ident>();
  if (!id) return kNoMatch;
  ParseStatus<std::string> out(std::move(id->text));
  lookahead_.reset();
  return out;
}

ParseStatus<std::string> Parser::ident_in_seq(std::size_t index) {
  ParseStatus<std::string> out = kNoMatch;
  const Step step = path_segment(index, [&](std::string&& name) { out = std::move(name); });
  if (step == Step::Failed) return take_failure();
  return out;
}

ParseStatus<Unit> Parser::statement_terminator() {
  if (!fill()) return Failure{describe_parse_error()};
  record("';'");
  const Token& token = lookahead_->token;
  if (token.is_punct(Punctuation::Semicolon)) {
    lookahead_.reset();
    return kMatched;
  }
  if (token.is_punct(Punctuation::RBrace)) return kMatched;
  if (token.is_punct(Punctuation::LBrace)) possible_indentation_error_ = true;
  return kNoMatch;
}

DMError Parser::describe_parse_error() {
  std::string list;
  for (const std::string_view text : expected()) {
    if (!list.empty()) list += ", ";
    list += text;
  }
  if (eof_) {
    return DMError(location_, "got EOF, expected one of: " + list);
  }
  // The end of input was not handed out, so the slot can always be filled.
  static_cast<void>(fill());
  DMError error(location_, "got '" + lookahead_->token.display() + "', expected one of: " + list);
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
