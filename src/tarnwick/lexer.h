// DM tokens and the lexer that turns one source text into located tokens.
// The lexer walks a single byte buffer with at most one byte of look-ahead and
// decodes texts only when it builds a token, so positions always count bytes.
// For speed the commonest tokens are read straight from the buffer, with the
// position in a register, and the general byte reader handles the rest.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/docs.h"
#include "tarnwick/error.h"
#include "tarnwick/name_filter.h"

namespace tarnwick::lexer {

using error::Context;
using error::DMError;
using error::FileId;
using error::Location;

// ---------------------------------------------------------------------------
// Punctuation

/// The 64 punctuation kinds, in their fixed order.
enum class Punctuation : std::uint8_t {
  Tab, Newline, Space, Not, NotEq, DoubleQuote, Hash, TokenPaste,
  Mod, ModAssign, BitAnd, And, BitAndAssign, SingleQuote, LParen, RParen,
  Mul, Pow, MulAssign, Add, PlusPlus, AddAssign, Comma, Sub,
  MinusMinus, SubAssign, Dot, Super, Ellipsis, Slash, BlockComment, LineComment,
  DivAssign, Colon, CloseColon, Semicolon, Less, LShift, LShiftAssign, LessEq,
  LessGreater, Assign, Eq, Greater, GreaterEq, RShift, RShiftAssign, QuestionMark,
  SafeDot, SafeColon, LBracket, RBracket, BitXor, BitXorAssign, LBrace, BlockString,
  BitOr, BitOrAssign, Or, RBrace, BitNot, NotEquiv, Equiv, In,
};
inline constexpr std::size_t kPunctuationCount = 64;

/// The source text of each kind, by number (`CloseColon` shows as ":").
inline constexpr std::array<std::string_view, kPunctuationCount> kPunctTexts = {
    "\t", "\n", " ",   "!",  "!=", "\"", "#",  "##",  //
    "%",  "%=", "&",   "&&", "&=", "'",  "(",  ")",   //
    "*",  "**", "*=",  "+",  "++", "+=", ",",  "-",   //
    "--", "-=", ".",   "..", "...", "/", "/*", "//",  //
    "/=", ":",  ":",   ";",  "<",  "<<", "<<=", "<=", //
    "<>", "=",  "==",  ">",  ">=", ">>", ">>=", "?",  //
    "?.", "?:", "[",   "]",  "^",  "^=", "{",  "{\"", //
    "|",  "|=", "||",  "}",  "~",  "~!", "~=", "in",
};

/// The kind names, by number, as debug output shows them.
inline constexpr std::array<std::string_view, kPunctuationCount> kPunctNames = {
    "Tab", "Newline", "Space", "Not", "NotEq", "DoubleQuote", "Hash", "TokenPaste",
    "Mod", "ModAssign", "BitAnd", "And", "BitAndAssign", "SingleQuote", "LParen", "RParen",
    "Mul", "Pow", "MulAssign", "Add", "PlusPlus", "AddAssign", "Comma", "Sub",
    "MinusMinus", "SubAssign", "Dot", "Super", "Ellipsis", "Slash", "BlockComment", "LineComment",
    "DivAssign", "Colon", "CloseColon", "Semicolon", "Less", "LShift", "LShiftAssign", "LessEq",
    "LessGreater", "Assign", "Eq", "Greater", "GreaterEq", "RShift", "RShiftAssign", "QuestionMark",
    "SafeDot", "SafeColon", "LBracket", "RBracket", "BitXor", "BitXorAssign", "LBrace", "BlockString",
    "BitOr", "BitOrAssign", "Or", "RBrace", "BitNot", "NotEquiv", "Equiv", "In",
};

/// The source text of `p`.
constexpr std::string_view text(Punctuation p) { return kPunctTexts[static_cast<std::size_t>(p)]; }
/// The kind name of `p` ("Comma").
constexpr std::string_view debug_name(Punctuation p) {
  return kPunctNames[static_cast<std::size_t>(p)];
}

/// One row of the recognition table.
struct PunctRow {
  std::string_view text;
  Punctuation kind;
};

/// Every kind but `CloseColon`, sorted by the bytes of its text: texts sharing
/// a first byte are adjacent and every extension follows its prefix.
inline constexpr std::size_t kPunctTableSize = kPunctuationCount - 1;
inline constexpr std::array<PunctRow, kPunctTableSize> PUNCT_TABLE = [] {
  std::array<PunctRow, kPunctTableSize> rows{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < kPunctuationCount; ++i) {
    if (static_cast<Punctuation>(i) == Punctuation::CloseColon) continue;
    rows[n++] = {kPunctTexts[i], static_cast<Punctuation>(i)};
  }
  // Insertion sort by bytes (unsigned comparison, like the lexer reads them).
  for (std::size_t i = 1; i < rows.size(); ++i) {
    for (std::size_t j = i; j > 0 && rows[j].text < rows[j - 1].text; --j) {
      auto t = rows[j];
      rows[j] = rows[j - 1];
      rows[j - 1] = t;
    }
  }
  return rows;
}();

/// A half-open range of `PUNCT_TABLE` rows.
struct PunctRange {
  std::uint8_t begin = 0;
  std::uint8_t end = 0;
  /// True when no row begins with the byte.
  constexpr bool empty() const { return begin == end; }
  /// The number of rows in the range.
  constexpr std::size_t size() const { return end - begin; }
};

/// Bytes 0..126 index this table; bytes from 127 up begin no punctuation.
inline constexpr std::size_t kSpeedyTableSize = 127;
/// For each byte, the rows whose text begins with it. Letters have empty
/// ranges: "in" is recognised from identifiers, never through this index.
inline constexpr std::array<PunctRange, kSpeedyTableSize> SPEEDY_TABLE = [] {
  std::array<PunctRange, kSpeedyTableSize> table{};
  for (std::size_t b = 0; b < kSpeedyTableSize; ++b) {
    const bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    if (letter) continue;
    std::size_t first = kPunctTableSize, last = 0;
    for (std::size_t r = 0; r < kPunctTableSize; ++r) {
      if (static_cast<unsigned char>(PUNCT_TABLE[r].text[0]) == b) {
        if (first == kPunctTableSize) first = r;
        last = r + 1;
      }
    }
    if (first != kPunctTableSize) {
      table[b] = {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(last)};
    }
  }
  return table;
}();

// ---------------------------------------------------------------------------
// Tokens

/// The token kinds, numbered like the alternatives of `Token::Value`.
enum class TokenKind : std::uint8_t {
  Eof, Punct, Ident, String, InterpStringBegin, InterpStringPart, InterpStringEnd,
  Resource, Int, Float, DocComment,
};

/// One lexical token. Tokens own their texts and are moved through the
/// pipeline; short texts stay in the string's inline storage.
struct Token {
  struct Eof {
    friend bool operator==(const Eof&, const Eof&) = default;
  };
  struct Punct {
    Punctuation value;
    friend bool operator==(const Punct&, const Punct&) = default;
  };
  struct Ident {
    std::string text;
    bool whitespace = false;  // a space or tab follows the name in the source
    friend bool operator==(const Ident&, const Ident&) = default;
  };
  struct String {
    std::string text;  // escapes as written
    friend bool operator==(const String&, const String&) = default;
  };
  struct InterpStringBegin {
    std::string text;
    friend bool operator==(const InterpStringBegin&, const InterpStringBegin&) = default;
  };
  struct InterpStringPart {
    std::string text;
    friend bool operator==(const InterpStringPart&, const InterpStringPart&) = default;
  };
  struct InterpStringEnd {
    std::string text;
    friend bool operator==(const InterpStringEnd&, const InterpStringEnd&) = default;
  };
  struct Resource {
    std::string text;
    friend bool operator==(const Resource&, const Resource&) = default;
  };
  struct Int {
    std::int32_t value;
    friend bool operator==(const Int&, const Int&) = default;
  };
  struct Float {
    float value;
    friend bool operator==(const Float&, const Float&) = default;
  };
  struct DocComment {
    docs::DocComment comment;
    friend bool operator==(const DocComment&, const DocComment&) = default;
  };

  using Value = std::variant<Eof, Punct, Ident, String, InterpStringBegin, InterpStringPart,
                             InterpStringEnd, Resource, Int, Float, DocComment>;
  // Held in a union so that the destructor runs the variant's own (a call
  // through a table of every kind) only for a kind that owns memory: most
  // tokens are punctuation and numbers, and the parser drops every token it
  // reads.
  union {
    Value value;
  };

  template <class T>
  static constexpr bool is_alternative =
      std::is_same_v<T, Eof> || std::is_same_v<T, Punct> || std::is_same_v<T, Ident> ||
      std::is_same_v<T, String> || std::is_same_v<T, InterpStringBegin> ||
      std::is_same_v<T, InterpStringPart> || std::is_same_v<T, InterpStringEnd> ||
      std::is_same_v<T, Resource> || std::is_same_v<T, Int> || std::is_same_v<T, Float> ||
      std::is_same_v<T, DocComment>;

  /// An `Eof` token.
  Token() : value() {}
  /// A token of the alternative `v`.
  template <class T>
    requires is_alternative<std::remove_cvref_t<T>>
  Token(T&& v) : value(std::forward<T>(v)) {}
  /// A `Punct` token.
  Token(Punctuation p) : value(Punct{p}) {}
  /// The variant holding `T` made from `args`; compilers without
  /// parenthesised aggregate initialisation get it through a braced `T`.
  template <class T, class... Args>
  static Value make_value(Args&&... args) {
    if constexpr (std::is_constructible_v<T, Args&&...>) {
      return Value(std::in_place_type<T>, std::forward<Args>(args)...);
    } else {
      return Value(std::in_place_type<T>, T{std::forward<Args>(args)...});
    }
  }
  /// A token of alternative `T` built in place from `args`.
  template <class T, class... Args>
    requires is_alternative<T>
  explicit Token(std::in_place_type_t<T>, Args&&... args)
      : value(make_value<T>(std::forward<Args>(args)...)) {}
  Token(const Token& other) : value(other.value) {}
  Token& operator=(const Token& other) {
    value = other.value;
    return *this;
  }
  // Moves are inline: tokens move through every pipeline stage, and a call
  // per move costs more than the move itself. Inlined variant moves of texts
  // trip a false "maybe uninitialized" warning in GCC's optimised builds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  Token(Token&& other) noexcept : value(std::move(other.value)) {}
  Token& operator=(Token&& other) noexcept {
    value = std::move(other.value);
    return *this;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  ~Token() {
    // The kinds without memory of their own need nothing done: their
    // storage simply ends with the token; a name, the commonest kind that
    // has some, frees its text in place.
    switch (kind()) {
      case TokenKind::Eof:
      case TokenKind::Punct:
      case TokenKind::Int:
      case TokenKind::Float:
        return;
      case TokenKind::Ident:
        std::get_if<Ident>(&value)->~Ident();
        return;
      default:
        destroy_other();
    }
  }

  // The rarer kinds with memory of their own go through the variant's
  // destructor out of line, so the destructor above is small enough to be
  // inlined wherever a token is dropped.
  [[gnu::noinline]] void destroy_other() noexcept;

  /// An `Ident` token.
  static Token ident(std::string text, bool whitespace = false) {
    return Token(Ident{std::move(text), whitespace});
  }

  /// The kind, numbered like the alternatives.
  TokenKind kind() const { return static_cast<TokenKind>(value.index()); }
  /// True when the token holds alternative `T`.
  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  /// The payload of alternative `T`, or null.
  template <class T>
  T* get_if() { return std::get_if<T>(&value); }
  /// The payload of alternative `T`, or null.
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }

  /// True for the `Punct` token of kind `p`.
  bool is_punct(Punctuation p) const {
    const Punct* q = get_if<Punct>();
    return q != nullptr && q->value == p;
  }
  /// True for an `Ident` token with text `name`.
  bool is_ident(std::string_view name) const {
    const Ident* q = get_if<Ident>();
    return q != nullptr && q->text == name;
  }

  /// The DM source form used in parse errors and stringification.
  std::string display() const;
  /// Appends the DM source form to `out`.
  void display_to(std::string& out) const;
  /// `Ident("usr", false)`, `Punct(Comma)`, `Int(5)`, `Eof`.
  std::string debug_text() const;

  friend bool operator==(const Token& a, const Token& b) { return a.value == b.value; }
};

/// "Eof", "Punct", "Ident", ...
std::string_view debug_name(TokenKind kind);

/// The longest text a string holds without allocating.
inline constexpr std::size_t kInlineText = 15;

/// Converts to a short text by copying a fixed `kInlineText` bytes, which
/// compiles to a few moves, and cutting the copy to length; the storage must
/// hold that many bytes from the text's start (a file's buffer where the
/// lexer checked the room, or any string of at most `kInlineText` bytes,
/// whose storage always holds one more).
struct InlineText {
  std::string_view bytes;
  [[gnu::always_inline]] operator std::string() const {
    // Every caller has checked both, so the string's own checks (which would
    // throw) can go.
    if (bytes.data() == nullptr || bytes.size() > kInlineText) __builtin_unreachable();
    std::string text(bytes.data(), kInlineText);
    text.erase(bytes.size());  // sets the length; unlike resize, always inline
    return text;
  }
};

/// A token with the position of its first byte.
struct LocatedToken {
  Location location;
  Token token;

  /// An `Eof` token at no position.
  LocatedToken() = default;
  /// `tok` at `loc`.
  LocatedToken(Location loc, Token tok) : location(loc), token(std::move(tok)) {}
  /// A located token whose alternative `T` is built in place from `args`.
  template <class T, class... Args>
  LocatedToken(Location loc, std::in_place_type_t<T> kind, Args&&... args)
      : location(loc), token(kind, std::forward<Args>(args)...) {}

  friend bool operator==(const LocatedToken&, const LocatedToken&) = default;
};

/// The sequence of located tokens the parser reads through. `next` gives
/// none once the source is exhausted, and keeps giving none afterwards; a
/// consumer that needs an end marker makes `Token::Eof` itself.
class TokenSource {
 public:
  TokenSource() = default;
  TokenSource(const TokenSource&) = default;
  TokenSource(TokenSource&&) = default;
  TokenSource& operator=(const TokenSource&) = default;
  TokenSource& operator=(TokenSource&&) = default;
  virtual ~TokenSource() = default;

  /// The next located token, or none when the source is exhausted.
  virtual std::optional<LocatedToken> next() = 0;
  /// Puts the next located token into `out`, which must be empty on entry;
  /// leaves it empty when the source is exhausted. Chained sources use this
  /// to build each token once in the final slot instead of moving it per stage.
  virtual void next_into(std::optional<LocatedToken>& out) { out = next(); }
  /// For a reader that skips a bracketed group and looks at nothing but
  /// brackets: puts the next token it must look at into `out` (empty on
  /// entry). `innermost` is the closer the group waits for and `closers` the
  /// outer ones (innermost last). The source may take tokens itself, as the
  /// reader would: drop any token that is no `(`, `)`, `[`, `]`, `{`, `}`,
  /// doc comment or end marker, and match brackets (an opener pushes
  /// `innermost` onto `closers` and waits for its own closer, the awaited
  /// closer pops it, other closers are dropped), updating `innermost` and
  /// `closers`. The closer of the whole group (`innermost` with `closers`
  /// empty) is always handed out, never taken; it may stop anywhere else. True when it took tokens, with `last` set to the
  /// position of the last one taken. By default nothing is taken.
  virtual bool skip_group_into(std::optional<LocatedToken>& out, Location& last,
                               Punctuation& innermost, std::vector<Punctuation>& closers) {
    (void)last;
    (void)innermost;
    (void)closers;
    next_into(out);
    return false;
  }

  struct SizeHint {
    std::size_t lower = 0;
    std::optional<std::size_t> upper;  // none: unknown
  };
  /// Bounds of the number of tokens left; by default 0 and unknown.
  virtual SizeHint size_hint() const { return {}; }
  /// Drops `n` tokens and gives the next one.
  virtual std::optional<LocatedToken> nth(std::size_t n);
};

// ---------------------------------------------------------------------------
// Display helpers

/// Writes a text as a DM string literal: "text", {"text"} when it holds a
/// double quote or line feed, or @@text@ when it holds a double quote and "}".
struct Quote {
  std::string_view text;
  /// The literal.
  std::string display() const;
  /// Appends the literal to `out`.
  void display_to(std::string& out) const;
};

/// Writes a 32-bit float the way the DM platform prints numbers: six
/// significant digits, exponent form from 1e+006 and below 1e-004,
/// "1.#INF" and "1.#IND" for infinity and not-a-number.
struct FormatFloat {
  float value;
  /// The number text.
  std::string display() const;
  /// Appends the number text to `out`.
  void display_to(std::string& out) const;
};

/// Shorthand for `FormatFloat{value}.display()`.
std::string format_float(float value);

/// A text in double quotes with `"`, `\` and control characters escaped, as
/// debug forms show texts.
std::string debug_quote(std::string_view text);

// ---------------------------------------------------------------------------
// Files and decoding

/// True when `bytes` is valid UTF-8 (no overlong forms, no surrogates, no
/// code points above U+10FFFF).
bool is_utf8(std::string_view bytes);

/// The bytes as text: unchanged (not copied) when valid UTF-8, otherwise
/// each byte read as the Latin-1 character of the same number.
std::string from_utf8_or_latin1(std::string bytes);

/// The bytes of a whole file in one heap block. A file is read straight into
/// the block; a `std::string` would be zero-filled first. Moving the text
/// keeps the block where it is, so views into it stay valid.
class FileText {
 public:
  FileText() = default;
  /// A copy of `bytes`.
  explicit FileText(std::string_view bytes);
  /// Room for `capacity` bytes, none of them filled in yet.
  static FileText with_room(std::size_t capacity);

  std::string_view view() const { return {bytes_.get(), size_}; }
  std::size_t size() const { return size_; }
  /// The bytes the block has room for.
  std::size_t capacity() const { return capacity_; }
  /// The block, to be filled in up to `capacity()`.
  char* data() { return bytes_.get(); }
  /// Takes the first `size` bytes (at most `capacity()`) as the text.
  void set_size(std::size_t size) { size_ = size; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// The result of reading a file whole: its bytes or the diagnostic.
using FileBytes = std::variant<FileText, DMError>;

/// Reads the whole file at `path`; failures are located in file `file`.
FileBytes buffer_file(FileId file, const std::filesystem::path& path);

/// As `buffer_file`, for a file already open for reading as `fd`, which it
/// closes.
FileBytes read_whole(FileId file, int fd);

/// The diagnostic `buffer_file` gives for a file it cannot open (`err` is the
/// `errno` of the failed open).
DMError open_error(FileId file, int err);

// ---------------------------------------------------------------------------
// Lexer

/// Longest column a line may reach; one more byte is the column limit.
inline constexpr std::uint16_t kMaxColumn = 65535;
/// Highest line number a file may reach.
inline constexpr std::uint32_t kMaxLine = 4294967295u;

/// Reads bytes one at a time and tracks the position of the last byte read.
/// The column is kept as the distance from the line's first byte, so reading
/// a byte costs one bounds check that covers both the end of input and the
/// column limit.
class LocationTracker {
 public:
  LocationTracker(FileId file, std::string_view bytes)
      : bytes_(bytes), end_(bytes.size()), file_(file) {}

  /// Marks the end of input; `next` returns -1 from then on.
  static constexpr int kEnd = -1;

  /// The next byte (0..255), or `kEnd` at the end of input or at a limit.
  [[gnu::always_inline]] int next() {
    if (at_line_end_ || position_ >= stop_) [[unlikely]] return next_slow();
    const auto byte = static_cast<unsigned char>(bytes_[position_++]);
    at_line_end_ = byte == '\n';
    return byte;
  }

  /// Consumes the run of bytes from the read position for which `pred` holds,
  /// stopping before a line end, the column limit or the end of input; `pred`
  /// must reject the line feed. The run, as a view of the buffer.
  template <class Pred>
  std::string_view take_while(Pred pred) {
    if (at_line_end_) return {};
    const std::size_t start = position_;
    const std::size_t p = scan(start, pred);
    position_ = p;
    return std::string_view(bytes_.data() + start, p - start);
  }
  /// The run from the read position for which `pred` holds, without
  /// consuming it, when the byte that ends it lies before the line end, the
  /// column limit and the end of input; none otherwise. That byte can be
  /// read just past the end of the view.
  template <class Pred>
  std::optional<std::string_view> peek_run(Pred pred) const {
    if (at_line_end_) return std::nullopt;
    const std::size_t p = scan(position_, pred);
    if (p >= stop_) return std::nullopt;
    return std::string_view(bytes_.data() + position_, p - position_);
  }
  /// Consumes `n` bytes known to lie within the current line, none of them a
  /// line feed (what `peek_run` saw, and the byte that ended it).
  void skip(std::size_t n) { position_ += n; }
  /// The `n` bytes that end at the read position (at most as many as read).
  std::string_view last_read(std::size_t n) const {
    return std::string_view(bytes_.data() + position_ - n, n);
  }

  /// The position of the last byte read.
  Location location() const {
    return Location(file_, line_, static_cast<std::uint16_t>(position_ - line_start_));
  }
  /// True after a line feed: the next read starts a new line.
  bool at_line_end() const { return at_line_end_; }
  /// Bytes not read yet, plus the last `unread` bytes read.
  std::string_view rest(std::size_t unread = 0) const {
    return bytes_.substr(position_ - unread);
  }

  enum class Limit : std::uint8_t { None, Column, Line };
  /// Which limit, if any, ended the input early.
  Limit limit() const { return limit_; }

 private:
  // A new line starts, or the input or the line's room has run out.
  [[gnu::noinline]] int next_slow() {
    if (at_line_end_) {
      if (line_ == kMaxLine) return hit_limit(Limit::Line);
      start_line();
    }
    if (position_ >= stop_) {
      if (position_ < end_) return hit_limit(Limit::Column);
      return kEnd;
    }
    const auto byte = static_cast<unsigned char>(bytes_[position_++]);
    at_line_end_ = byte == '\n';
    return byte;
  }

  // After a line feed, below the line limit: the next line starts at the
  // read position.
  void start_line() {
    at_line_end_ = false;
    ++line_;
    line_start_ = position_;
    stop_ = std::min(end_, line_start_ + kMaxColumn);
  }

  // The first index from `p` on, short of `stop_`, whose byte fails `pred`,
  // or `stop_`. `kStep` bytes a step while they all lie before `stop_`.
  template <std::size_t kStep = 4, class Pred>
  [[gnu::always_inline]] std::size_t scan(std::size_t p, Pred pred) const {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes_.data());
    for (; p + kStep <= stop_; p += kStep) {
#pragma GCC unroll 16
      for (std::size_t i = 0; i < kStep; ++i) {
        if (!pred(b[p + i])) return p + i;
      }
    }
    while (p < stop_ && pred(b[p])) ++p;
    return p;
  }

  // The lexer's hot paths read the buffer and move the position directly.
  friend class Lexer;

  int hit_limit(Limit which) {
    limit_ = which;
    end_ = stop_ = position_;  // the rest of the text counts as not there
    return kEnd;
  }

  std::string_view bytes_;
  std::size_t position_ = 0;
  std::size_t line_start_ = 0;  // index of the current line's first byte
  std::size_t stop_ = 0;        // reads stop here: end of input or column limit
  std::size_t end_;
  std::uint32_t line_ = 0;
  FileId file_;
  bool at_line_end_ = true;
  Limit limit_ = Limit::None;
};

/// The closer of a bracket opener (`(`, `[` or `{`); none for any other mark.
inline std::optional<Punctuation> closer_of(Punctuation p) {
  switch (p) {
    case Punctuation::LParen:
      return Punctuation::RParen;
    case Punctuation::LBracket:
      return Punctuation::RBracket;
    case Punctuation::LBrace:
      return Punctuation::RBrace;
    default:
      return std::nullopt;
  }
}

/// The parentheses of a bracketed group that a reader skips, as
/// `Lexer::skim` takes them into the reader's match: the closer the group
/// waits for, the outer ones (innermost last) and the count of parentheses
/// open that the indentation processor keeps.
struct ParenMatch {
  Punctuation& awaited;
  std::vector<Punctuation>& closers;
  std::size_t& depth;

  /// Takes a `(`.
  void open() {
    closers.push_back(awaited);
    awaited = Punctuation::RParen;
    ++depth;
  }
  /// Takes a `)`; false, taking nothing, when it is the group's closer.
  bool close() {
    if (awaited == Punctuation::RParen) {
      if (closers.empty()) return false;
      awaited = closers.back();
      closers.pop_back();
    }
    if (depth > 0) --depth;
    return true;
  }
};

/// Turns one DM source text into located tokens: a `Newline` for every line
/// end (and one closing `Newline` at the end of input), a `Space` or `Tab`
/// for each blank at the start of a line; other blanks are skipped.
class Lexer final : public TokenSource {
 public:
  /// A lexer over borrowed bytes, which must outlive it.
  Lexer(Context& context, FileId file, std::string_view bytes);
  /// A lexer that owns its bytes.
  static Lexer owning(Context& context, FileId file, FileText bytes);
  /// A lexer that owns a copy of `bytes`.
  static Lexer owning(Context& context, FileId file, std::string_view bytes);

  /// The next located token, or none after the closing `Newline`.
  std::optional<LocatedToken> next() override;
  /// As `next`, built in place in `out` (empty on entry).
  void next_into(std::optional<LocatedToken>& out) override;

  /// The position of the last byte read.
  Location location() const { return tracker_.location(); }
  /// Right after a line end, starts the next line and consumes the blanks
  /// that begin it, leaving the lexer as reading that many `Space` and `Tab`
  /// tokens would; their number. Does nothing (0) anywhere else.
  [[gnu::always_inline]] std::size_t take_line_start_blanks() {
    LocationTracker& t = tracker_;
    if (has_put_back_ || !t.at_line_end_ || t.line_ == kMaxLine) return 0;
    at_line_start_ = true;
    directive_state_ = 0;
    t.start_line();
    const std::size_t start = t.position_;
    t.position_ = t.scan(start, [](unsigned char c) { return c == ' ' || c == '\t'; });
    return t.position_ - start;
  }
  /// For a reader that drops every token but brackets, inside a line: passes
  /// over the tokens that need nothing but their extent (names that
  /// `stops` turns down, other than `__FILE__` and `__LINE__`; short plain
  /// decimals; plain punctuation; plain strings; comments that end with the
  /// line) without making them, and stops before the first token that needs
  /// more or that such a reader looks at, or at the line end. Parentheses
  /// are passed over too and taken into `parens`, but for the group's
  /// closer; that closer, a `}` or a line end it stops at is made in `out`
  /// (empty on entry) as `next_into` would make it. The lexer is left as
  /// reading those tokens would leave it. True when it passed over some
  /// token; `last` is then the position of the last one.
  bool skim(const NameFilter& stops, ParenMatch parens, std::optional<LocatedToken>& out,
            Location& last);
  /// Right after `take_line_start_blanks`, for a reader that drops the
  /// line's first token: when that token is a name `skim` passes over,
  /// passes over it as `skim` would, with `at` set to its position and
  /// `name` to its text (a view of the buffer, valid while the lexer is).
  /// False, with nothing changed, otherwise.
  bool take_line_start_name(const NameFilter& stops, Location& at, std::string_view& name);
  /// Makes in `out` (empty on entry) the token `next_into` would have made
  /// for the name `take_line_start_name` took at `at`.
  static void make_taken_name(std::optional<LocatedToken>& out, Location at, std::string_view name);
  /// The bytes not consumed yet; a byte read ahead and put back counts as
  /// not consumed. Empty once the whole text has been consumed.
  std::string_view remaining() const;

 private:
  struct InterpEntry {
    std::array<char, 2> terminator;
    std::uint8_t terminator_len;
    std::uint32_t depth;
  };
  enum class StringKind : std::uint8_t { Plain, Continued };
  enum class SkipMode : std::uint8_t { KeepNewlines, Swallow };
  // The token being made goes into the caller's result slot, built in place
  // at `token_location_`.
  using Slot = std::optional<LocatedToken>;

  int next_byte();
  std::size_t skimmed_name_end(const NameFilter& stops, std::size_t pos) const;
  [[gnu::noinline]] void clear_slot_and_next(Slot& out);
  [[gnu::noinline]] void next_line(Slot& out);
  bool read_short_punct(int first, std::size_t pos, Location loc, Slot& out);
  [[gnu::noinline]] void next_punct(int first, Slot& out);
  [[gnu::noinline]] void next_name(Slot& out);
  [[gnu::noinline]] void next_number(int first, Slot& out);
  [[gnu::noinline]] void emit_name(Slot& out, Location loc, std::string_view name, bool whitespace);
  [[gnu::noinline]] void next_from(int first, Slot& out);
  void next_after(int first, Slot& out);
  void put_back(int byte);
  int look_past_run();
  int look_at(std::size_t pos);
  int skip_ws(SkipMode mode);
  int skip_ws_from(SkipMode mode, int first);
  int skip_blanks(int first);
  void check_limit();
  void clear_line_start(std::string_view run);
  template <class T, class... Args>
  void emit(Slot& out, Args&&... args) {
    out.emplace(token_location_, std::in_place_type<T>, std::forward<Args>(args)...);
  }
  // Converts to the text of a token alternative, so that the alternative's
  // string is built in its place from the buffer rather than moved there.
  struct TextOf {
    std::string_view bytes;
    operator std::string() const { return std::string(bytes.data(), bytes.size()); }
  };
  // A token of a text alternative, its text copied straight from the buffer.
  template <class T, class... Rest>
  void emit_text(Slot& out, std::string_view text, Rest... rest);
  void next_token(int first, Slot& out);
  Punctuation match_punct(int first);
  void read_punct(int first, Slot& out);
  void read_decimal(int first, Slot& out);
  void read_number(int first, std::string_view digits, int after, Slot& out);
  [[gnu::noinline]] void read_ident(Slot& out);
  void read_string(std::array<char, 2> terminator, std::uint8_t len, StringKind kind, Slot& out);
  void read_raw_string(Slot& out);
  void read_raw_string_inner(std::string_view terminator, Location start, Slot& out);
  void read_resource(Location start, Slot& out);
  bool read_line_comment(Slot& out);
  bool read_block_comment(Slot& out);

  Context* context_;
  FileText owned_;  // heap-held so views survive moves
  LocationTracker tracker_;
  std::vector<InterpEntry> interp_stack_;
  int put_back_ = LocationTracker::kEnd;
  bool has_put_back_ = false;
  bool final_newline_ = false;
  bool at_line_start_ = true;
  bool adjacent_ = true;
  bool limit_reported_ = false;
  std::uint8_t directive_state_ = 0;
  std::string scratch_;  // reused buffer for numbers
  Location token_location_;
};

}  // namespace tarnwick::lexer

template <>
struct fmt::formatter<tarnwick::lexer::Token> : fmt::formatter<std::string_view> {
  auto format(const tarnwick::lexer::Token& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.display(), ctx);
  }
};
template <>
struct fmt::formatter<tarnwick::lexer::Punctuation> : fmt::formatter<std::string_view> {
  auto format(tarnwick::lexer::Punctuation p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tarnwick::lexer::text(p), ctx);
  }
};
template <>
struct fmt::formatter<tarnwick::lexer::Quote> : fmt::formatter<std::string_view> {
  auto format(const tarnwick::lexer::Quote& q, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(q.display(), ctx);
  }
};
template <>
struct fmt::formatter<tarnwick::lexer::FormatFloat> : fmt::formatter<std::string_view> {
  auto format(const tarnwick::lexer::FormatFloat& f, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(f.display(), ctx);
  }
};
