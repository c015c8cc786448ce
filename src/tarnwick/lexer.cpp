#include "tarnwick/lexer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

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
static_assert(SPEEDY_TABLE['/'].size() == 4 && SPEEDY_TABLE['"'].size() == 1);  // hand-matched
static_assert(SPEEDY_TABLE['i'].empty() && SPEEDY_TABLE['$'].empty());
static_assert(PUNCT_TABLE[SPEEDY_TABLE['.'].begin].kind == Punctuation::Dot);

// The punctuation rows in a compact form for the matcher: the bytes of each
// row's text, zero after its end.
struct CompactRow {
  char bytes[4];  // four, for a power-of-two stride
};
constexpr std::array<CompactRow, kPunctTableSize> kCompactRows = [] {
  std::array<CompactRow, kPunctTableSize> rows{};
  for (std::size_t i = 0; i < kPunctTableSize; ++i) {
    for (std::size_t j = 0; j < PUNCT_TABLE[i].text.size() && j < 3; ++j) {
      rows[i].bytes[j] = PUNCT_TABLE[i].text[j];
    }
  }
  return rows;
}();
// The matcher relies on the shape of the table: texts of one to three
// bytes, the one-byte text first among those sharing its first byte, and
// each three-byte text right after its two-byte prefix, the only row that
// shares both of its first two bytes ("in" is read as an identifier).
static_assert([] {
  for (std::size_t i = 0; i < PUNCT_TABLE.size(); ++i) {
    const std::string_view t = PUNCT_TABLE[i].text;
    if (t.size() > 3) return false;
    if (PUNCT_TABLE[i].kind == Punctuation::In) continue;  // taken from identifiers
    if (t.size() >= 2 && (i == 0 || PUNCT_TABLE[i - 1].text[0] != t[0])) return false;
    if (t.size() == 3 && PUNCT_TABLE[i - 1].text != t.substr(0, 2)) return false;
    if (t.size() == 2 && i + 2 < PUNCT_TABLE.size() &&
        PUNCT_TABLE[i + 2].text.substr(0, 2) == t) {
      return false;
    }
  }
  for (std::size_t b = 0; b < kSpeedyTableSize; ++b) {
    const PunctRange r = SPEEDY_TABLE[b];
    if (!r.empty() && PUNCT_TABLE[r.begin].text.size() != 1) return false;
  }
  return true;
}());

constexpr std::array<std::string_view, 11> kTokenKindNames = {
    "Eof",           "Punct",  "Ident", "String", "InterpStringBegin", "InterpStringPart",
    "InterpStringEnd", "Resource", "Int", "Float", "DocComment",
};

// Byte classes used by the scanning loops and the first-byte dispatch: one
// table load tells a loop whether to go on, and the dispatch where to go.
enum ByteClass : std::uint16_t {
  kIdentStart = 1,     // A-Z a-z _
  kIdentCont = 2,      // A-Z a-z _ 0-9
  kDigit = 4,
  kHexDigit = 8,
  kPunctLead = 16,     // begins some punctuation text
  kBlank = 32,         // space, tab
  kStringStop = 64,    // ends a run of plain string bytes: " \ [ line feed
  kLineStop = 128,     // ends a run of line comment bytes: \ CR line feed
  kBlockStop = 256,    // ends a run of block comment bytes: * / line feed
  kResourceStop = 512, // ends a run of resource bytes: ' \ line feed
  kHighByte = 1024,    // 0x80 and up: a text holding one needs decoding
  kNumberTail = 2048,  // may continue a number after its digits: _ . e E # x
  kPunctSimple = 4096, // its punctuation is this byte alone, with no more to do
  kPunctPlain = 8192,  // begins punctuation of several bytes, none with more to do
};

// The punctuation of one byte, by that byte.
constexpr std::array<Punctuation, 256> kLeadPunct = [] {
  std::array<Punctuation, 256> t{};
  for (std::size_t c = 0; c < kSpeedyTableSize; ++c) {
    if (!SPEEDY_TABLE[c].empty()) t[c] = PUNCT_TABLE[SPEEDY_TABLE[c].begin].kind;
  }
  return t;
}();

// Whether `kind` needs more than its token: a string, resource or comment
// to read, or directive, interpolation or colon state to keep.
constexpr bool has_more_to_do(Punctuation kind) {
  switch (kind) {
    case Punctuation::DoubleQuote:
    case Punctuation::SingleQuote:
    case Punctuation::BlockString:
    case Punctuation::LineComment:
    case Punctuation::BlockComment:
    case Punctuation::Hash:
    case Punctuation::LBracket:
    case Punctuation::RBracket:
    case Punctuation::RParen:
    case Punctuation::Colon:
      return true;
    default:
      return false;
  }
}

// Bytes that begin punctuation of several bytes, none with more to do.
constexpr bool is_plain_punct_lead(std::size_t c) {
  if (c >= kSpeedyTableSize || SPEEDY_TABLE[c].size() < 2) return false;
  for (std::size_t r = SPEEDY_TABLE[c].begin; r < SPEEDY_TABLE[c].end; ++r) {
    if (has_more_to_do(PUNCT_TABLE[r].kind)) return false;
  }
  return true;
}

// Bytes whose punctuation is the byte alone and needs no more; a closing
// parenthesis, which only marks a following colon as adjacent, is taken
// with them.
constexpr bool is_simple_punct_lead(std::size_t c) {
  if (c >= kSpeedyTableSize || SPEEDY_TABLE[c].size() != 1) return false;
  const Punctuation kind = PUNCT_TABLE[SPEEDY_TABLE[c].begin].kind;
  return kind == Punctuation::RParen || !has_more_to_do(kind);
}

constexpr std::array<std::uint16_t, 256> kByteClass = [] {
  std::array<std::uint16_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint16_t v = 0;
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (alpha || c == '_') v |= kIdentStart | kIdentCont;
    if (digit) v |= kIdentCont | kDigit | kHexDigit;
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) v |= kHexDigit;
    if (c < static_cast<int>(kSpeedyTableSize) && !SPEEDY_TABLE[static_cast<std::size_t>(c)].empty()) {
      v |= kPunctLead;
    }
    if (c == ' ' || c == '\t') v |= kBlank;
    if (c == '"' || c == '\\' || c == '[' || c == '\n') v |= kStringStop;
    if (c == '\\' || c == '\r' || c == '\n') v |= kLineStop;
    if (c == '*' || c == '/' || c == '\n') v |= kBlockStop;
    if (c == '\'' || c == '\\' || c == '\n') v |= kResourceStop;
    if (c >= 0x80) v |= kHighByte;
    if (c == '_' || c == '.' || c == 'e' || c == 'E' || c == '#' || c == 'x') v |= kNumberTail;
    if (is_simple_punct_lead(static_cast<std::size_t>(c))) v |= kPunctSimple;
    if (is_plain_punct_lead(static_cast<std::size_t>(c))) v |= kPunctPlain;
    t[static_cast<std::size_t>(c)] = v;
  }
  return t;
}();


inline bool is_class(int byte, std::uint16_t cls) {
  return byte >= 0 && (kByteClass[static_cast<std::size_t>(byte)] & cls) != 0;
}
// For bytes known to be 0..255.
constexpr bool byte_is(unsigned char byte, std::uint16_t cls) {
  return (kByteClass[byte] & cls) != 0;
}

// `text == word` for a word of at most eight bytes, compared as loads of
// its bytes: the library compare is a call, which costs the name paths that
// test a name against such words saved registers for every name.
template <std::size_t N>
[[gnu::always_inline]] inline bool is_word(std::string_view text, const char (&word)[N]) {
  constexpr std::size_t n = N - 1;
  static_assert(n > 0 && n <= 8);
  if (text.size() != n) return false;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, text.data(), n);
  std::memcpy(&b, word, n);
  return a == b;
}
// `__FILE__` or `__LINE__`, which the preprocessor replaces.
[[gnu::always_inline]] inline bool is_special_name(std::string_view name) {
  return name.size() == 8 && name[0] == '_' && (is_word(name, "__FILE__") || is_word(name, "__LINE__"));
}
static_assert(byte_is('=', kPunctPlain) && byte_is('.', kPunctPlain) &&
              !byte_is('/', kPunctPlain) && !byte_is('{', kPunctPlain) &&
              !byte_is('#', kPunctPlain) && !byte_is('(', kPunctPlain));
static_assert(byte_is('(', kPunctSimple) && byte_is(')', kPunctSimple) &&
              byte_is('\n', kPunctSimple) && !byte_is('"', kPunctSimple) &&
              !byte_is('/', kPunctSimple) && !byte_is(':', kPunctSimple));

// Plain punctuation by its first two bytes, for the matcher that reads them
// straight from the buffer: one lookup instead of a walk over the rows. Each
// byte that begins plain punctuation has a row of 256 codes, one per byte
// that may follow it.
constexpr std::size_t kPlainLeads = [] {
  std::size_t n = 0;
  for (std::size_t c = 0; c < 256; ++c) n += is_plain_punct_lead(c) ? 1 : 0;
  return n;
}();
// The row of each plain lead byte (0 for any other byte, never looked up).
constexpr std::array<std::uint8_t, 256> kPlainLeadRow = [] {
  std::array<std::uint8_t, 256> t{};
  std::uint8_t n = 0;
  for (std::size_t c = 0; c < 256; ++c) {
    if (is_plain_punct_lead(c)) t[c] = n++;
  }
  return t;
}();
// A code holds the kind of the two-byte text in its low six bits when
// `kPairTwo` is set, and `kPairThree` when a three-byte text extends it;
// without `kPairTwo` the punctuation is the first byte alone.
constexpr std::uint8_t kPairTwo = 64;
constexpr std::uint8_t kPairThree = 128;
static_assert(kPunctuationCount <= kPairTwo);
constexpr std::array<std::array<std::uint8_t, 256>, kPlainLeads> kPunctPairs = [] {
  std::array<std::array<std::uint8_t, 256>, kPlainLeads> t{};
  for (std::size_t b = 0; b < 256; ++b) {
    if (!is_plain_punct_lead(b)) continue;
    const PunctRange range = SPEEDY_TABLE[b];
    for (std::size_t c = 0; c < 256; ++c) {
      std::uint8_t code = 0;
      for (std::size_t r = range.begin + 1u; r < range.end; ++r) {
        const std::string_view text = PUNCT_TABLE[r].text;
        if (text.size() == 2 && static_cast<unsigned char>(text[1]) == c) {
          code = static_cast<std::uint8_t>(kPairTwo | static_cast<std::uint8_t>(PUNCT_TABLE[r].kind));
          if (r + 1 < range.end && PUNCT_TABLE[r + 1].text.substr(0, 2) == text) code |= kPairThree;
          break;
        }
      }
      t[kPlainLeadRow[b]][c] = code;
    }
  }
  return t;
}();
// For a two-byte text that a three-byte one extends: that text's last byte
// and kind, by the two-byte kind.
struct ThirdByte {
  char byte = 0;
  Punctuation kind{};
};
constexpr std::array<ThirdByte, kPunctuationCount> kThirdBytes = [] {
  std::array<ThirdByte, kPunctuationCount> t{};
  for (std::size_t r = 0; r < kPunctTableSize; ++r) {
    const std::string_view text = PUNCT_TABLE[r].text;
    if (text.size() != 3) continue;
    // The row before is its two-byte prefix (checked above).
    t[static_cast<std::size_t>(PUNCT_TABLE[r - 1].kind)] = {text[2], PUNCT_TABLE[r].kind};
  }
  return t;
}();
static_assert(kPunctPairs[kPlainLeadRow['=']]['='] == (kPairTwo | static_cast<std::uint8_t>(Punctuation::Eq)));
static_assert(kPunctPairs[kPlainLeadRow['<']]['<'] ==
              (kPairTwo | kPairThree | static_cast<std::uint8_t>(Punctuation::LShift)));
static_assert(kPunctPairs[kPlainLeadRow['<']][' '] == 0 && kPunctPairs[kPlainLeadRow['.']]['\n'] == 0);
static_assert(kThirdBytes[static_cast<std::size_t>(Punctuation::Super)].kind == Punctuation::Ellipsis);

// Powers of ten that a 32-bit float can hold, 1e-38 .. 1e38.
constexpr int kMinPow10 = -38;
constexpr int kMaxPow10 = 38;
constexpr float kPow10[] = {
    1e-38f, 1e-37f, 1e-36f, 1e-35f, 1e-34f, 1e-33f, 1e-32f, 1e-31f, 1e-30f, 1e-29f,
    1e-28f, 1e-27f, 1e-26f, 1e-25f, 1e-24f, 1e-23f, 1e-22f, 1e-21f, 1e-20f, 1e-19f,
    1e-18f, 1e-17f, 1e-16f, 1e-15f, 1e-14f, 1e-13f, 1e-12f, 1e-11f, 1e-10f, 1e-9f,
    1e-8f,  1e-7f,  1e-6f,  1e-5f,  1e-4f,  1e-3f,  1e-2f,  1e-1f,  1e0f,   1e1f,
    1e2f,   1e3f,   1e4f,   1e5f,   1e6f,   1e7f,   1e8f,   1e9f,   1e10f,  1e11f,
    1e12f,  1e13f,  1e14f,  1e15f,  1e16f,  1e17f,  1e18f,  1e19f,  1e20f,  1e21f,
    1e22f,  1e23f,  1e24f,  1e25f,  1e26f,  1e27f,  1e28f,  1e29f,  1e30f,  1e31f,
    1e32f,  1e33f,  1e34f,  1e35f,  1e36f,  1e37f,  1e38f,
};
static_assert(std::size(kPow10) == kMaxPow10 - kMinPow10 + 1);

float pow10f_exact(int k) { return kPow10[k - kMinPow10]; }

// value * 10^k in 32-bit arithmetic, split into factors a float can hold so
// that tiny magnitudes (10^40 and beyond) scale without overflowing.
float scale_pow10(float value, int k) {
  while (k > kMaxPow10) {
    value *= pow10f_exact(kMaxPow10);
    k -= kMaxPow10;
  }
  while (k < kMinPow10) {
    value *= pow10f_exact(kMinPow10);
    k -= kMinPow10;
  }
  return value * pow10f_exact(k);
}

// The shortest fixed-notation text that reads back as the same float; among
// texts of equal length the one nearest the value, so that a whole float
// prints as its exact integer (2147483648, not 2147483600).
void append_shortest_fixed(std::string& out, float value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void append_latin1(std::string& out, std::string_view bytes) {
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
}

bool is_ascii(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
  }
  return true;
}

// Every byte as the Latin-1 character of its number; ASCII stays as it is.
std::string latin1(std::string bytes) {
  if (is_ascii(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  append_latin1(out, bytes);
  return out;
}

// Checked base-N parse of a signed 32-bit integer, digit by digit.
enum class IntParse { Ok, InvalidDigit, TooLarge };
IntParse parse_i32(std::string_view text, int radix, std::int32_t& out) {
  std::int64_t acc = 0;
  for (char ch : text) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'z') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'Z') d = ch - 'A' + 10;
    else return IntParse::InvalidDigit;
    if (d >= radix) return IntParse::InvalidDigit;
    acc = acc * radix + d;
    if (acc > std::numeric_limits<std::int32_t>::max()) return IntParse::TooLarge;
  }
  out = static_cast<std::int32_t>(acc);
  return IntParse::Ok;
}

// A DM number text read as a 32-bit float: digits with an optional point
// and exponent. Out-of-range values become infinity or zero.
std::optional<float> parse_f32(std::string_view text) {
  float value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value,
                           std::chars_format::general);
  if (r.ptr != text.data() + text.size()) return std::nullopt;
  if (r.ec == std::errc()) return value;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Syntax is fine but the magnitude is not; strtof saturates properly.
  std::string copy(text);
  return std::strtof(copy.c_str(), nullptr);
}

std::string shortest_decimal(float f) {
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  if (std::isnan(f)) return "NaN";
  std::string out;
  append_shortest_fixed(out, f);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Token source

std::optional<LocatedToken> TokenSource::nth(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!next()) return std::nullopt;
  }
  return next();
}

// ---------------------------------------------------------------------------
// Display

std::string_view debug_name(TokenKind kind) {
  return kTokenKindNames[static_cast<std::size_t>(kind)];
}

void Token::display_to(std::string& out) const {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Eof>) {
          out += "__EOF__";
        } else if constexpr (std::is_same_v<T, Punct>) {
          out += text(v.value);
        } else if constexpr (std::is_same_v<T, Ident>) {
          out += v.text;
        } else if constexpr (std::is_same_v<T, String>) {
          Quote{v.text}.display_to(out);
        } else if constexpr (std::is_same_v<T, InterpStringBegin>) {
          out += '"';
          out += v.text;
          out += '[';
        } else if constexpr (std::is_same_v<T, InterpStringPart>) {
          out += ']';
          out += v.text;
          out += '[';
        } else if constexpr (std::is_same_v<T, InterpStringEnd>) {
          out += ']';
          out += v.text;
          out += '"';
        } else if constexpr (std::is_same_v<T, Resource>) {
          out += '\'';
          out += v.text;
          out += '\'';
        } else if constexpr (std::is_same_v<T, Int>) {
          FormatFloat{static_cast<float>(v.value)}.display_to(out);
        } else if constexpr (std::is_same_v<T, Float>) {
          FormatFloat{v.value}.display_to(out);
        } else {
          v.comment.display_to(out);
        }
      },
      value);
}

void Token::destroy_other() noexcept { value.~Value(); }

std::string Token::display() const {
  std::string out;
  display_to(out);
  return out;
}

std::string Token::debug_text() const {
  std::string out(debug_name(kind()));
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Eof>) {
          return;
        } else if constexpr (std::is_same_v<T, Punct>) {
          out += '(';
          out += lexer::debug_name(v.value);
          out += ')';
        } else if constexpr (std::is_same_v<T, Ident>) {
          out += '(';
          out += debug_quote(v.text);
          out += v.whitespace ? ", true)" : ", false)";
        } else if constexpr (std::is_same_v<T, Int>) {
          out += fmt::format("({})", v.value);
        } else if constexpr (std::is_same_v<T, Float>) {
          out += '(';
          if (std::isfinite(v.value)) {
            append_shortest_fixed(out, v.value);
            if (v.value == std::trunc(v.value)) out += ".0";
          } else {
            out += shortest_decimal(v.value);
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, DocComment>) {
          out += '(';
          out += v.comment.debug_text();
          out += ')';
        } else {
          out += '(';
          out += debug_quote(v.text);
          out += ')';
        }
      },
      value);
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(ch));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

void Quote::display_to(std::string& out) const {
  if (text.find("\"}") != std::string_view::npos) {
    out += "@@";
    out += text;
    out += '@';
  } else if (text.find_first_of("\"\n") != std::string_view::npos) {
    out += "{\"";
    out += text;
    out += "\"}";
  } else {
    out += '"';
    out += text;
    out += '"';
  }
}

std::string Quote::display() const {
  std::string out;
  display_to(out);
  return out;
}

void FormatFloat::display_to(std::string& out) const {
  const float v = value;
  if (std::isnan(v)) {
    out += std::signbit(v) ? "-1.#IND" : "1.#IND";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-1.#INF" : "1.#INF";
    return;
  }
  if (v == 0.0f) {
    out += '0';
    return;
  }
  int e = static_cast<int>(std::floor(std::log10(std::fabs(v))));
  // Six significant digits as a whole number: round(v * 10^(5 - e)).
  float digits = std::round(scale_pow10(v, 5 - e));
  // Rounding can carry into a seventh digit (999999.5 -> 1000000); move the
  // carry into the exponent so that the form is chosen by the rounded value.
  if (std::fabs(digits) >= 1000000.0f) {
    digits = std::round(digits / 10.0f);
    ++e;
  }
  if (e >= 6 || e <= -5) {
    const float m = digits * 0.00001f;
    int d = 0;
    while (d < 5) {
      const float shifted = m * pow10f_exact(d);
      if (shifted == std::trunc(shifted)) break;
      ++d;
    }
    fmt::format_to(std::back_inserter(out), "{:.{}f}e{:+04d}", m, d, e);
    return;
  }
  append_shortest_fixed(out, digits / pow10f_exact(5 - e));
}

std::string FormatFloat::display() const {
  std::string out;
  display_to(out);
  return out;
}

std::string format_float(float value) { return FormatFloat{value}.display(); }

// ---------------------------------------------------------------------------
// Decoding

bool is_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // ASCII runs eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p >= end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte, overlong lead (C0, C1) or beyond F4
    }
    if (end - p < len) return false;
    for (int i = 1; i < len; ++i) {
      const unsigned char cc = p[i];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    p += len;
  }
  return true;
}

std::string from_utf8_or_latin1(std::string bytes) {
  if (is_utf8(bytes)) return bytes;
  return latin1(std::move(bytes));
}

// ---------------------------------------------------------------------------
// Files

namespace {

std::string os_error_text(int err) { return std::strerror(err); }

// The tracker's position after reading all of `bytes`.
Location position_after(FileId file, std::string_view bytes) {
  LocationTracker tracker(file, bytes);
  while (tracker.next() != LocationTracker::kEnd) {
  }
  return tracker.location();
}

}  // namespace

DMError open_error(FileId file, int err) {
  DMError e(Location(file, 1, 1), "i/o error opening file");
  e.with_boxed_cause(os_error_text(err));
  return e;
}

FileText::FileText(std::string_view bytes) : FileText(with_room(bytes.size())) {
  if (!bytes.empty()) std::memcpy(bytes_.get(), bytes.data(), bytes.size());
  size_ = bytes.size();
}

FileText FileText::with_room(std::size_t capacity) {
  FileText text;
  if (capacity != 0) text.bytes_ = std::make_unique_for_overwrite<char[]>(capacity);
  text.capacity_ = capacity;
  return text;
}

FileBytes read_whole(FileId file, int fd) {
  // Largest buffer allocated up front from the reported size; beyond it the
  // buffer grows only as bytes really arrive.
  constexpr std::size_t kMaxReserve = std::size_t{1} << 28;
  // Bytes asked of each read call once the expected size is in.
  constexpr std::size_t kReadChunk = std::size_t{1} << 14;

  FileText text;
  std::string bytes;  // what arrives beyond the reported size, after `text`'s bytes
  auto read_failed = [&](int err) -> FileBytes {
    ::close(fd);
    const std::string read = std::string(text.view()) + bytes;
    DMError e(position_after(file, read), "i/o error reading file");
    e.with_boxed_cause(os_error_text(err));
    return e;
  };
  // Size the buffer from the opened file itself, and only for a regular
  // file, whose reported size is what it holds; a file that turns out shorter
  // is trimmed, one that grew is appended to below. One byte more than the
  // size is asked for: a regular file that answers with exactly its size has
  // ended, so no further call is needed to find its end.
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto hint = static_cast<std::uintmax_t>(st.st_size);
    const bool whole = hint < kMaxReserve;
    text = FileText::with_room(static_cast<std::size_t>(whole ? hint + 1 : kMaxReserve));
    std::size_t used = 0;
    while (used < text.capacity()) {
      const ssize_t n = ::read(fd, text.data() + used, text.capacity() - used);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        text.set_size(used);
        return read_failed(errno);
      }
      used += static_cast<std::size_t>(n);
      if (whole && used == hint) break;  // short of the byte asked beyond the size: the end
    }
    text.set_size(used);
    if (used < text.capacity()) {
      ::close(fd);
      return text;
    }
  }
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failed(errno);
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (bytes.empty()) return text;
  // More than the reported size (or a file that reports none): one block for
  // everything.
  return FileText(std::string(text.view()) + bytes);
}

FileBytes buffer_file(FileId file, const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return open_error(file, errno);
  return read_whole(file, fd);
}

// ---------------------------------------------------------------------------
// Lexer

Lexer::Lexer(Context& context, FileId file, std::string_view bytes)
    : context_(&context), tracker_(file, bytes) {}

Lexer Lexer::owning(Context& context, FileId file, FileText bytes) {
  Lexer lexer(context, file, bytes.view());
  lexer.owned_ = std::move(bytes);
  return lexer;
}

Lexer Lexer::owning(Context& context, FileId file, std::string_view bytes) {
  return owning(context, file, FileText(bytes));
}

std::string_view Lexer::remaining() const { return tracker_.rest(has_put_back_ ? 1 : 0); }

void Lexer::check_limit() {
  if (limit_reported_ || tracker_.limit() == LocationTracker::Limit::None) return;
  limit_reported_ = true;
  const bool column = tracker_.limit() == LocationTracker::Limit::Column;
  context_->register_error(DMError(tracker_.location(),
                                   column ? "per-line column limit of 65535 exceeded"
                                          : "per-file line limit of 4294967295 exceeded"));
}

[[gnu::always_inline]] inline int Lexer::next_byte() {
  if (has_put_back_) [[unlikely]] {
    has_put_back_ = false;
    return put_back_;
  }
  if (tracker_.at_line_end()) [[unlikely]] {
    at_line_start_ = true;
    directive_state_ = 0;
  }
  const int b = tracker_.next();
  if (b == LocationTracker::kEnd) [[unlikely]] {
    check_limit();
    return b;
  }
  if (b != ' ' && b != '\t') at_line_start_ = false;
  return b;
}

[[gnu::always_inline]] inline void Lexer::put_back(int byte) {
  if (byte == LocationTracker::kEnd) return;  // reading again gives the end again
  if (has_put_back_) [[unlikely]] {
    // A second put-back would lose a byte: this is a bug in the lexer itself.
    std::fputs("cannot put_back twice\n", stderr);
    std::abort();
  }
  has_put_back_ = true;
  put_back_ = byte;
}

inline int Lexer::skip_ws(SkipMode mode) { return skip_ws_from(mode, next_byte()); }

int Lexer::skip_ws_from(SkipMode mode, int b) {
  bool swallow = mode == SkipMode::Swallow;
  bool skip_line_start = swallow;  // after a continuation, indentation is not layout
  for (;; b = next_byte()) {
    switch (b) {
      case ' ':
      case '\t':
        if (at_line_start_ && !skip_line_start) return b;
        adjacent_ = false;
        tracker_.take_while([](unsigned char c) { return byte_is(c, kBlank); });
        continue;
      case '\r':
        continue;
      case '\n':
        if (swallow) {
          swallow = false;
          adjacent_ = true;
          continue;
        }
        return b;
      default:
        return b;
    }
  }
}

namespace {

[[gnu::cold, gnu::noinline]] void report_illegal_byte(Context& context, Location loc, int b) {
  std::string msg = fmt::format("illegal byte 0x{:x}", b);
  if (b >= 32 && b <= 126) msg += fmt::format(" ('{}')", static_cast<char>(b));
  context.register_error(DMError(loc, std::move(msg)));
}

}  // namespace

template <class T, class... Rest>
void Lexer::emit_text(Slot& out, std::string_view text, Rest... rest) {
  const std::size_t room = tracker_.bytes_.size() - (text.data() - tracker_.bytes_.data());
  if (text.size() <= kInlineText && room >= kInlineText) {
    out.emplace(token_location_, std::in_place_type<T>, InlineText{text}, rest...);
  } else {
    out.emplace(token_location_, std::in_place_type<T>, TextOf{text}, rest...);
  }
}

// Reads the byte after a run of name or number bytes and puts it back, as
// `next_byte` and `put_back` would: nothing is put back, the line has not
// ended and its start has passed, so only the tracker's checks apply.
[[gnu::always_inline]] inline int Lexer::look_past_run() {
  const int c = tracker_.next();
  if (c == LocationTracker::kEnd) [[unlikely]] {
    check_limit();
    return c;
  }
  has_put_back_ = true;
  put_back_ = c;
  return c;
}

// Reads the byte at `p`, within the line, and puts it back, as `next_byte`
// and `put_back` would from the buffer.
[[gnu::always_inline]] inline int Lexer::look_at(std::size_t p) {
  const int c = static_cast<unsigned char>(tracker_.bytes_[p]);
  tracker_.position_ = p + 1;
  tracker_.at_line_end_ = c == '\n';
  has_put_back_ = true;
  put_back_ = c;
  return c;
}

// Bytes taken in a run bypass `next_byte`; keep the line-start flag right.
inline void Lexer::clear_line_start(std::string_view run) {
  if (at_line_start_ && run.find_first_not_of(" \t") != std::string_view::npos) {
    at_line_start_ = false;
  }
}

void Lexer::read_ident(Slot& out) {
  // The first byte is the last one the tracker read (a put-back byte is
  // always the tracker's latest), so the name is a view of the buffer.
  const std::string_view rest =
      tracker_.take_while([](unsigned char c) { return byte_is(c, kIdentCont); });
  const std::string_view name = tracker_.last_read(rest.size() + 1);
  // The byte after the name is read and put back, so `location` is then at
  // that byte.
  const int c = look_past_run();
  const bool whitespace = c == ' ' || c == '\t';
  if (directive_state_ == 1) [[unlikely]] {
    directive_state_ = (is_word(name, "error") || is_word(name, "warn")) ? 3 : 2;
  }
  if (name.size() == 2 && name[0] == 'i' && name[1] == 'n') {
    emit<Token::Punct>(out, Token::Punct{Punctuation::In});
    return;
  }
  adjacent_ = true;
  emit_text<Token::Ident>(out, name, whitespace);
}

// From `b`, a blank or a carriage return: the blanks between tokens. A blank
// at a line start is returned as it is, the usual single run of blanks is
// taken here, carriage returns and what follows them by `skip_ws_from`.
[[gnu::always_inline]] inline int Lexer::skip_blanks(int b) {
  if (b != '\r') {
    if (at_line_start_) return b;  // layout: a token of its own
    adjacent_ = false;
    tracker_.take_while([](unsigned char c) { return byte_is(c, kBlank); });
    b = next_byte();
    if (b != '\r') return b;  // never a blank: the run ended before it
  }
  return skip_ws_from(SkipMode::KeepNewlines, b);
}

// A decimal of at most this many digits always fits a signed 32-bit value.
constexpr std::size_t kFastDigits = 9;

// The punctuation that begins with `b` by longest match: the first byte's
// own row, then a two-byte row after it, then the three-byte row that
// directly follows its prefix. A byte read past the match is put back.
[[gnu::always_inline]] inline Punctuation Lexer::match_punct(int b) {
  const std::size_t lo = SPEEDY_TABLE[b].begin, hi = SPEEDY_TABLE[b].end;
  if (hi - lo == 1) return PUNCT_TABLE[lo].kind;  // every first byte is itself a row
  const int c = next_byte();
  std::size_t r = lo + 1;
  while (r < hi && kCompactRows[r].bytes[1] != static_cast<char>(c)) ++r;
  if (c == LocationTracker::kEnd || r == hi) {
    put_back(c);
    return PUNCT_TABLE[lo].kind;
  }
  if (r + 1 < hi && kCompactRows[r + 1].bytes[1] == static_cast<char>(c)) {
    const int d = next_byte();
    if (d != LocationTracker::kEnd && kCompactRows[r + 1].bytes[2] == static_cast<char>(d)) {
      return PUNCT_TABLE[r + 1].kind;
    }
    put_back(d);
  }
  return PUNCT_TABLE[r].kind;
}

// Punctuation of several bytes that needs nothing but matching.
void Lexer::read_punct(int b, Slot& out) {
  token_location_ = tracker_.location();
  emit<Token::Punct>(out, Token::Punct{match_punct(b)});
}

// The usual number, a short plain decimal, straight from the buffer: the
// digits, then a byte that cannot continue a number, which is put back.
// Anything else goes on to `read_number` with what has been read.
void Lexer::read_decimal(int first, Slot& out) {
  const std::string_view digits =
      tracker_.take_while([](unsigned char b) { return byte_is(b, kDigit); });
  const int c = look_past_run();
  if ((first != '0' || digits.empty()) && digits.size() + 1 <= kFastDigits &&
      !is_class(c, kNumberTail)) [[likely]] {
    std::int32_t value = first - '0';
    for (char d : digits) value = value * 10 + (d - '0');
    emit<Token::Int>(out, Token::Int{value});
    return;
  }
  has_put_back_ = false;  // `read_number` goes on from `c`
  read_number(first, digits, c, out);
}

std::optional<LocatedToken> Lexer::next() {
  std::optional<LocatedToken> result;
  next_into(result);
  return result;
}

// A slash or punctuation of several bytes needing nothing but matching,
// from `b` (consumed, just before `pos`) and the two bytes after it within
// the line; false, with nothing consumed, when they are not all there or a
// comment begins.
[[gnu::always_inline]] inline bool Lexer::read_short_punct(int b, std::size_t pos, Location loc,
                                                           Slot& out) {
  LocationTracker& t = tracker_;
  const auto* const buf = reinterpret_cast<const unsigned char*>(t.bytes_.data());
  if (b == '/' && pos < t.stop_) {
    // A path separator or division; comments go the long way.
    const int c = buf[pos];
    if (c != '/' && c != '*') {
      t.position_ = pos + 1;
      Punctuation kind = Punctuation::DivAssign;
      if (c != '=') {
        kind = Punctuation::Slash;
        look_at(pos);
      }
      out.emplace(loc, std::in_place_type<Token::Punct>, Token::Punct{kind});
      return true;
    }
  }
  if (byte_is(static_cast<unsigned char>(b), kPunctPlain) && pos + 1 < t.stop_) {
    // Longest match over the two bytes that follow, both within the line
    // (`b` is no line feed, nor is a byte that continues punctuation).
    const std::uint8_t code = kPunctPairs[kPlainLeadRow[static_cast<unsigned char>(b)]][buf[pos]];
    Punctuation kind;
    if (!(code & kPairTwo)) {
      kind = kLeadPunct[static_cast<unsigned char>(b)];
      look_at(pos);
    } else {
      kind = static_cast<Punctuation>(code & (kPairTwo - 1));
      if (code & kPairThree) [[unlikely]] {
        t.position_ = pos + 2;
        const ThirdByte third = kThirdBytes[static_cast<std::size_t>(kind)];
        if (static_cast<char>(buf[pos + 1]) == third.byte) {
          kind = third.kind;
        } else {
          look_at(pos + 1);
        }
      } else {
        t.position_ = pos + 1;
      }
    }
    out.emplace(loc, std::in_place_type<Token::Punct>, Token::Punct{kind});
    return true;
  }
  return false;
}

void Lexer::next_into(std::optional<LocatedToken>& out) {
  // Built in place in the caller's slot, so the token is never moved. Within
  // a line the commonest tokens are read straight from the buffer, leaving
  // the lexer in the state the byte-at-a-time reads would. This part takes
  // the first byte and the one-byte punctuation, line feeds and line-start
  // blanks (over a third of all tokens) with few registers; `next_from`
  // takes the rest.
  if (out.has_value()) [[unlikely]] {
    // Callers hand in an empty slot; clearing one is kept off this path,
    // so that the paths below build tokens without a call.
    clear_slot_and_next(out);
    return;
  }
  LocationTracker& t = tracker_;
  std::size_t pos = t.position_;  // just past `b`
  int b;
  std::uint16_t cls;
  if (has_put_back_) {
    // The byte put back is always the last one the tracker read.
    has_put_back_ = false;
    b = put_back_;
    cls = kByteClass[static_cast<unsigned char>(b)];
  } else {
    if (t.at_line_end_ && t.line_ != kMaxLine) {
      // A new line starts, as `next_byte` and the tracker would start it.
      at_line_start_ = true;
      directive_state_ = 0;
      t.start_line();
    }
    if (t.at_line_end_ || pos >= t.stop_) [[unlikely]] {
      next_line(out);
      return;
    }
    b = static_cast<unsigned char>(t.bytes_[pos++]);
    t.position_ = pos;
    t.at_line_end_ = b == '\n';
    cls = kByteClass[b];
    if (!(cls & kBlank)) at_line_start_ = false;
  }
  if ((cls & kBlank) && !at_line_start_ && pos < t.stop_ &&
      !byte_is(static_cast<unsigned char>(t.bytes_[pos]), kBlank)) {
    // The usual single blank between tokens.
    adjacent_ = false;
    b = static_cast<unsigned char>(t.bytes_[pos++]);
    t.position_ = pos;
    t.at_line_end_ = b == '\n';
    cls = kByteClass[b];
  }
  if ((cls & kPunctSimple) && (at_line_start_ || !(cls & kBlank)) && directive_state_ != 3) {
    out.emplace(Location(t.file_, t.line_, static_cast<std::uint16_t>(pos - t.line_start_)),
                std::in_place_type<Token::Punct>, Token::Punct{kLeadPunct[b]});
    if (b == ')') adjacent_ = true;
    return;
  }
  // The rest of an "error" or "warn" line is text: it goes the long way.
  if (directive_state_ != 3) [[likely]] {
    if (cls & kIdentStart) {
      next_name(out);
      return;
    }
    if (cls & kDigit) {
      next_number(b, out);
      return;
    }
    if (b == '/' || (cls & kPunctPlain)) {
      next_punct(b, out);
      return;
    }
  }
  next_from(b, out);
}

// A slash or plain punctuation from `b`, consumed, on; out of line and
// without calls, so that it needs few registers.
void Lexer::next_punct(int b, Slot& out) {
  if (out.has_value()) __builtin_unreachable();  // `next_into` has made sure
  const LocationTracker& t = tracker_;
  const std::size_t pos = t.position_;
  if (read_short_punct(
          b, pos, Location(t.file_, t.line_, static_cast<std::uint16_t>(pos - t.line_start_)),
          out)) {
    return;
  }
  next_from(b, out);
}

// A name from its first byte, consumed just before the read position, and
// the byte after it, read and put back; out of line, so that `next_into`
// needs no saved registers.
void Lexer::next_name(Slot& out) {
  if (out.has_value()) __builtin_unreachable();  // `next_into` has made sure
  LocationTracker& t = tracker_;
  const std::size_t pos = t.position_;
  // Eight bytes a step: most names end within the first.
  const std::size_t end = t.scan<8>(pos, [](unsigned char c) { return byte_is(c, kIdentCont); });
  const Location loc(t.file_, t.line_, static_cast<std::uint16_t>(pos - t.line_start_));
  if (end >= t.stop_) [[unlikely]] {
    // The name runs into a limit: the byte reader takes it on.
    token_location_ = loc;
    read_ident(out);
    return;
  }
  const int c = look_at(end);
  const char* const name = t.bytes_.data() + pos - 1;
  const std::size_t size = end - pos + 1;
  const std::string_view text(name, size);
  if (directive_state_ == 1) [[unlikely]] {
    directive_state_ = (is_word(text, "error") || is_word(text, "warn")) ? 3 : 2;
  }
  if (size == 2 && name[0] == 'i' && name[1] == 'n') {
    out.emplace(loc, std::in_place_type<Token::Punct>, Token::Punct{Punctuation::In});
    return;
  }
  adjacent_ = true;
  const bool whitespace = byte_is(static_cast<unsigned char>(c), kBlank);
  if (size <= kInlineText && t.bytes_.size() - (pos - 1) >= kInlineText) [[likely]] {
    out.emplace(loc, std::in_place_type<Token::Ident>, InlineText{text}, whitespace);
  } else {
    emit_name(out, loc, text, whitespace);
  }
}

// A number from its first digit `b`, consumed just before the read position:
// a short plain decimal and the byte after it, put back, straight from the
// buffer; anything else is read again from its first digit by
// `read_decimal`.
void Lexer::next_number(int b, Slot& out) {
  if (out.has_value()) __builtin_unreachable();  // `next_into` has made sure
  LocationTracker& t = tracker_;
  const auto* const buf = reinterpret_cast<const unsigned char*>(t.bytes_.data());
  const std::size_t pos = t.position_;
  if (pos < t.stop_ && !byte_is(buf[pos], kDigit | kNumberTail)) [[likely]] {
    // The commonest number, one digit.
    look_at(pos);
    out.emplace(Location(t.file_, t.line_, static_cast<std::uint16_t>(pos - t.line_start_)),
                std::in_place_type<Token::Int>, Token::Int{b - '0'});
    return;
  }
  const Location loc(t.file_, t.line_, static_cast<std::uint16_t>(pos - t.line_start_));
  const std::size_t end = t.scan(pos, [](unsigned char c) { return byte_is(c, kDigit); });
  const std::size_t count = end - pos + 1;
  if (end < t.stop_ && (b != '0' || count == 1) && count <= kFastDigits &&
      !byte_is(buf[end], kNumberTail)) [[likely]] {
    look_at(end);
    std::int32_t value = 0;
    for (std::size_t i = pos - 1; i < end; ++i) value = value * 10 + (buf[i] - '0');
    out.emplace(loc, std::in_place_type<Token::Int>, Token::Int{value});
    return;
  }
  token_location_ = loc;
  read_decimal(b, out);
}

// What `skim` does with a token by its first byte.
enum SkimStep : std::uint8_t {
  kSkimStop,    // ends the skim: `next_into` reads the token
  kSkimName,
  kSkimDigit,
  kSkimBlank,
  kSkimOne,     // one-byte punctuation that is passed over
  kSkimMade,    // one-byte punctuation the reader looks at: made where it stands
  kSkimParen,   // taken into the reader's match, or made as the group's closer
  kSkimSlash,
  kSkimPlain,   // punctuation of several bytes, none with more to do
  kSkimQuote,
};
constexpr std::array<std::uint8_t, 256> kSkimSteps = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) {
    const std::uint16_t cls = kByteClass[c];
    std::uint8_t step = kSkimStop;
    if (cls & kIdentStart) {
      step = kSkimName;
    } else if (cls & kDigit) {
      step = kSkimDigit;
    } else if (cls & kBlank) {
      step = kSkimBlank;
    } else if (c == '(' || c == ')') {
      step = kSkimParen;
    } else if (c == '\n' || c == '}') {
      step = kSkimMade;
    } else if (cls & kPunctSimple) {
      step = kSkimOne;
    } else if (c == '/') {
      step = kSkimSlash;
    } else if (cls & kPunctPlain) {
      step = kSkimPlain;
    } else if (c == '"') {
      step = kSkimQuote;
    }
    t[c] = step;
  }
  return t;
}();
static_assert(kSkimSteps['{'] == kSkimStop && kSkimSteps['['] == kSkimStop &&
              kSkimSteps[']'] == kSkimStop && kSkimSteps['#'] == kSkimStop &&
              kSkimSteps[':'] == kSkimStop && kSkimSteps['\''] == kSkimStop &&
              kSkimSteps['\r'] == kSkimStop && kSkimSteps[','] == kSkimOne &&
              kSkimSteps[';'] == kSkimOne && kSkimSteps['='] == kSkimPlain);

// Each step passes over exactly what `next_into` takes on its fast path for
// that token and changes the state as that path would; a token that would
// leave those paths ends the skim before its first byte, and `next_into`
// reads it from there.
// The end of the name that starts at `pos` when `skim` passes over it: it
// ends before the column limit and is `in` or a name that `stops` turns
// down, other than `__FILE__` and `__LINE__`; 0 otherwise.
[[gnu::always_inline]] inline std::size_t Lexer::skimmed_name_end(const NameFilter& stops,
                                                                  std::size_t pos) const {
  const LocationTracker& t = tracker_;
  const std::size_t e = t.scan<8>(pos + 1, [](unsigned char c) { return byte_is(c, kIdentCont); });
  if (e >= t.stop_) return 0;
  const std::string_view name(t.bytes_.data() + pos, e - pos);
  if (name.size() == 2 && name[0] == 'i' && name[1] == 'n') return e;
  if (stops.maybe_contains(name) || is_special_name(name)) {
    return 0;
  }
  return e;
}

bool Lexer::take_line_start_name(const NameFilter& stops, Location& at, std::string_view& name) {
  LocationTracker& t = tracker_;
  if (!at_line_start_ || has_put_back_ || t.at_line_end_ || directive_state_ != 0) return false;
  const std::size_t pos = t.position_;
  if (pos >= t.stop_ || kSkimSteps[static_cast<unsigned char>(t.bytes_[pos])] != kSkimName) {
    return false;
  }
  const std::size_t e = skimmed_name_end(stops, pos);
  if (e == 0) return false;
  // Left as `skim` leaves a name passed over.
  t.position_ = e;
  at_line_start_ = false;
  name = std::string_view(t.bytes_.data() + pos, e - pos);
  if (name.size() != 2 || name[0] != 'i' || name[1] != 'n') adjacent_ = true;
  at = Location(t.file_, t.line_, static_cast<std::uint16_t>(pos + 1 - t.line_start_));
  return true;
}

void Lexer::make_taken_name(Slot& out, Location at, std::string_view name) {
  if (name.size() == 2 && name[0] == 'i' && name[1] == 'n') {
    out.emplace(at, std::in_place_type<Token::Punct>, Token::Punct{Punctuation::In});
    return;
  }
  // The byte after the name lies within its line, as `skimmed_name_end` made sure.
  const bool whitespace = byte_is(static_cast<unsigned char>(name.data()[name.size()]), kBlank);
  out.emplace(at, std::in_place_type<Token::Ident>, TextOf{name}, whitespace);
}

bool Lexer::skim(const NameFilter& stops, ParenMatch parens, Slot& out, Location& last) {
  LocationTracker& t = tracker_;
  if (t.at_line_end_ || at_line_start_ || (directive_state_ != 0 && directive_state_ != 2)) {
    return false;
  }
  const auto* const buf = reinterpret_cast<const unsigned char*>(t.bytes_.data());
  const std::size_t stop = t.stop_;
  // A byte put back is always the tracker's last one: start at it.
  const std::size_t start = has_put_back_ ? t.position_ - 1 : t.position_;
  std::size_t pos = start;         // the first byte not passed over
  std::size_t last_token = stop;   // the first byte of the last token passed over
  bool adjacent = adjacent_;
  // Where the lexer goes on: at `pos`, nothing put back.
  const auto finish = [&] {
    if (last_token == stop) return false;  // only blanks and a comment, or nothing
    last = Location(t.file_, t.line_, static_cast<std::uint16_t>(last_token + 1 - t.line_start_));
    return true;
  };
  constexpr std::size_t kNoToken = std::numeric_limits<std::size_t>::max();
  while (pos < stop) {
    const unsigned char b = buf[pos];
    std::size_t end = kNoToken;  // past the token passed over
    switch (kSkimSteps[b]) {
      case kSkimName: {
        const std::size_t e = skimmed_name_end(stops, pos);
        if (e == 0) break;
        if (e - pos != 2 || buf[pos] != 'i' || buf[pos + 1] != 'n') adjacent = true;
        end = e;
        break;
      }
      case kSkimDigit: {
        const std::size_t e = t.scan(pos + 1, [](unsigned char c) { return byte_is(c, kDigit); });
        if (e < stop && (b != '0' || e - pos == 1) && e - pos <= kFastDigits &&
            !byte_is(buf[e], kNumberTail)) {
          end = e;
        }
        break;
      }
      case kSkimBlank: {
        // Blanks between tokens: never layout here, past the line's start.
        const std::size_t e = t.scan(pos + 1, [](unsigned char c) { return byte_is(c, kBlank); });
        if (e >= stop) break;
        adjacent = false;
        pos = e;
        continue;
      }
      case kSkimOne:
        end = pos + 1;
        break;
      case kSkimParen:
        if (b == '(') {
          parens.open();
          end = pos + 1;
          break;
        }
        if (parens.close()) {
          adjacent = true;
          end = pos + 1;
          break;
        }
        [[fallthrough]];
      case kSkimMade:
        // Made as `next_into` makes it, which then needs no call.
        t.position_ = pos + 1;
        t.at_line_end_ = b == '\n';
        has_put_back_ = false;
        adjacent_ = adjacent || b == ')';
        out.emplace(Location(t.file_, t.line_, static_cast<std::uint16_t>(pos + 1 - t.line_start_)),
                    std::in_place_type<Token::Punct>, Token::Punct{kLeadPunct[b]});
        return finish();
      case kSkimSlash: {
        if (pos + 2 >= stop) break;
        const unsigned char c = buf[pos + 1];
        if (c == '/') {
          // A line comment that is no doc comment and ends with its line
          // makes no token.
          if (buf[pos + 2] == '/' || buf[pos + 2] == '!') break;
          const std::size_t e =
              t.scan(pos + 2, [](unsigned char x) { return !byte_is(x, kLineStop); });
          if (e >= stop || buf[e] != '\n') break;
          pos = e;
          continue;
        }
        if (c != '*') end = pos + (c == '=' ? 2 : 1);
        break;
      }
      case kSkimPlain: {
        if (pos + 2 >= stop) break;
        const std::uint8_t code = kPunctPairs[kPlainLeadRow[b]][buf[pos + 1]];
        if (!(code & kPairTwo)) {
          end = pos + 1;
        } else if (code & kPairThree) {
          const auto kind = static_cast<std::size_t>(code & (kPairTwo - 1));
          end = pos + (static_cast<char>(buf[pos + 2]) == kThirdBytes[kind].byte ? 3 : 2);
        } else {
          end = pos + 2;
        }
        break;
      }
      case kSkimQuote: {
        const std::size_t e =
            t.scan(pos + 1, [](unsigned char c) { return !byte_is(c, kStringStop | kHighByte); });
        if (e < stop && buf[e] == '"') end = e + 1;
        break;
      }
      default:
        break;
    }
    if (end == kNoToken) break;
    last_token = pos;
    pos = end;
    // The usual single blank after a token is passed over here, as the
    // blanks' step would pass over it, without a dispatch of its own.
    if (pos + 1 < stop && byte_is(buf[pos], kBlank) && !byte_is(buf[pos + 1], kBlank)) {
      adjacent = false;
      ++pos;
    }
  }
  if (pos == start) return false;
  t.position_ = pos;
  t.at_line_end_ = false;
  has_put_back_ = false;
  adjacent_ = adjacent;
  return finish();
}

// The name token; out of line, so that the call that copies the name costs
// `next_into` no saved registers.
void Lexer::emit_name(Slot& out, Location loc, std::string_view name, bool whitespace) {
  if (out.has_value()) __builtin_unreachable();  // `next_into` has made sure
  out.emplace(loc, std::in_place_type<Token::Ident>, TextOf{name}, whitespace);
}

void Lexer::clear_slot_and_next(Slot& out) {
  out.reset();
  next_into(out);
}

// At a column limit, the end of input or the last line's end: reads on
// byte by byte.
void Lexer::next_line(Slot& out) {
  int b = next_byte();
  if (is_class(b, kBlank) || b == '\r') b = skip_blanks(b);
  next_after(b, out);
}

// `next_into` from its first byte `b`, consumed, on.
void Lexer::next_from(int b, Slot& out) {
  if (out.has_value()) __builtin_unreachable();  // `next_into` has made sure
  LocationTracker& t = tracker_;
  const auto* const buf = reinterpret_cast<const unsigned char*>(t.bytes_.data());
  std::size_t pos = t.position_;  // just past `b`
  std::uint16_t cls = kByteClass[static_cast<unsigned char>(b)];
  if (cls & kBlank) {
    if (at_line_start_) {
      // Layout: each blank at a line start is a token of its own.
      if (directive_state_ == 3) [[unlikely]] {
        next_after(b, out);
        return;
      }
      out.emplace(Location(t.file_, t.line_, static_cast<std::uint16_t>(pos - t.line_start_)),
                  std::in_place_type<Token::Punct>, Token::Punct{kLeadPunct[b]});
      return;
    }
    adjacent_ = false;
    pos = t.scan(pos, [](unsigned char c) { return byte_is(c, kBlank); });
    if (pos >= t.stop_) [[unlikely]] {
      t.position_ = pos;
      b = next_byte();
      if (b == '\r') b = skip_ws_from(SkipMode::KeepNewlines, b);
      next_after(b, out);
      return;
    }
    b = buf[pos++];
    t.position_ = pos;
    t.at_line_end_ = b == '\n';
    cls = kByteClass[b];
  }
  if (b == '\r' || directive_state_ == 3) [[unlikely]] {
    if (b == '\r') b = skip_ws_from(SkipMode::KeepNewlines, b);
    next_after(b, out);
    return;
  }
  const Location loc(t.file_, t.line_, static_cast<std::uint16_t>(pos - t.line_start_));

  if (cls & kIdentStart) {
    next_name(out);
    return;
  }
  if (cls & kPunctSimple) {
    out.emplace(loc, std::in_place_type<Token::Punct>, Token::Punct{kLeadPunct[b]});
    if (b == ')') adjacent_ = true;
    return;
  }
  if (cls & kDigit) {
    next_number(b, out);
    return;
  }
  if (read_short_punct(b, pos, loc, out)) return;
  if (b == '"') {
    token_location_ = loc;
    read_string({'"', 0}, 1, StringKind::Plain, out);
    return;
  }
  if (b == '#' && pos < t.stop_ && buf[pos] != '#') {
    // A lone `#`, nearly always a directive's: the byte after it is read
    // and put back, as the longest match would.
    look_at(pos);
    if (directive_state_ == 0) directive_state_ = 1;
    out.emplace(loc, std::in_place_type<Token::Punct>, Token::Punct{Punctuation::Hash});
    return;
  }
  next_after(b, out);
}

// The rest of `next_into` from the first byte after the blanks between
// tokens (a blank itself at a line start).
void Lexer::next_after(int b, Slot& out) {
  if (b >= 0 && directive_state_ != 3) [[likely]] {
    const std::uint16_t cls = kByteClass[static_cast<unsigned char>(b)];
    if (cls & kIdentStart) {
      token_location_ = tracker_.location();
      read_ident(out);
      return;
    }
    if (cls & kPunctSimple) {
      token_location_ = tracker_.location();
      emit<Token::Punct>(out, Token::Punct{kLeadPunct[static_cast<unsigned char>(b)]});
      if (b == ')') adjacent_ = true;
      return;
    }
    if (cls & kDigit) {
      token_location_ = tracker_.location();
      read_decimal(b, out);
      return;
    }
    if (cls & kPunctPlain) {
      read_punct(b, out);
      return;
    }
  }
  next_token(b, out);
}

void Lexer::next_token(int b, Slot& out) {
  bool reported_illegal = false;
  for (;;) {
    if (b == LocationTracker::kEnd) {
      if (final_newline_) return;
      final_newline_ = true;
      Location loc = tracker_.location();
      if (loc.column < kMaxColumn) ++loc.column;
      token_location_ = loc;
      emit<Token::Punct>(out, Token::Punct{Punctuation::Newline});
      return;
    }
    const Location loc = tracker_.location();
    token_location_ = loc;

    if (directive_state_ == 3) [[unlikely]] {
      directive_state_ = 0;
      put_back(b);
      read_string({'\n', 0}, 1, StringKind::Plain, out);
      return;
    }

    const std::uint16_t cls = kByteClass[static_cast<unsigned char>(b)];
    if (cls & kIdentStart) {
      read_ident(out);
      return;
    }

    // Punctuation by longest match, then what its kind starts.
    if (cls & kPunctLead) {
      Punctuation best = match_punct(b);

      if (best == Punctuation::Colon && adjacent_) {
        const int c = next_byte();
        put_back(c);
        if (c != '\t' && c != '\n' && c != '\r' && c != ' ') best = Punctuation::CloseColon;
      }

      switch (best) {
        case Punctuation::DoubleQuote:
          read_string({'"', 0}, 1, StringKind::Plain, out);
          return;
        case Punctuation::BlockString:
          read_string({'"', '}'}, 2, StringKind::Plain, out);
          return;
        case Punctuation::SingleQuote:
          read_resource(loc, out);
          return;
        case Punctuation::LineComment:
          if (read_line_comment(out)) return;
          b = skip_ws(SkipMode::KeepNewlines);
          continue;
        case Punctuation::BlockComment:
          if (read_block_comment(out)) return;
          b = skip_ws(SkipMode::KeepNewlines);
          continue;
        case Punctuation::Hash:
          if (directive_state_ == 0) directive_state_ = 1;
          break;
        case Punctuation::LBracket:
          if (!interp_stack_.empty()) ++interp_stack_.back().depth;
          break;
        case Punctuation::RBracket:
          if (!interp_stack_.empty()) {
            InterpEntry entry = interp_stack_.back();
            interp_stack_.pop_back();
            if (entry.depth - 1 == 0) {
              read_string(entry.terminator, entry.terminator_len, StringKind::Continued, out);
              return;
            }
            --entry.depth;
            interp_stack_.push_back(entry);
          }
          adjacent_ = true;
          break;
        case Punctuation::RParen:
          adjacent_ = true;
          break;
        default:
          break;
      }
      emit<Token::Punct>(out, Token::Punct{best});
      return;
    }

    if (cls & kDigit) {
      read_decimal(b, out);
      return;
    }
    if (b == '\\') {
      at_line_start_ = false;
      b = skip_ws(SkipMode::Swallow);
      continue;
    }
    if (b == '@') {
      read_raw_string(out);
      return;
    }

    if (!reported_illegal) {
      reported_illegal = true;
      report_illegal_byte(*context_, loc, b);
    }
    b = skip_ws(SkipMode::KeepNewlines);
  }
}

void Lexer::read_number(int first, std::string_view digits, int c, Slot& out) {
  std::string& text = scratch_;
  text.clear();
  text.push_back(static_cast<char>(first));
  int radix = 10;
  bool is_float = false;
  bool special = false;  // "#" form seen
  std::optional<float> special_value;

  // The "#INF" / "#IND" form; the byte that breaks it is put back.
  auto read_special = [&] {
    special = true;
    is_float = true;
    text.push_back('#');
    static constexpr std::string_view kInf = "INF", kInd = "IND";
    std::size_t matched = 0;
    for (;;) {
      const int c = next_byte();
      if (c == LocationTracker::kEnd) break;
      const char ch = static_cast<char>(c);
      if (matched < 3 && (ch == kInf[matched] || ch == kInd[matched])) {
        text.push_back(ch);
        ++matched;
        if (matched == 3) {
          special_value = ch == 'F' ? std::numeric_limits<float>::infinity()
                                    : std::numeric_limits<float>::quiet_NaN();
          break;
        }
        continue;
      }
      put_back(c);
      break;
    }
  };

  text.append(digits);
  if (first == '0' && digits.empty() && c == 'x') {
    radix = 16;
    for (;;) {
      c = next_byte();
      if (is_class(c, kHexDigit) || c == '.') {
        text.push_back(static_cast<char>(c));
      } else if (c == '_') {
        continue;
      } else if (c == '#') {
        read_special();
        break;
      } else {
        put_back(c);
        break;
      }
    }
  } else {
    if (first == '0') radix = 8;
    // `c` follows the digits taken above, so it is never a digit itself.
    for (;; c = next_byte()) {
      if (is_class(c, kDigit)) {
        text.push_back(static_cast<char>(c));
        text.append(tracker_.take_while([](unsigned char b) { return byte_is(b, kDigit); }));
      } else if (c == '_') {
        continue;
      } else if (c == '.' || c == 'e' || c == 'E') {
        text.push_back(static_cast<char>(c));
        is_float = true;
      } else if ((c == '+' || c == '-') && (text.back() == 'e' || text.back() == 'E')) {
        text.push_back(static_cast<char>(c));
      } else if (c == '#') {
        read_special();
        break;
      } else {
        put_back(c);
        break;
      }
    }
  }

  const Location at = tracker_.location();
  if (special && special_value) {
    emit<Token::Float>(out, Token::Float{*special_value});
    return;
  }

  if (radix == 16 || !is_float) {
    std::int32_t value = 0;
    const IntParse r = parse_i32(text, radix, value);
    if (r == IntParse::Ok) {
      emit<Token::Int>(out, Token::Int{value});
      return;
    }
    if (radix == 10) {
      if (auto f = parse_f32(text)) {
        const std::string shortest = shortest_decimal(*f);
        if (shortest != text) {
          DMError e(at, fmt::format("precision loss of integer constant: \"{}\" to {}", text,
                                    shortest));
          e.set_severity(error::Severity::Warning).set_errortype("integer_precision_loss");
          context_->register_error(std::move(e));
        }
        emit<Token::Float>(out, Token::Float{*f});
        return;
      }
    }
    context_->register_error(DMError(
        at, fmt::format("bad base-{} integer \"{}\": {}", radix, text,
                        r == IntParse::InvalidDigit ? "invalid digit found in string"
                                                    : "number too large to fit in target type")));
    emit<Token::Int>(out, Token::Int{0});
    return;
  }

  if (!special) {
    if (auto f = parse_f32(text)) {
      emit<Token::Float>(out, Token::Float{*f});
      return;
    }
  }
  context_->register_error(
      DMError(at, fmt::format("bad float \"{}\": invalid float literal", text)));
  emit<Token::Float>(out, Token::Float{0.0f});
}

void Lexer::read_string(std::array<char, 2> terminator, std::uint8_t len, StringKind kind,
                        Slot& out) {
  const Location start = tracker_.location();
  // The usual quoted text without escapes or bytes from 0x80 up, up to its
  // closing quote or first embedded expression, is a view of the buffer.
  if (len == 1 && terminator[0] == '"' && !has_put_back_) {
    const auto run = tracker_.peek_run(
        [](unsigned char b) { return !byte_is(b, kStringStop | kHighByte); });
    if (run) {
      const char stop = run->data()[run->size()];  // the byte that ended the run
      if (stop == '"' || stop == '[') {
        tracker_.skip(run->size() + 1);
        if (stop == '[') {
          interp_stack_.push_back(InterpEntry{terminator, len, 1});
          if (kind == StringKind::Plain) {
            emit_text<Token::InterpStringBegin>(out, *run);
          } else {
            emit_text<Token::InterpStringPart>(out, *run);
          }
        } else if (kind == StringKind::Plain) {
          emit_text<Token::String>(out, *run);
        } else {
          emit_text<Token::InterpStringEnd>(out, *run);
        }
        return;
      }
    }
  }
  std::string text;
  std::size_t matched = 0;
  bool interp = false;
  bool high = false;  // a byte from 0x80 up is in the text: decode it
  int c = next_byte();
  for (;;) {
    if (c == LocationTracker::kEnd) {
      text.append(terminator.data(), matched);
      context_->register_error(DMError(start, "unterminated string literal"));
      break;
    }
    if (c == '\\') {
      if (matched > 0) {
        text.append(terminator.data(), matched);
        matched = 0;
      }
      const int e = next_byte();
      if (e == '\n' || e == '\r') {
        c = skip_ws(SkipMode::Swallow);
        continue;
      }
      text.push_back('\\');
      if (e == LocationTracker::kEnd) {
        c = e;
        continue;
      }
      high |= e >= 0x80;
      text.push_back(static_cast<char>(e));
      c = next_byte();
      continue;
    }
    if (c == terminator[matched]) {
      if (++matched == len) break;
      c = next_byte();
      continue;
    }
    if (matched > 0) {
      text.append(terminator.data(), matched);
      matched = 0;
      if (c == terminator[0]) {
        matched = 1;
        if (matched == len) break;
        c = next_byte();
        continue;
      }
    }
    if (c == '[') {
      interp_stack_.push_back(InterpEntry{terminator, len, 1});
      interp = true;
      break;
    }
    high |= c >= 0x80;
    text.push_back(static_cast<char>(c));
    // Plain ASCII bytes up to the next one that needs a decision. The stop
    // set holds the first byte of every terminator (quote, line feed); a
    // quote that does not end this string is taken by the steps above.
    if (!has_put_back_) {
      const std::string_view run = tracker_.take_while(
          [](unsigned char b) { return !byte_is(b, kStringStop | kHighByte); });
      clear_line_start(run);
      text.append(run);
    }
    c = next_byte();
  }
  std::string decoded = high ? from_utf8_or_latin1(std::move(text)) : std::move(text);
  if (interp) {
    if (kind == StringKind::Plain) {
      emit<Token::InterpStringBegin>(out, std::move(decoded));
    } else {
      emit<Token::InterpStringPart>(out, std::move(decoded));
    }
  } else if (kind == StringKind::Plain) {
    emit<Token::String>(out, std::move(decoded));
  } else {
    emit<Token::InterpStringEnd>(out, std::move(decoded));
  }
}

void Lexer::read_raw_string(Slot& out) {
  const int c = next_byte();
  if (c == LocationTracker::kEnd || c == '\n') {
    // Keep the line end so the line structure survives the error.
    put_back(c);
    context_->register_error(DMError(tracker_.location(), "unterminated raw string"));
    emit<Token::String>(out);
    return;
  }
  std::string terminator;
  if (c == '{') {
    const int d = next_byte();
    if (d == '"') {
      terminator = "\"}";
    } else {
      put_back(d);
      terminator = "{";
    }
  } else if (c == '(') {
    for (;;) {
      const int d = next_byte();
      if (d == LocationTracker::kEnd) {
        context_->register_error(
            DMError(tracker_.location(), "unterminated raw string terminator"));
        emit<Token::String>(out);
        return;
      }
      if (d == ')') break;
      terminator.push_back(static_cast<char>(d));
    }
    if (terminator.empty()) {
      context_->register_error(DMError(tracker_.location(), "empty raw string terminator"));
      emit<Token::String>(out);
      return;
    }
  } else {
    terminator.push_back(static_cast<char>(c));
  }
  read_raw_string_inner(terminator, tracker_.location(), out);
}

void Lexer::read_raw_string_inner(std::string_view terminator, Location start, Slot& out) {
  // Streaming search for the terminator (prefix table), so a long
  // terminator costs linear time.
  const std::size_t m = terminator.size();
  std::vector<std::size_t> fail(m, 0);
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && terminator[i] != terminator[k]) k = fail[k - 1];
    if (terminator[i] == terminator[k]) ++k;
    fail[i] = k;
  }
  std::string text;
  std::size_t k = 0;
  for (;;) {
    const int c = next_byte();
    if (c == LocationTracker::kEnd) {
      context_->register_error(DMError(start, "unterminated raw string"));
      break;
    }
    const char ch = static_cast<char>(c);
    text.push_back(ch);
    while (k > 0 && ch != terminator[k]) k = fail[k - 1];
    if (ch == terminator[k]) ++k;
    if (k == m) {
      text.resize(text.size() - m);
      break;
    }
  }
  emit<Token::String>(out, from_utf8_or_latin1(std::move(text)));
}

void Lexer::read_resource(Location start, Slot& out) {
  // The usual path without escapes or bytes from 0x80 up is a view of the
  // buffer.
  if (!has_put_back_) {
    const auto run = tracker_.peek_run(
        [](unsigned char b) { return !byte_is(b, kResourceStop | kHighByte); });
    if (run && run->data()[run->size()] == '\'') {
      tracker_.skip(run->size() + 1);
      emit_text<Token::Resource>(out, *run);
      return;
    }
  }
  std::string text;
  for (;;) {
    int c = next_byte();
    if (c == '\\') c = next_byte();
    else if (c == '\'') break;
    if (c == LocationTracker::kEnd) {
      context_->register_error(DMError(start, "unterminated resource literal"));
      break;
    }
    text.push_back(static_cast<char>(c));
    const std::string_view run = tracker_.take_while(
        [](unsigned char b) { return !byte_is(b, kResourceStop); });
    clear_line_start(run);
    text.append(run);
  }
  emit<Token::Resource>(out, from_utf8_or_latin1(std::move(text)));
}

bool Lexer::read_line_comment(Slot& out) {
  int c = next_byte();
  std::optional<docs::DocTarget> target;
  if (c == '/') target = docs::DocTarget::FollowingItem;
  else if (c == '!') target = docs::DocTarget::EnclosingItem;
  if (target) c = next_byte();
  std::string text;
  for (;; c = next_byte()) {
    if (c == LocationTracker::kEnd) break;
    if (c == '\n') {
      put_back(c);
      break;
    }
    if (c == '\r') continue;
    if (c == '\\') {
      if (target) text.push_back('\\');
      c = next_byte();
      if (c == LocationTracker::kEnd) break;
      if (c == '\n' || c == '\r') continue;
    }
    if (target) text.push_back(static_cast<char>(c));
    if (!has_put_back_) {
      const std::string_view run = tracker_.take_while(
          [](unsigned char b) { return !byte_is(b, kLineStop); });
      clear_line_start(run);
      if (target) text.append(run);
    }
  }
  if (!target) return false;
  emit<Token::DocComment>(out, 
      Token::DocComment{docs::DocComment(docs::CommentKind::Line, *target, latin1(std::move(text)))});
  return true;
}

bool Lexer::read_block_comment(Slot& out) {
  int c = next_byte();
  std::optional<docs::DocTarget> target;
  std::string text;
  int prev = 0;
  if (c == '*') {
    target = docs::DocTarget::FollowingItem;
    text.push_back('*');
    prev = '*';
    c = next_byte();
  } else if (c == '!') {
    target = docs::DocTarget::EnclosingItem;
    c = next_byte();
  }
  std::size_t depth = 1;
  for (;; c = next_byte()) {
    if (c == LocationTracker::kEnd) {
      context_->register_error(
          DMError(tracker_.location(), "still skipping comments at end of file"));
      break;
    }
    if (prev == '*' && c == '/') {
      if (--depth == 0) {
        if (target) text.pop_back();  // the '*' of the closing "*/"
        break;
      }
      prev = 0;
    } else if (prev == '/' && c == '*') {
      ++depth;
      prev = 0;
    } else {
      prev = c;
    }
    if (target) text.push_back(static_cast<char>(c));
    if (prev != '*' && prev != '/' && !has_put_back_) {
      const std::string_view run = tracker_.take_while(
          [](unsigned char b) { return !byte_is(b, kBlockStop); });
      if (!run.empty()) {
        clear_line_start(run);
        if (target) text.append(run);
        prev = static_cast<unsigned char>(run.back());
      }
    }
  }
  if (!target || text.empty()) return false;
  emit<Token::DocComment>(out, 
      Token::DocComment{docs::DocComment(docs::CommentKind::Block, *target, latin1(std::move(text)))});
  return true;
}

}  // namespace tarnwick::lexer
