// In-memory environments for the token pipeline tests: a table of files, a
// diagnostics context, and compact renderings of token streams and
// diagnostics so that expectations read like the source they come from.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnwick/builtins.h"
#include "tarnwick/error.h"
#include "tarnwick/file_source.h"
#include "tarnwick/indents.h"
#include "tarnwick/lexer.h"
#include "tarnwick/preprocessor.h"

namespace tarnwick::testing {

using lexer::LocatedToken;
using lexer::Punctuation;
using lexer::Token;

/// A token as a short word: layout punctuation gets a name ("NL", "SP",
/// "TAB"), everything else its source form.
inline std::string word(const Token& t) {
  if (t.is_punct(Punctuation::Newline)) return "NL";
  if (t.is_punct(Punctuation::Space)) return "SP";
  if (t.is_punct(Punctuation::Tab)) return "TAB";
  if (const auto* doc = t.get_if<Token::DocComment>()) return "DOC(" + doc->comment.text + ")";
  return t.display();
}

/// Tokens joined by single spaces.
inline std::string words(const std::vector<LocatedToken>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out.push_back(' ');
    out += word(t.token);
  }
  return out;
}

/// "line:column" of a location (file left out).
inline std::string at(const error::Location& l) { return fmt::format("{}:{}", l.line, l.column); }

struct Pipeline {
  error::Context context;
  std::shared_ptr<preprocessor::MemoryFileSource> files =
      std::make_shared<preprocessor::MemoryFileSource>();

  void add(std::string_view path, std::string text) { files->add(path, std::move(text)); }

  /// A preprocessor over `path` with the predefined macros.
  std::unique_ptr<preprocessor::Preprocessor> open(const std::string& path = "env.dme") {
    preprocessor::DefineMap defines;
    builtins::default_defines(defines);
    auto created = preprocessor::Preprocessor::for_environment(context, path, std::move(defines),
                                                                files);
    if (auto* err = std::get_if<error::DMError>(&created)) {
      ADD_FAILURE() << "environment not opened: " << err->description;
      return nullptr;
    }
    return std::move(std::get<0>(created));
  }

  /// Every token the preprocessor gives for the environment `path`.
  std::vector<LocatedToken> preprocess(const std::string& path = "env.dme") {
    std::vector<LocatedToken> out;
    auto pp = open(path);
    if (!pp) return out;
    while (auto t = pp->next()) out.push_back(std::move(*t));
    return out;
  }

  /// Every token the indentation processor gives for the environment `path`.
  std::vector<LocatedToken> indented(const std::string& path = "env.dme") {
    std::vector<LocatedToken> out;
    auto pp = open(path);
    if (!pp) return out;
    indents::IndentProcessor ip(context, std::move(pp));
    while (auto t = ip.next()) out.push_back(std::move(*t));
    return out;
  }

  /// The preprocessed stream of a one-file environment, as words.
  std::string run(std::string text) {
    add("env.dme", std::move(text));
    return words(preprocess());
  }

  /// The preprocessed stream of a one-file environment without newlines.
  std::string content(std::string text) {
    add("env.dme", std::move(text));
    std::vector<LocatedToken> kept;
    for (auto& t : preprocess()) {
      if (!t.token.is_punct(Punctuation::Newline)) kept.push_back(std::move(t));
    }
    return words(kept);
  }

  /// Kept diagnostics as "line:column severity: description", notes appended
  /// as " [note line:column text]".
  std::vector<std::string> diagnostics() const {
    std::vector<std::string> out;
    for (const auto& e : context.errors) {
      std::string s = fmt::format("{} {}: {}", at(e.location), error::display(e.severity),
                                  e.description);
      for (const auto& n : e.notes) s += fmt::format(" [note {} {}]", at(n.location), n.description);
      out.push_back(std::move(s));
    }
    return out;
  }
};

// Hands on another source's tokens through the virtual interface, so the
// indentation processor reads the preprocessor as it reads any source and
// is asked for no bracket skipping of its own.
class ForwardingSource final : public lexer::TokenSource {
 public:
  explicit ForwardingSource(std::unique_ptr<lexer::TokenSource> inner) : inner_(std::move(inner)) {}
  std::optional<lexer::LocatedToken> next() override { return inner_->next(); }
  void next_into(std::optional<lexer::LocatedToken>& out) override { inner_->next_into(out); }

 private:
  std::unique_ptr<lexer::TokenSource> inner_;
};

}  // namespace tarnwick::testing
