#include "tarnwick/lexer.h"

namespace tarnwick::lexer {

std::optional<LocatedToken> TokenSource::nth(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!next()) return std::nullopt;
  }
  return next();
}

std::string Token::display() const {
  std::string out;
  display_to(out);
  return out;
}

void Token::display_to(std::string&) const {}
std::string Token::debug_text() const { return {}; }
std::string_view debug_name(TokenKind) { return {}; }
std::string Quote::display() const { return std::string(text); }
void Quote::display_to(std::string& out) const { out += text; }
std::string FormatFloat::display() const { return {}; }
void FormatFloat::display_to(std::string&) const {}
std::string format_float(float value) { return FormatFloat{value}.display(); }
std::string debug_quote(std::string_view text) { return std::string(text); }
bool is_utf8(std::string_view) { return true; }
std::string from_utf8_or_latin1(std::string bytes) { return bytes; }
FileBytes buffer_file(FileId, const std::filesystem::path&) { return std::string(); }

Lexer::Lexer(Context& context, FileId file, std::string_view bytes)
    : context_(&context), tracker_(file, bytes) {}

Lexer Lexer::owning(Context& context, FileId file, std::string bytes) {
  auto owned = std::make_unique<const std::string>(std::move(bytes));
  Lexer lexer(context, file, std::string_view(*owned));
  lexer.owned_ = std::move(owned);
  return lexer;
}

std::optional<LocatedToken> Lexer::next() { return std::nullopt; }
std::string_view Lexer::remaining() const { return tracker_.rest(); }

}  // namespace tarnwick::lexer

namespace tarnwick::lexer {
namespace {
constexpr bool table_sorted() {
  for (std::size_t i = 1; i < PUNCT_TABLE.size(); ++i) {
    if (!(PUNCT_TABLE[i - 1].text < PUNCT_TABLE[i].text)) return false;
  }
  return true;
}
static_assert(table_sorted());
static_assert(SPEEDY_TABLE['<'].size() == 5);
static_assert(SPEEDY_TABLE['i'].empty() && SPEEDY_TABLE['$'].empty());
static_assert(PUNCT_TABLE[SPEEDY_TABLE['.'].begin].kind == Punctuation::Dot);
}  // namespace
}  // namespace tarnwick::lexer
