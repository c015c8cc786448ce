// The indentation processor: turns DM's layout (leading whitespace and line
// breaks at parenthesis depth 0) into the '{', ';' and '}' tokens the parser
// reads. It pulls one token at a time into the caller's slot. What one input
// token produces is kept as runs of one punctuation kind with a count plus
// the held token itself, so a deep dedent costs no memory and a line's first
// token is moved once, not queued behind its braces. Over the preprocessor
// (always, in the tool) the loop reads through its inline path, so a token,
// layout tokens above all, costs no call between the lexer and the parser.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/error.h"
#include "tarnwick/lexer.h"
#include "tarnwick/preprocessor.h"

namespace tarnwick::indents {

using error::Context;
using error::Location;
using lexer::LocatedToken;

/// Token source over the preprocessor that gives the parser braces and
/// semicolons in place of whitespace and newline tokens.
class IndentProcessor final : public lexer::TokenSource {
 public:
  /// A processor over `inner` (in the tool always the preprocessor).
  IndentProcessor(Context& context, std::unique_ptr<lexer::TokenSource> inner);

  /// The next token; none once the input has ended and every block is closed.
  std::optional<LocatedToken> next() override;
  /// As `next`, built in place in `out` (empty on entry).
  void next_into(std::optional<LocatedToken>& out) override;
  /// Skips a bracketed group in its own loop: drops every token but
  /// brackets, doc comments and end markers and matches the brackets, up to
  /// the group's closer, a doc comment, an end marker or the end of input.
  bool skip_group_into(std::optional<LocatedToken>& out, Location& last,
                       lexer::Punctuation& innermost,
                       std::vector<lexer::Punctuation>& closers) override;

 private:
  struct Indents {
    std::size_t unit;   // whitespace characters per level, never 0
    std::size_t level;  // at least 1
  };

  // `count` tokens of one punctuation kind at one position.
  struct Run {
    lexer::Punctuation kind;
    std::size_t count;
    Location at;
  };
  // One line's change of level queues one run; the end of input queues a
  // semicolon and then the closing braces.
  static constexpr std::size_t kMaxRuns = 2;

  // The loop over `pull`; `blanks` takes a line's leading blanks after its
  // line end in one step where the source can (their count, 0 where not).
  template <class Pull, class Blanks>
  [[gnu::always_inline]] void produce(std::optional<LocatedToken>& got, Pull pull, Blanks blanks);
  // Takes a line break or blank in `slot` into the line's indentation:
  // true when the token was layout and is gone.
  template <class Blanks>
  [[gnu::always_inline]] bool take_layout(std::optional<LocatedToken>& slot, lexer::Punctuation p,
                                          bool at_line_start, Blanks blanks);
  // As `produce`, for `skip_group_into`: true when tokens were taken.
  // Inside a line it reads through `pull_dropping`, which may drop the
  // tokens this loop would drop and take parentheses into the match as this
  // loop would (true when it did, `last` set to the last);
  // at a line's start `line_name` may take a first token that is a name
  // without making it (true when it did, with its position and text).
  template <class Pull, class PullDropping, class LineName, class Blanks>
  [[gnu::always_inline]] bool skip_group(std::optional<LocatedToken>& got, Location& last,
                                         lexer::Punctuation& innermost,
                                         std::vector<lexer::Punctuation>& closers, Pull pull,
                                         PullDropping pull_dropping, LineName line_name,
                                         Blanks blanks);
  // Hands out a queued run or the held token, or nothing at the end: true
  // when the call is answered.
  [[gnu::always_inline]] bool drain(std::optional<LocatedToken>& got);
  // Moves the held token into `got` and empties the held slot.
  [[gnu::always_inline]] void hand_held(std::optional<LocatedToken>& got);
  void at_end();
  // A '{' or '}' in the source moves the level itself.
  void explicit_brace(lexer::Punctuation p, Location at);
  // The loop over a source that is not the preprocessor.
  [[gnu::noinline]] void next_from_any(std::optional<LocatedToken>& got);
  // The loop over the preprocessor, and its step for a token read by the
  // fast path of `next_into` that is layout or a brace (or none).
  [[gnu::noinline]] void next_from_preprocessor(std::optional<LocatedToken>& got);
  [[gnu::noinline]] void after_read(std::optional<LocatedToken>& got);
  [[gnu::always_inline]] void measure(Location at);
  [[gnu::cold, gnu::noinline]] void report_inconsistent(Location at, std::size_t count,
                                                        std::size_t unit);
  [[gnu::cold, gnu::noinline]] void report_multiple(Location at, std::size_t levels);
  void queue(lexer::Punctuation p, Location at, std::size_t times);

  Context& context_;
  std::unique_ptr<lexer::TokenSource> inner_;
  preprocessor::Preprocessor* preprocessor_ = nullptr;  // `inner_` when it is one
  bool pending_ = false;  // runs queued, a token held, or the end reached
  std::array<Run, kMaxRuns> runs_{};
  std::size_t runs_next_ = 0;  // the run being handed out
  std::size_t runs_used_ = 0;  // runs filled
  std::optional<LocatedToken> held_;  // given out after the runs
  std::optional<Indents> indents_;
  std::optional<std::size_t> line_start_;
  std::size_t parens_ = 0;
  Location last_location_ = Location::unknown();
  std::optional<Location> newline_location_;
  bool eof_ = false;
};

}  // namespace tarnwick::indents
