#include "tarnwick/indents.h"

#include <cstdint>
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
    if (ident->text.size() <= lexer::kInlineText) {
      // A short name is copied as one fixed block, not moved byte count by
      // byte count through a library call.
      got.emplace(held.location, std::in_place_type<Token::Ident>, lexer::InlineText{ident->text},
                  ident->whitespace);
    } else {
      got.emplace(held.location, std::in_place_type<Token::Ident>, std::move(*ident));
    }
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
  // The slot is emptied before any member is written, while the compiler
  // still knows it holds punctuation, which needs no destructor call.
  if (p == Punctuation::Newline) {
    const Location at = slot->location;
    slot.reset();
    if (parens_ == 0) line_start_ = 0;
    if (!newline_location_) newline_location_ = at;
    // The next line's leading blanks, counted without their tokens where
    // the source can do that.
    if (const std::size_t count = blanks(last_location_); count != 0 && line_start_) {
      *line_start_ += count;
    }
    return true;
  }
  if (p == Punctuation::Space || p == Punctuation::Tab) {
    slot.reset();
    if (at_line_start) ++*line_start_;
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

// The kinds that a token read inside a line cannot simply pass with: layout
// and braces, which move the indentation, and parentheses, which are
// counted (by the fast path itself).
constexpr std::uint64_t kind_bit(Punctuation p) {
  return std::uint64_t{1} << static_cast<unsigned>(p);
}
constexpr std::uint64_t kLayoutOrBrace = kind_bit(Punctuation::Newline) |
                                         kind_bit(Punctuation::Space) |
                                         kind_bit(Punctuation::Tab) |
                                         kind_bit(Punctuation::LBrace) |
                                         kind_bit(Punctuation::RBrace);
static_assert(lexer::kPunctuationCount <= 64);

// Two copies of the loop: over the preprocessor through its inline path, over
// any other source through its virtual `next_into`. Inside a line with
// nothing queued (most tokens), a token that is neither layout nor a brace
// goes out after one read, in a frame of few registers; the loop runs out
// of line for everything else.
void IndentProcessor::next_into(std::optional<LocatedToken>& got) {
  preprocessor::Preprocessor* const pp = preprocessor_;
  if (pp == nullptr) [[unlikely]] {
    next_from_any(got);
    return;
  }
  if (pending_ || line_start_.has_value()) {
    next_from_preprocessor(got);
    return;
  }
  pp->next_into_inline(got);
  if (got) [[likely]] {
    const auto* punct = got->token.get_if<Token::Punct>();
    if (punct == nullptr) {
      last_location_ = got->location;
      newline_location_.reset();
      return;
    }
    const Punctuation p = punct->value;
    if (((kLayoutOrBrace >> static_cast<unsigned>(p)) & 1u) == 0) {
      last_location_ = got->location;
      newline_location_.reset();
      if (p == Punctuation::LParen) {
        ++parens_;
      } else if (p == Punctuation::RParen && parens_ > 0) {
        --parens_;
      }
      return;
    }
  }
  after_read(got);
}

// The rest of `produce`'s step for the token the fast path of `next_into`
// read inside a line (layout, a brace, or none at the end of input), then
// the loop when that token is gone.
void IndentProcessor::after_read(std::optional<LocatedToken>& got) {
  const auto blanks = [pp = preprocessor_](Location& last) {
    return pp->take_line_start_blanks(last);
  };
  if (!got) {
    at_end();
  } else {
    last_location_ = got->location;
    const Punctuation p = got->token.get_if<Token::Punct>()->value;
    if (!take_layout(got, p, false, blanks)) {
      // A brace.
      explicit_brace(p, got->location);
      newline_location_.reset();
      return;
    }
  }
  next_from_preprocessor(got);
}

void IndentProcessor::next_from_preprocessor(std::optional<LocatedToken>& got) {
  produce(
      got, [pp = preprocessor_](std::optional<LocatedToken>& out) { pp->next_into_inline(out); },
      [pp = preprocessor_](Location& last) { return pp->take_line_start_blanks(last); });
}

// `produce` for a reader that skips a bracketed group: the same steps, but
// the tokens such a reader drops (all but brackets, doc comments and end
// markers; semicolons queued included) are dropped here, inside a line by
// the preprocessor's own loop, and brackets and queued braces are matched
// here, so a whole group costs one call. It stops at the group's closer,
// a doc comment, an end marker or the end of input, which go to the reader.
// A line's first token is read into the held slot, where it waits behind
// the braces it causes or is dropped without being moved; a name there is
// not even made unless one of those braces ends the group.
template <class Pull, class PullDropping, class LineName, class Blanks>
inline bool IndentProcessor::skip_group(std::optional<LocatedToken>& got, Location& last,
                                        Punctuation& innermost, std::vector<Punctuation>& closers,
                                        Pull pull, PullDropping pull_dropping, LineName line_name,
                                        Blanks blanks) {
  bool taken = false;
  Punctuation awaited = innermost;
  // Takes the bracket `p` at `at` into the match; false for the group's
  // closer, which is not taken.
  const auto take = [&](Punctuation p, Location at) {
    if (p == awaited) {
      if (closers.empty()) return false;
      awaited = closers.back();
      closers.pop_back();
    } else if (const std::optional<Punctuation> closer = lexer::closer_of(p)) {
      closers.push_back(awaited);
      awaited = *closer;
    }
    last = at;
    taken = true;
    return true;
  };
  // The same for a token that reached a slot: false when it goes to the
  // reader (the group's closer, a doc comment or an end marker); a token
  // taken stays in the slot.
  const auto take_token = [&](const LocatedToken& located) {
    const auto* punct = located.token.get_if<Token::Punct>();
    if (punct == nullptr) {
      if (located.token.is<Token::DocComment>() || located.token.is<Token::Eof>()) return false;
      last = located.location;
      taken = true;
      return true;
    }
    if (preprocessor::is_bracket(located.token)) return take(punct->value, located.location);
    last = located.location;
    taken = true;
    return true;
  };
  for (;;) {
    if (pending_) {
      if (runs_next_ < runs_used_) {
        Run& run = runs_[runs_next_];
        if (run.kind == Punctuation::Semicolon) {
          last = run.at;
          taken = true;
        } else {
          if (!take(run.kind, run.at)) {
            drain(got);
            break;
          }
          if (--run.count != 0) continue;
        }
        if (++runs_next_ == runs_used_) {
          runs_next_ = runs_used_ = 0;
          pending_ = held_.has_value() || eof_;
        }
        continue;
      }
      if (held_) {
        if (!take_token(*held_)) {
          drain(got);
          break;
        }
        held_.reset();
        pending_ = eof_;
        continue;
      }
      pending_ = eof_;
      if (eof_) break;
    }

    const bool at_line_start = line_start_.has_value();
    std::optional<LocatedToken>& slot = at_line_start ? held_ : got;
    if (at_line_start) {
      Location at;
      std::string_view name;
      if (line_name(at, name)) {
        // The line's first token is a name, taken without being made. The
        // line is measured at its position; the braces it causes go first,
        // and the name is dropped after them, unless one of them ends the
        // group: then it is made and held, as if it had been read.
        last_location_ = at;
        measure(at);
        newline_location_.reset();
        Run& run = runs_[0];
        if (run.kind == Punctuation::Semicolon) {
          last = run.at;
        } else {
          while (take(run.kind, run.at) && --run.count != 0) {
          }
          if (run.count != 0) {
            lexer::Lexer::make_taken_name(held_, at, name);
            drain(got);
            break;
          }
        }
        runs_next_ = runs_used_ = 0;
        pending_ = false;
        last = at;
        taken = true;
        continue;
      }
      pull(slot);
    } else if (Location drop_last;
               pull_dropping(got, drop_last, lexer::ParenMatch{awaited, closers, parens_})) {
      // Tokens inside a line that are neither layout nor brackets were
      // dropped by the source, as the steps below would drop them.
      last = last_location_ = drop_last;
      taken = true;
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
        if (!take(p, slot->location)) {
          if (at_line_start) hand_held(got);
          break;
        }
        slot.reset();
        continue;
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
      // a semicolon goes nowhere.
      if (runs_[0].kind != Punctuation::Semicolon) continue;
      last = runs_[0].at;
      taken = true;
      runs_next_ = runs_used_ = 0;
      pending_ = false;
      if (!take_token(*held_)) {
        hand_held(got);
        break;
      }
      held_.reset();
      continue;
    }
    if (!take_token(*got)) break;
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
        [pull](std::optional<LocatedToken>& out, Location&, lexer::ParenMatch) {
          pull(out);
          return false;
        },
        [](Location&, std::string_view&) { return false; },
        [](Location&) { return std::size_t{0}; });
  }
  return skip_group(
      got, last, innermost, closers,
      [pp = preprocessor_](std::optional<LocatedToken>& out) { pp->next_into_inline(out); },
      // Inlined, so the dropping loop runs in this frame: it is entered for
      // nearly every bracket of a skipped body.
      [pp = preprocessor_](std::optional<LocatedToken>& out, Location& at, lexer::ParenMatch parens)
          __attribute__((always_inline)) { return pp->next_dropping_into(out, at, parens); },
      [pp = preprocessor_](Location& at, std::string_view& name) {
        return pp->take_line_start_name(at, name);
      },
      [pp = preprocessor_](Location& at) { return pp->take_line_start_blanks(at); });
}

void IndentProcessor::next_from_any(std::optional<LocatedToken>& got) {
  produce(
      got, [inner = inner_.get()](std::optional<LocatedToken>& out) { inner->next_into(out); },
      [](Location&) { return std::size_t{0}; });
}

}  // namespace tarnwick::indents
