// The DM preprocessor: includes, conditional regions, directives and macro
// expansion over a stack of inputs (file lexers and expansion queues). Tokens
// are moved through queues and never re-lexed; the macro table is looked up by
// string_view so that an identifier costs one hash probe and no allocation.
// A token read from a file that passes unchanged takes an inline path
// (`next_into_inline`) that the indentation processor runs in its own loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "interval-tree/tree.h"
#include "tarnwick/docs.h"
#include "tarnwick/error.h"
#include "tarnwick/file_source.h"
#include "tarnwick/lexer.h"
#include "tarnwick/name_filter.h"

namespace tarnwick::preprocessor {

using error::Context;
using error::DMError;
using error::FileId;
using error::Location;
using lexer::LocatedToken;
using lexer::Token;

// ---------------------------------------------------------------------------
// Macro table

/// One macro definition.
struct Define {
  struct ObjectLike {
    std::vector<Token> subst;
    docs::DocCollection docs;
  };
  struct FunctionLike {
    std::vector<std::string> params;  // at least one
    bool variadic = false;            // the last parameter takes the remaining arguments
    std::vector<Token> subst;
    docs::DocCollection docs;
  };

  std::variant<ObjectLike, FunctionLike> value;

  Define(ObjectLike v) : value(std::move(v)) {}
  Define(FunctionLike v) : value(std::move(v)) {}

  bool is_function_like() const { return value.index() == 1; }
  /// The replacement tokens.
  const std::vector<Token>& subst() const;
  /// The doc comments gathered with the definition.
  const docs::DocCollection& docs() const;
};

/// A definition with the location of its name in the `#define` line.
struct DefineEntry {
  Location location;
  Define define;
};

/// The macro table: per name a stack of definitions, the live one on top.
/// `#undef` pops, so an earlier definition is uncovered again.
class DefineMap {
 public:
  /// Pushes a definition; the location of the one that was live before.
  std::optional<Location> insert(std::string name, Location location, Define define);
  /// The live definition of `name`, or null. The filter test is inline, so
  /// that a name of no macro costs no call.
  const DefineEntry* get(std::string_view name) const {
    return filter_.maybe_contains(name) ? find_live(name) : nullptr;
  }
  /// The filter that turns down most names without a definition.
  const NameFilter& filter() const { return filter_; }
  /// True when `name` has a live definition.
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  /// Removes and returns the live definition of `name`.
  std::optional<DefineEntry> pop(std::string_view name);
  /// Every definition of `name`, oldest first (empty when none).
  std::vector<DefineEntry> const& stack(std::string_view name) const;
  /// The number of names that have or had a definition.
  std::size_t size() const { return records_.size(); }
  /// Names in no fixed order.
  std::vector<std::string_view> names() const;

 private:
  // One name with its definitions. Records sit in one vector in the order
  // their names first appeared, so the macros of the file being read lie
  // together, and the table below holds only their numbers: a lookup reads
  // one slot and one record, where a node-based map chased a bucket, the
  // node before, the node and, to find a bucket's end, hashed the names it
  // passed.
  struct Record {
    std::string name;
    std::uint64_t hash;  // `hash_name(name)`, kept for regrowing the table
    std::vector<DefineEntry> stack;
  };
  // A slot of the open-addressed table over `records_`: the high half of
  // the name's hash, so probes past other names read no record, and one
  // more than the record's index (0: empty). A record index never reaches
  // 2^32: every name costs far more memory than four billion would allow.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t record = 0;
  };
  // Eight bytes per step, with overlapping loads at the end, and no loop at
  // all for names up to eight bytes: every identifier read is hashed once.
  [[gnu::always_inline]] static std::uint64_t hash_name(std::string_view s) noexcept {
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t h = 0x243F6A8885A308D3ull ^ n;
    if (n > 8) {
      for (; n > 8; p += 8, n -= 8) h = mix(h ^ load64(p));
      h = mix(h ^ load64(p + n - 8));
    } else if (n >= 4) {
      h = mix(h ^ (load32(p) | (std::uint64_t{load32(p + n - 4)} << 32)));
    } else if (n > 0) {
      const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
      h = mix(h ^ (byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16));
    }
    return mix(h);
  }
  static std::uint64_t mix(std::uint64_t x) noexcept {
    x *= 0x9E3779B97F4A7C15ull;
    return x ^ (x >> 31);
  }
  static std::uint64_t load64(const char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static std::uint32_t load32(const char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  // Most identifiers name no macro: the filter answers most of those lookups
  // without touching the table. It grows with the table to keep at least
  // this many bits per name, so that large code bases with thousands of
  // macros still miss fast; names left without a definition stay set.
  static constexpr std::size_t kFilterBitsPerName = 16;
  // The table's first size; it doubles whenever it would be more than half
  // full.
  static constexpr std::size_t kFirstSlots = 64;
  void grow_filter();
  void grow_table();
  // Files record number `record` (one more than its index) under `hash`;
  // the table has room.
  void place(std::uint64_t hash, std::uint32_t record);
  // The record of `name`, whose hash is `hash`, or null.
  const Record* find(std::string_view name, std::uint64_t hash) const;
  Record* find(std::string_view name, std::uint64_t hash) {
    return const_cast<Record*>(std::as_const(*this).find(name, hash));
  }
  const DefineEntry* find_live(std::string_view name) const;
  NameFilter filter_;
  std::vector<Record> records_;
  std::vector<Slot> slots_;  // a power of two of them once a name is in
};

// ---------------------------------------------------------------------------
// Preprocessor

/// Expansion depth: a macro is not expanded while the include stack already
/// holds more entries than this (files and expansions together).
inline constexpr std::size_t kMaxExpansionDepth = 32;
/// Tokens that the expansions of one macro use outside any expansion may push
/// in total. Recursion through several self-references (`#define X X X`)
/// grows exponentially below the depth limit; this bounds time and memory.
inline constexpr std::size_t kMaxExpansionTokens = std::size_t{1} << 18;

/// One input of the include stack.
struct Include {
  struct File {
    FileId file;
    std::string path;  // as opened
    lexer::Lexer lexer;
  };
  struct Expansion {
    Location location;  // of the macro use; every token carries it
    std::string name;
    std::vector<Token> tokens;
    std::size_t next = 0;  // index of the next token to deliver
  };
  std::variant<File, Expansion> value;
};

/// The inputs being read, innermost last. Finished entries are removed only
/// when the next token is asked for, so a macro named by the last token of an
/// expansion still counts that expansion towards the depth limit.
class IncludeStack {
 public:
  IncludeStack() = default;
  IncludeStack(const IncludeStack&) = delete;  // `top_lexer_` points into `stack_`
  IncludeStack& operator=(const IncludeStack&) = delete;
  IncludeStack(IncludeStack&&) = default;  // the moved buffer keeps its elements
  IncludeStack& operator=(IncludeStack&&) = default;

  /// The next token of the innermost input that has one.
  std::optional<LocatedToken> next();
  /// The next token of the top entry, after removing finished expansions;
  /// none either at the end of input or when the top file has ended, which
  /// the caller then removes with `pop` and asks again. Hands the lexer's
  /// token on without moving it.
  std::optional<LocatedToken> next_of_top();
  /// As `next_of_top`, built in place in `out` (empty on entry).
  void next_of_top_into(std::optional<LocatedToken>& out);
  /// The lexer of the top entry when that is a file, else null: most tokens
  /// come straight from it.
  lexer::Lexer* top_lexer() const { return top_lexer_; }
  /// Removes the top entry.
  void pop() {
    stack_.pop_back();
    refresh_top();
  }
  /// Position of the input: the macro use for an expansion on top, else the
  /// last byte the top file's lexer read; no-file location when empty.
  Location location() const;
  /// The innermost file entry, or null.
  const Include::File* current_file() const;
  /// Entries on the stack, finished ones not yet removed included.
  std::size_t size() const { return stack_.size(); }
  /// True when no input is left.
  bool empty() const { return stack_.empty(); }
  /// True when the entry on top is a macro expansion.
  bool top_is_expansion() const {
    return !stack_.empty() && stack_.back().value.index() == 1;
  }
  /// Makes `include` the innermost input.
  void push(Include include) {
    stack_.push_back(std::move(include));
    refresh_top();
  }
  /// Drops the expansions on top of the stack, down to the nearest file.
  void drop_expansions();

 private:
  void refresh_top() {
    Include::File* file = stack_.empty() ? nullptr : std::get_if<Include::File>(&stack_.back().value);
    top_lexer_ = file != nullptr ? &file->lexer : nullptr;
  }

  std::vector<Include> stack_;
  lexer::Lexer* top_lexer_ = nullptr;  // kept by every change of `stack_`
};

/// Closed conditional branches: the stretch of source of each and whether it
/// was active.
using IfdefHistory = interval_tree::tree::IntervalTree<Location, bool>;
/// Definitions removed by `#undef`, filed from the definition to the removal.
using DefineHistory = interval_tree::tree::IntervalTree<Location, std::pair<std::string, Define>>;

/// Tokens waiting to be handed out, oldest first: a vector read from a moving
/// head, emptied once read to the end, so a queue that fills and drains over
/// and over keeps one buffer instead of allocating blocks as a deque does.
class TokenQueue {
 public:
  // The vector is cleared when its last token is taken, so it holds tokens
  // exactly while some are waiting.
  bool empty() const { return tokens_.empty(); }
  std::size_t size() const { return tokens_.size() - head_; }
  /// The `i`-th waiting token.
  Token& operator[](std::size_t i) { return tokens_[head_ + i]; }
  const Token& operator[](std::size_t i) const { return tokens_[head_ + i]; }
  Token* begin() { return tokens_.data() + head_; }
  Token* end() { return tokens_.data() + tokens_.size(); }
  void push_back(Token t) { tokens_.push_back(std::move(t)); }
  template <class... Args>
  void emplace_back(Args&&... args) {
    tokens_.emplace_back(std::forward<Args>(args)...);
  }
  /// Appends copies of `tokens`.
  void append(const std::vector<Token>& tokens) {
    tokens_.insert(tokens_.end(), tokens.begin(), tokens.end());
  }
  /// The oldest token.
  Token& front() { return tokens_[head_]; }
  /// Drops the oldest token.
  void pop_front() {
    if (++head_ == tokens_.size()) clear();
  }
  void clear() {
    tokens_.clear();
    head_ = 0;
  }

 private:
  std::vector<Token> tokens_;
  std::size_t head_ = 0;
};

/// A directive by its name (preprocessor.cpp).
enum class Directive : std::uint8_t;

/// One open `#if`/`#ifdef`/`#ifndef` region.
struct Conditional {
  Location location;
  bool active = false;
  bool branch_taken = false;
};

/// A blank or a line end.
inline bool is_layout(lexer::Punctuation p) {
  return p == lexer::Punctuation::Tab || p == lexer::Punctuation::Newline ||
         p == lexer::Punctuation::Space;
}

/// A bracket or brace: what a reader of bracketed groups looks for.
inline bool is_bracket(const lexer::Token& token) {
  const auto* punct = token.get_if<lexer::Token::Punct>();
  if (punct == nullptr) return false;
  switch (punct->value) {
    case lexer::Punctuation::LParen:
    case lexer::Punctuation::RParen:
    case lexer::Punctuation::LBracket:
    case lexer::Punctuation::RBracket:
    case lexer::Punctuation::LBrace:
    case lexer::Punctuation::RBrace:
      return true;
    default:
      return false;
  }
}

/// Reads an environment and every DM file it includes as one stream of
/// located tokens, whitespace and newlines included, with directives executed
/// and macros expanded.
class Preprocessor final : public lexer::TokenSource {
 public:
  using Created = std::variant<std::unique_ptr<Preprocessor>, DMError>;

  /// The preprocessor of the environment file at `path`, with the predefined
  /// macros, reading the disk; or the diagnostic of reading the file.
  static Created for_environment(Context& context, std::string path);
  /// As above with the macro table `defines`.
  static Created for_environment(Context& context, std::string path, DefineMap defines);
  /// As above, reading files from `files`.
  static Created for_environment(Context& context, std::string path, DefineMap defines,
                                 std::shared_ptr<const FileSource> files);

  /// The next token; none at the end of input, which is final.
  std::optional<LocatedToken> next() override;
  /// As `next`, built in place in `out` (empty on entry).
  void next_into(std::optional<LocatedToken>& out) override;
  /// As `next_into`, with the common case inlined into the caller: nothing
  /// queued, the region active and a token read from the top file that passes
  /// unchanged. Anything else goes on out of line with the token read.
  [[gnu::always_inline]] void next_into_inline(std::optional<LocatedToken>& out) {
    lexer::Lexer* lexer = quiet_lexer_;
    if (lexer == nullptr) [[unlikely]] {
      next_into(out);
      return;
    }
    lexer->next_into(out);
    if (out) [[likely]] {
      last_location_ = out->location;
      if (is_blank_or_line_end(out->token)) return;
      // A pending doc comment waits for the next printable token, which goes
      // the long way.
      if (docs_pending_.empty() && hand_on_quiet(*out)) return;
    }
    continue_after(out);
  }

  /// As `next_into_inline`, for a reader that looks at brackets only and is
  /// inside a line: tokens read from the top file that pass unchanged and
  /// that such a reader would drop (all but line ends, blanks, brackets and
  /// braces) are dropped in this loop, with the same bookkeeping as handing
  /// them on, and so are parentheses the lexer's `skim` takes into `parens`.
  /// True when some were; `last` is then the position of the last.
  [[gnu::always_inline]] bool next_dropping_into(std::optional<LocatedToken>& out, Location& last,
                                                 lexer::ParenMatch parens) {
    lexer::Lexer* lexer = quiet_lexer_;
    if (lexer == nullptr || !docs_pending_.empty()) [[unlikely]] {
      // Doc comments wait for the next token, which goes the long way.
      next_into_inline(out);
      return false;
    }
    // Nothing below adds a pending doc comment: that takes `continue_after`.
    bool dropped = false;
    for (;;) {
      // Tokens that need nothing but their extent are passed over without
      // being made; names inside a string's embedded expression are noted,
      // so they are made.
      if (interp_depth_ == 0 && lexer->skim(defines_.filter(), parens, out, last)) {
        dropped = true;
        last_location_ = last;
        note_printable(last);
      }
      if (!out) lexer->next_into(out);
      if (!out) [[unlikely]] break;
      last_location_ = out->location;
      if (is_blank_or_line_end(out->token)) return dropped;
      if (!hand_on_quiet(*out)) break;
      if (is_bracket(out->token)) return dropped;
      last = out->location;
      out.reset();
      dropped = true;
    }
    continue_after(out);
    return dropped;
  }

  /// After a line end handed on, the blanks that begin the next line when
  /// they come straight from the top file: taken as `next_into_inline` would
  /// hand them on, but without making their tokens. Their number; `last` is
  /// set to the position of the last one.
  [[gnu::always_inline]] std::size_t take_line_start_blanks(Location& last) {
    lexer::Lexer* lexer = quiet_lexer_;
    if (lexer == nullptr) return 0;
    const std::size_t count = lexer->take_line_start_blanks();
    if (count != 0) last = last_location_ = lexer->location();
    return count;
  }

  /// At a line's start, after `take_line_start_blanks`, for a reader that
  /// drops the line's first token: when that token comes straight from the
  /// top file and is a name that passes unchanged and that the lexer's
  /// `skim` passes over, takes it without making it, with the bookkeeping
  /// of handing it on; `at` is its position and `name` its text
  /// (`Lexer::make_taken_name` makes the token). False otherwise.
  [[gnu::always_inline]] bool take_line_start_name(Location& at, std::string_view& name) {
    lexer::Lexer* lexer = quiet_lexer_;
    if (lexer == nullptr || !docs_pending_.empty() || interp_depth_ != 0) return false;
    if (!lexer->take_line_start_name(defines_.filter(), at, name)) return false;
    last_location_ = at;
    note_printable(at);
    return true;
  }

  /// The macro table.
  const DefineMap& defines() const { return defines_; }
  /// Included files noted by extension, in order of inclusion.
  const std::vector<std::string>& dmm_files() const { return dmm_files_; }
  const std::vector<std::string>& dmf_files() const { return dmf_files_; }
  const std::vector<std::string>& dms_files() const { return dms_files_; }
  /// Every closed conditional branch.
  const IfdefHistory& ifdef_history() const;
  /// Every definition removed by `#undef`.
  const DefineHistory& define_history() const { return define_history_; }

  Preprocessor(Context& context, std::string environment_path, FileId environment_file,
               lexer::FileText bytes, DefineMap defines, std::shared_ptr<const FileSource> files);
  Preprocessor(const Preprocessor&) = delete;
  Preprocessor& operator=(const Preprocessor&) = delete;

 private:
  struct Pending {
    Location location;
    docs::DocComment comment;
  };

  /// A line end or a blank: handed on as it is, with no bookkeeping.
  static bool is_blank_or_line_end(const Token& token) {
    const auto* punct = token.get_if<Token::Punct>();
    return punct != nullptr && is_layout(punct->value);
  }

  /// For a printable token just read from the top file while nothing is
  /// queued, no doc comment waits and the region is active: when it passes
  /// unchanged (no directive, no macro, no special name), does the
  /// bookkeeping of handing it on and gives true; otherwise does nothing and
  /// gives false, and the token goes through `continue_after`.
  [[gnu::always_inline]] bool hand_on_quiet(const LocatedToken& located) {
    const Token& token = located.token;
    switch (token.kind()) {
      case lexer::TokenKind::Punct:
        if (token.get_if<Token::Punct>()->value == lexer::Punctuation::Hash) return false;
        note_printable(located.location);
        return true;
      case lexer::TokenKind::Ident: {
        const std::string_view name = token.get_if<Token::Ident>()->text;
        if (is_special_name(name) || defines_.get(name) != nullptr) return false;
        note_printable(located.location);
        // The name is read again rather than kept across the lookup's call.
        if (interp_depth_ != 0) note_interp_ident(token.get_if<Token::Ident>()->text);
        return true;
      }
      case lexer::TokenKind::InterpStringBegin:
      case lexer::TokenKind::InterpStringPart:
      case lexer::TokenKind::InterpStringEnd:
        // Only the string depth changes.
        note_printable(located.location);
        if (token.kind() == lexer::TokenKind::InterpStringBegin) {
          ++interp_depth_;
        } else if (token.kind() == lexer::TokenKind::InterpStringEnd && interp_depth_ > 0) {
          --interp_depth_;
        }
        return true;
      case lexer::TokenKind::String:
      case lexer::TokenKind::Resource:
      case lexer::TokenKind::Int:
      case lexer::TokenKind::Float:
        note_printable(located.location);
        return true;
      default:
        return false;
    }
  }

  // Out of line from `next_into`: a queued token into `got`; the end of the
  // top input (true when the whole input has ended); a token that does not
  // pass unchanged, expanded as `entry` when that is set.
  [[gnu::noinline]] void take_queued(std::optional<LocatedToken>& got);
  [[gnu::noinline]] bool input_ended();
  [[gnu::noinline]] void process(std::optional<LocatedToken>& got, const DefineEntry* entry);
  // The step of `next_into` for the token just read into `got` (none: the top
  // input has ended): true when `got` is the result (or the whole input has
  // ended), false when the token was taken and the next one is to be read.
  bool take_read(std::optional<LocatedToken>& got);
  // `next_into` from the token the inline path has read into `got`.
  [[gnu::noinline]] void continue_after(std::optional<LocatedToken>& got);
  // The loop of `next_into`.
  void step(std::optional<LocatedToken>& got);
  // Sets `quiet_lexer_`; every path that can change what it depends on ends
  // here (`next_into`, `continue_after`, construction).
  void refresh_quiet() {
    quiet_lexer_ =
        output_.empty() && docs_ready_.empty() && !disabled() ? include_stack_.top_lexer() : nullptr;
  }
  // Called for every printable token handed on: names noted inside strings
  // only count up to the end of their line. While none is noted (nearly
  // always) the position is stored whole; the comparison of its parts, when
  // inlined, made the store put the position together again from them.
  void note_printable(Location at) {
    if (!interp_idents_.empty()) [[unlikely]] {
      note_printable_noted(at);
      return;
    }
    last_printable_location_ = at;
  }
  // `note_printable` while names are noted: out of line, as the map's
  // clearing loop, inlined on every path that hands a token on, took
  // registers those paths need.
  [[gnu::noinline, gnu::cold]] void note_printable_noted(Location at) {
    if (at.file != last_printable_location_.file || at.line > last_printable_location_.line) {
      interp_idents_.clear();
    }
    last_printable_location_ = at;
  }
  // A name read inside a string's embedded expression, at `last_location_`,
  // for the warning when it is defined or undefined right after.
  [[gnu::noinline]] void note_interp_ident(std::string_view name);
  // `__FILE__` and `__LINE__`, which the token step replaces itself.
  static bool is_special_name(std::string_view name) {
    return name.size() == 8 && name[0] == '_' && (name == "__FILE__" || name == "__LINE__");
  }
  std::optional<DMError> real_next(LocatedToken&& token, bool inside_condition);
  std::variant<bool, DMError> evaluate_inner();
  std::variant<bool, DMError> evaluate_condition(std::vector<Token> tokens, Location start);
  void check_danger_ident(std::string_view name, std::string_view kind);

  std::optional<DMError> directive(bool disabled);
  std::optional<DMError> conditional_directive(Directive kind, std::string_view name);
  std::optional<DMError> include_directive();
  std::optional<DMError> define_directive();
  std::optional<DMError> undef_directive();
  std::optional<DMError> message_directive(std::string_view name);
  std::optional<DMError> expand(Token::Ident ident, const DefineEntry& entry);
  void push_expansion(std::string name, std::vector<Token> tokens);
  bool charge_budget(std::string_view name, std::size_t tokens);
  void include_file(std::string path, FileReadResult read);
  const std::string& directory_of(const Include::File& file);
  void pass_newline();
  void push_conditional(Location location, bool active, bool taken);
  std::optional<Conditional> pop_conditional();
  void release_docs();
  bool passes_unchanged(const Token& token) const;
  bool disabled() const { return inactive_ > 0; }
  bool is_environment(const Include::File* file) const;
  Location input_location() const { return include_stack_.location(); }
  DMError unexpected(const std::optional<LocatedToken>& token, std::string_view expected) const;

  Context& context_;
  std::shared_ptr<const FileSource> files_;
  std::string environment_path_;
  FileId environment_file_;
  std::string environment_dir_;  // the directory of `environment_path_`
  // The path of the file that last included another and its directory
  // (`directory_of`): includes come in runs from one file.
  std::string included_from_;
  std::string included_from_dir_;
  IncludeStack include_stack_;
  // The top file's lexer while nothing is queued and the region is active,
  // else null: the inline path's one test. Tokens that path hands on change
  // none of this.
  lexer::Lexer* quiet_lexer_ = nullptr;
  std::unordered_map<FileId, Location> include_sites_;
  TokenQueue output_;
  std::vector<Conditional> conditionals_;
  std::size_t inactive_ = 0;  // entries of `conditionals_` with `active` false
  DefineMap defines_;
  std::vector<std::string> dmm_files_, dmf_files_, dms_files_;
  std::unordered_map<std::string, Location> interp_idents_;
  std::deque<Pending> docs_pending_;
  std::deque<Pending> docs_ready_;
  Location last_location_ = Location::unknown();
  Location last_printable_location_ = Location::unknown();
  // Closed branches are listed as they close and filed into the tree, in the
  // same order, only when it is asked for: the load never asks, and a list
  // entry is a fraction of a tree node.
  mutable std::vector<std::pair<interval_tree::Interval<Location>, bool>> ifdef_closed_;
  mutable IfdefHistory ifdef_history_;
  DefineHistory define_history_;
  std::uint32_t interp_depth_ = 0;
  std::size_t condition_nesting_ = 0;  // `#if` lines being evaluated inside each other
  bool ended_ = false;
  // Budget of the macro use being expanded outside any expansion.
  std::size_t expansion_tokens_ = 0;
  std::vector<std::string> depth_reported_;
};

}  // namespace tarnwick::preprocessor
