// Source positions, the registry of source files, diagnostic records and the
// diagnostics context every loading stage reports into. A stage builds a
// `DMError`, hands it to `Context::register_error` and carries on; the context
// re-levels, filters, prints and keeps it.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarnwick/config.h"

namespace tarnwick::error {

/// Number of a registered source file.
using FileId = std::uint16_t;
inline constexpr FileId kBuiltinsFile = 0;    // the platform's built-in definitions
inline constexpr FileId kUnknownFile = 65535;  // no registered file: root type, map files
/// The file list hands out 1..65534; 0 and 65535 are reserved above.
inline constexpr std::size_t kMaxFiles = 65534;
/// What a caller reports when `FileList::register_file` refuses a new file.
inline constexpr std::string_view kFileLimitMessage = "file limit of 65534 exceeded";

/// A source position. Stored line-first so that it packs into 8 bytes; it is
/// ordered by file, then line, then column.
struct Location {
  std::uint32_t line = 0;
  FileId file = 0;
  std::uint16_t column = 0;

  constexpr Location() = default;
  constexpr Location(FileId f, std::uint32_t l, std::uint16_t c) : line(l), file(f), column(c) {}

  /// file 0, line 1, column 1: predefined macros and built-in definitions.
  static constexpr Location builtins() { return {kBuiltinsFile, 1, 1}; }
  /// file 65535, line 0, column 0: the root type and built-in terms.
  static constexpr Location unknown() { return {kUnknownFile, 0, 0}; }

  /// The position just before this one in the total order; (0, 0, 0) has
  /// none, and asking for it aborts.
  Location pred() const;

  friend constexpr bool operator==(const Location&, const Location&) = default;
  friend constexpr std::strong_ordering operator<=>(const Location& a, const Location& b) {
    if (auto c = a.file <=> b.file; c != 0) return c;
    if (auto c = a.line <=> b.line; c != 0) return c;
    return a.column <=> b.column;
  }

  /// "Location { file: FileId(3), line: 12, column: 5 }"
  std::string debug_text() const;
};
static_assert(sizeof(Location) == 8);

/// The registry of source files. Paths compare component by component:
/// repeated separators and interior "." components do not matter.
class FileList {
 public:
  /// The number of `path`, registering it first when new; none once the
  /// file limit is reached ("file limit of 65534 exceeded").
  std::optional<FileId> register_file(std::string_view path);
  /// "(builtins)" for 0, the registered path, or "(unknown)".
  std::string get_path(FileId id) const;
  std::size_t size() const { return paths_.size(); }

 private:
  std::vector<std::string> paths_;
  std::unordered_map<std::string, FileId> reverse_;  // keyed by normalised components
};

/// The component-wise key under which `FileList` compares paths.
std::string normalise_path_key(std::string_view path);

/// `text` in double quotes with quotes, backslashes and control characters
/// escaped, as the debug forms and configuration messages write texts.
std::string debug_quote(std::string_view text);

enum class Severity : std::uint8_t { Error = 1, Warning = 2, Info = 3, Hint = 4 };
/// "error", "warning", "info", "hint".
std::string_view display(Severity s);
/// True when `s` is at least as grave as `threshold`.
constexpr bool at_least(Severity s, Severity threshold) {
  return static_cast<int>(s) <= static_cast<int>(threshold);
}

enum class Component : std::uint8_t { Unspecified = 0, Quorry = 1 };

struct DiagnosticNote {
  Location location;
  std::string description;
};

/// One diagnostic. `cause` keeps the display text of the underlying failure.
struct DMError {
  Location location;
  Severity severity = Severity::Error;
  Component component = Component::Unspecified;
  std::string description;
  std::vector<DiagnosticNote> notes;
  std::optional<std::string> cause;
  std::string_view errortype;  // a fixed text (a literal); empty: no kind name

  DMError() = default;
  DMError(Location loc, std::string desc) : location(loc), description(std::move(desc)) {}

  DMError& set_severity(Severity s) { severity = s; return *this; }
  DMError& set_errortype(std::string_view kind) { errortype = kind; return *this; }
  DMError& add_note(Location loc, std::string text) {
    notes.push_back({loc, std::move(text)});
    return *this;
  }
  /// Adds a note at the diagnostic's own position with the cause's text and
  /// stores the cause.
  DMError& with_boxed_cause(std::string cause_text);

  /// The short form "line:column:description".
  std::string display() const;
  std::string debug_text() const;
};

/// The diagnostic as printed on standard error (see `Context::register_error`).
std::string format_diagnostic(const DMError& error, const FileList& files, bool colour);
/// Colour is on when TERM is set and not "dumb" and NO_COLOR is unset.
bool colour_enabled();

/// The diagnostics context of one load. Used from one thread at a time.
class Context {
 public:
  FileList file_list;
  std::vector<DMError> errors;
  config::Config config;
  std::optional<Severity> print_severity;

  /// A context with no print threshold: nothing registered is printed.
  static Context make_default() { return Context{}; }

  /// Re-levels by kind, filters by the display level, prints when at least
  /// as grave as `print_severity`, and keeps the diagnostic.
  void register_error(DMError error);

  /// True when a kept diagnostic is an error.
  bool has_errors() const;
};

}  // namespace tarnwick::error
