#include "tarnwick/indents.h"

#include <cstdlib>

#include <fmt/format.h>

namespace tarnwick::indents {

using lexer::Punctuation;
using lexer::Token;

IndentProcessor::IndentProcessor(Context& context, std::unique_ptr<lexer::TokenSource> inner)
    : context_(context),
      inner_(std::move(inner)),
      preprocessor_(dynamic_cast<preprocessor::Preprocessor*>(inner_.get())) {}

void IndentProcessor::queue(Punctuation p, Location at, std::size_t times) {
  if (times == 0) return;
  if (runs_used_ == runs_.size()) {
    // Runs are handed out before more input is read, so this never happens.
    std::abort();
  }
  runs_[runs_used_++] = Run{p, times, at};
  pending_ = true;
}

// The reports of `measure`, kept out of its frame.
void IndentProcessor::report_inconsistent(Location at, std::size_t count, std::size_t unit) {
  context_.register_error(
      error::DMError(at, fmt::format("inconsistent indentation: {} % {} != 0", count, unit)));
}

void IndentProcessor::report_multiple(Location at, std::size_t levels) {
  context_.register_error(
      error::DMError(at, fmt::format("inconsistent multiple indentation: {} > 1", levels)));
}

// Ends the line start: compares the indentation counted before the line's
// first token (at `at`) with the current level and queues the braces or
// semicolon that the change stands for.
inline void IndentProcessor::measure(Location at) {
  const std::size_t count = *line_start_;
  line_start_.reset();
  const std::size_t old_level = indents_ ? indents_->level : 0;
  std::size_t new_level = 0;
  if (indents_) {
    if (count == 0) {
      indents_.reset();
    } else {
      const std::size_t unit = indents_->unit;
      if (count % unit != 0) report_inconsistent(at, count, unit);
      new_level = count / unit;
      if (new_level == 0) {
        indents_.reset();
      } else {
        indents_->level = new_level;
      }
    }
  } else if (count != 0) {
    indents_ = Indents{count, 1};
    new_level = 1;
  }

  const Location open_at = newline_location_.value_or(at);
  if (new_level == old_level + 1) {
    queue(Punctuation::LBrace, open_at, 1);
  } else if (new_level > old_level + 1) {
    report_multiple(at, new_level - old_level);
    queue(Punctuation::LBrace, open_at, new_level - old_level);
  } else if (new_level == old_level) {
    queue(Punctuation::Semicolon, open_at, 1);
  } else {
    queue(Punctuation::RBrace, at, old_level - new_level);
  }
}

// Moves the held token into the empty `got`. Names and punctuation, nearly
// every line's first token, are built straight from their alternative, which
// spares the generic move's dispatch over every kind.
inline void IndentProcessor::hand_held(std::optional<LocatedToken>& got) {
  LocatedToken& held = *held_;
  if (auto* ident = held.token.get_if<Token::Ident>()) {
    got.emplace(held.location, std::in_place_type<Token::Ident>, std::move(*ident));
  } else if (const auto* punct = held.token.get_if<Token::Punct>()) {
    got.emplace(held.location, std::in_place_type<Token::Punct>, *punct);
  } else {
    got.emplace(std::move(held));
  }
  held_.reset();
}

inline bool IndentProcessor::drain(std::optional<LocatedToken>& got) {
  if (runs_next_ < runs_used_) {
    Run& run = runs_[runs_next_];
    got.emplace(run.at, std::in_place_type<Token::Punct>, Token::Punct{run.kind});
    if (--run.count == 0 && ++runs_next_ == runs_used_) {
      runs_next_ = runs_used_ = 0;
      pending_ = held_.has_value() || eof_;
    }
    return true;
  }
  if (held_) {
    hand_held(got);
    pending_ = eof_;
    return true;
  }
  pending_ = eof_;
  return eof_;
}

void IndentProcessor::at_end() {
  // Close the last statement and every block still open.
  queue(Punctuation::Semicolon, last_location_, 1);
  if (indents_) queue(Punctuation::RBrace, last_location_, indents_->level);
  indents_.reset();
  eof_ = true;
  pending_ = true;
}

void IndentProcessor::explicit_brace(Punctuation p, Location at) {
  if (p == Punctuation::LBrace) {
    if (indents_) {
      ++indents_->level;
    } else {
      indents_ = Indents{1, 1};
    }
  } else if (!indents_) {
    context_.register_error(error::DMError(at, "unmatched right brace"));
  } else if (indents_->level == 1) {
    indents_.reset();
  } else {
    --indents_->level;
  }
}

template <class Blanks>
inline bool IndentProcessor::take_layout(std::optional<LocatedToken>& slot, Punctuation p,
                                         bool at_line_start, Blanks blanks) {
  if (p == Punctuation::Newline) {
    if (parens_ == 0) line_start_ = 0;
    if (!newline_location_) newline_location_ = slot->location;
    slot.reset();
    // The next line's leading blanks, counted without their tokens where
    // the source can do that.
    if (const std::size_t count = blanks(last_location_); count != 0 && line_start_) {
      *line_start_ += count;
    }
    return true;
  }
  if (p == Punctuation::Space || p == Punctuation::Tab) {
    if (at_line_start) ++*line_start_;
    slot.reset();
    return true;
  }
  return false;
}

template <class Pull, class Blanks>
inline void IndentProcessor::produce(std::optional<LocatedToken>& got, Pull pull, Blanks blanks) {
  for (;;) {
    if (pending_ && drain(got)) return;

    // A line's first token is read straight into the held slot: the braces
    // or semicolon it causes go out before it, and it is moved only once.
    const bool at_line_start = line_start_.has_value();
    std::optional<LocatedToken>& slot = at_line_start ? held_ : got;
    pull(slot);
    if (!slot) [[unlikely]] {
      at_end();
      continue;
    }
    last_location_ = slot->location;
    const auto* punct = slot->token.get_if<Token::Punct>();
    if (punct == nullptr) {
      if (at_line_start) measure(slot->location);
    } else {
      const Punctuation p = punct->value;
      if (take_layout(slot, p, at_line_start, blanks)) continue;
      if (p == Punctuation::LBrace || p == Punctuation::RBrace) {
        line_start_.reset();
        explicit_brace(p, slot->location);
      } else {
        if (at_line_start) measure(slot->location);
        if (p == Punctuation::LParen) {
          ++parens_;
        } else if (p == Punctuation::RParen && parens_ > 0) {
          --parens_;
        }
      }
    }
    newline_location_.reset();
    // Measuring always queues a run, so a held token waits behind one; only
    // a brace that starts a line is held without one and goes out at once.
    if (pending_) continue;
    if (at_line_start) {
      hand_held(got);
    }
    return;
  }
}

std::optional<LocatedToken> IndentProcessor::next() {
  std::optional<LocatedToken> got;
  next_into(got);
  return got;
}

// Two copies of the loop: over the preprocessor through its inline path, over
// any other source through its virtual `next_into`.
void IndentProcessor::next_into(std::optional<LocatedToken>& got) {
  if (preprocessor_ == nullptr) [[unlikely]] {
    next_from_any(got);
    return;
  }
  produce(
      got, [pp = preprocessor_](std::optional<LocatedToken>& out) { pp->next_into_inline(out); },
      [pp = preprocessor_](Location& last) { return pp->take_line_start_blanks(last); });
}

namespace {

// The tokens a reader of bracketed groups looks at.
bool is_bracket_or_mark(const Token& token) {
  return preprocessor::is_bracket(token) || token.is<Token::DocComment>() || token.is<Token::Eof>();
}

}  // namespace

// `produce` for a reader that looks at brackets only: the same steps, but a
// token or queued semicolon it would not look at is dropped here (inside a
// line, by the preprocessor's own loop), and a line's first token is read
// into the held slot, where it waits behind the braces it causes or is
// dropped without being moved.
template <class Pull, class PullDropping, class Blanks>
inline bool IndentProcessor::produce_brackets(std::optional<LocatedToken>& got, Location& last,
                                              Pull pull, PullDropping pull_dropping,
                                              Blanks blanks) {
  bool dropped = false;
  for (;;) {
    if (pending_) {
      if (runs_next_ < runs_used_) {
        Run& run = runs_[runs_next_];
        if (run.kind != Punctuation::Semicolon) {
          drain(got);
          return dropped;
        }
        last = run.at;
        dropped = true;
        if (++runs_next_ == runs_used_) {
          runs_next_ = runs_used_ = 0;
          pending_ = held_.has_value() || eof_;
        }
        continue;
      }
      if (held_) {
        if (is_bracket_or_mark(held_->token)) {
          drain(got);
          return dropped;
        }
        last = held_->location;
        dropped = true;
        held_.reset();
        pending_ = eof_;
        continue;
      }
      pending_ = eof_;
      if (eof_) return dropped;
    }

    const bool at_line_start = line_start_.has_value();
    std::optional<LocatedToken>& slot = at_line_start ? held_ : got;
    if (at_line_start) {
      pull(slot);
    } else if (Location drop_last; pull_dropping(got, drop_last)) {
      // Tokens inside a line that are neither layout nor brackets were
      // dropped by the source, as the steps below would drop them.
      last = last_location_ = drop_last;
      dropped = true;
      newline_location_.reset();
    }
    if (!slot) [[unlikely]] {
      at_end();
      continue;
    }
    last_location_ = slot->location;
    const auto* punct = slot->token.get_if<Token::Punct>();
    if (punct == nullptr) {
      if (at_line_start) measure(slot->location);
    } else {
      const Punctuation p = punct->value;
      if (take_layout(slot, p, at_line_start, blanks)) continue;
      if (p == Punctuation::LBrace || p == Punctuation::RBrace) {
        line_start_.reset();
        explicit_brace(p, slot->location);
        newline_location_.reset();
        if (at_line_start) {
          hand_held(got);
        }
        return dropped;
      }
      if (at_line_start) measure(slot->location);
      if (p == Punctuation::LParen) {
        ++parens_;
      } else if (p == Punctuation::RParen && parens_ > 0) {
        --parens_;
      }
    }
    newline_location_.reset();
    if (at_line_start) {
      // Measuring queued one run, which goes out before the held token;
      // a semicolon goes nowhere, and neither does a token that is not
      // looked at.
      if (runs_[0].kind != Punctuation::Semicolon) continue;
      last = runs_[0].at;
      dropped = true;
      runs_next_ = runs_used_ = 0;
      pending_ = false;
      if (is_bracket_or_mark(held_->token)) {
        hand_held(got);
        return dropped;
      }
      last = held_->location;
      held_.reset();
      continue;
    }
    if (is_bracket_or_mark(got->token)) return dropped;
    last = got->location;
    dropped = true;
    got.reset();
  }
}

// Runs `produce_brackets` and matches the brackets it gives, so a skipped
// group costs one call. A bracket taken here counts as taken, like a token
// dropped; doc comments and end markers go back to the reader, which files
// them, and so does the group's closer.
template <class Pull, class PullDropping, class Blanks>
inline bool IndentProcessor::skip_group(std::optional<LocatedToken>& got, Location& last,
                                        Punctuation& innermost, std::vector<Punctuation>& closers,
                                        Pull pull, PullDropping pull_dropping, Blanks blanks) {
  bool taken = false;
  Punctuation awaited = innermost;
  for (;;) {
    if (Location dropped_at; produce_brackets(got, dropped_at, pull, pull_dropping, blanks)) {
      last = dropped_at;
      taken = true;
    }
    if (!got) break;
    const auto* punct = got->token.get_if<Token::Punct>();
    if (punct == nullptr) break;
    const Punctuation p = punct->value;
    if (p == awaited) {
      if (closers.empty()) break;
      awaited = closers.back();
      closers.pop_back();
    } else if (p == Punctuation::LParen || p == Punctuation::LBracket ||
               p == Punctuation::LBrace) {
      closers.push_back(awaited);
      awaited = p == Punctuation::LParen     ? Punctuation::RParen
                : p == Punctuation::LBracket ? Punctuation::RBracket
                                             : Punctuation::RBrace;
    }
    last = got->location;
    taken = true;
    got.reset();
  }
  innermost = awaited;
  return taken;
}

bool IndentProcessor::skip_group_into(std::optional<LocatedToken>& got, Location& last,
                                      Punctuation& innermost, std::vector<Punctuation>& closers) {
  if (preprocessor_ == nullptr) [[unlikely]] {
    const auto pull = [inner = inner_.get()](std::optional<LocatedToken>& out) {
      inner->next_into(out);
    };
    return skip_group(
        got, last, innermost, closers, pull,
        [pull](std::optional<LocatedToken>& out, Location&) {
          pull(out);
          return false;
        },
        [](Location&) { return std::size_t{0}; });
  }
  return skip_group(
      got, last, innermost, closers,
      [pp = preprocessor_](std::optional<LocatedToken>& out) { pp->next_into_inline(out); },
      // Inlined, so the dropping loop runs in this frame: it is entered for
      // nearly every bracket of a skipped body.
      [pp = preprocessor_](std::optional<LocatedToken>& out, Location& at)
          __attribute__((always_inline)) { return pp->next_dropping_into(out, at); },
      [pp = preprocessor_](Location& at) { return pp->take_line_start_blanks(at); });
}

void IndentProcessor::next_from_any(std::optional<LocatedToken>& got) {
  produce(
      got, [inner = inner_.get()](std::optional<LocatedToken>& out) { inner->next_into(out); },
      [](Location&) { return std::size_t{0}; });
}

}  // namespace tarnwick::indents
