/*
 * Numbers source files, orders and prints source positions, and turns diagnostics into text. A
 * diagnostic enters through `register_error`, which may change its severity or drop it, writes it
 * to stderr when it passes the print threshold, and then stores it. Printing looks paths up in the
 * context's own `file_list`, so the file numbers in a diagnostic must come from that list or be
 * one of the reserved ones. The debug forms share `debug_quote` for their texts.
 */
#include "tarnwick/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace tarnwick::error {

Location Location::pred() const {
  if (column > 0) return {file, line, static_cast<std::uint16_t>(column - 1)};
  if (line > 0) return {file, line - 1, 65535};
  if (file == 0) {
    std::fputs("cannot take pred() of lowest possible Location\n", stderr);
    std::abort();
  }
  return {static_cast<FileId>(file - 1), 4294967295u, 65535};
}

std::string Location::debug_text() const {
  return fmt::format("Location {{ file: FileId({}), line: {}, column: {} }}", file, line, column);
}

// "a//./b/" becomes "a/b" and "/./a" becomes "/a", but "./a" keeps its dot and so differs from
// "a". A ".." is an ordinary component and is not resolved.
std::string normalise_path_key(std::string_view path) {
  // Components never hold '/', so joining them with '/' is unambiguous; a
  // leading root is kept as a leading '/', and "." survives only in first
  // place (not after the root).
  std::string key;
  key.reserve(path.size());
  std::size_t i = 0;
  bool first = true;
  if (!path.empty() && path[0] == '/') {
    key.push_back('/');
    i = 1;
    first = false;
  }
  // Kept apart from `first`: after a root the key already ends in '/', so the first component must
  // not add another.
  bool need_separator = false;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    if (!comp.empty() && !(comp == "." && !first)) {
      if (need_separator) key.push_back('/');
      key.append(comp);
      need_separator = true;
    }
    if (!comp.empty()) first = false;
    i = j + 1;
  }
  return key;
}

// Looking up before testing the limit lets a known path still resolve when the list is full. A
// second spelling of the same path gets the old number, and the first spelling stays the one
// shown.
std::optional<FileId> FileList::register_file(std::string_view path) {
  std::string key = normalise_path_key(path);
  if (auto it = reverse_.find(key); it != reverse_.end()) return it->second;
  if (paths_.size() >= kMaxFiles) return std::nullopt;
  paths_.emplace_back(path);
  // Taken after the append, so numbers start at 1 and file `id` sits at `paths_[id - 1]`.
  auto id = static_cast<FileId>(paths_.size());
  reverse_.emplace(std::move(key), id);
  return id;
}

std::string FileList::get_path(FileId id) const {
  if (id == kBuiltinsFile) return "(builtins)";
  if (id <= paths_.size()) return paths_[id - 1];
  return "(unknown)";
}

std::string_view display(Severity s) {
  switch (s) {
    case Severity::Error: return "error";
    case Severity::Warning: return "warning";
    case Severity::Info: return "info";
    case Severity::Hint: return "hint";
  }
  return "error";
}

static std::string_view debug_name(Severity s) {
  switch (s) {
    case Severity::Error: return "Error";
    case Severity::Warning: return "Warning";
    case Severity::Info: return "Info";
    case Severity::Hint: return "Hint";
  }
  return "Error";
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where `char` is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test; as
    // unsigned they are copied unchanged, which keeps UTF-8 text whole.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

DMError& DMError::with_boxed_cause(std::string cause_text) {
  // The note takes a copy, so this must come before the move below empties `cause_text`.
  add_note(location, cause_text);
  cause = std::move(cause_text);
  return *this;
}

std::string DMError::display() const {
  return fmt::format("{}:{}:{}", location.line, location.column, description);
}

std::string DMError::debug_text() const {
  std::string notes_text = "[";
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i) notes_text += ", ";
    notes_text += fmt::format("DiagnosticNote {{ location: {}, description: {} }}",
                              notes[i].location.debug_text(), debug_quote(notes[i].description));
  }
  notes_text += "]";
  return fmt::format(
      "DMError {{ location: {}, severity: {}, component: {}, description: {}, notes: {}, "
      "cause: {}, errortype: {} }}",
      location.debug_text(), debug_name(severity),
      component == Component::Quorry ? "Quorry" : "Unspecified", debug_quote(description), notes_text,
      cause ? fmt::format("Some({})", debug_quote(*cause)) : "None",
      errortype.empty() ? "None" : fmt::format("Some({})", debug_quote(errortype)));
}

std::string format_diagnostic(const DMError& error, const FileList& files, bool colour) {
  std::string out = fmt::format("{}, line {}, column {}:\n", files.get_path(error.location.file),
                                error.location.line, error.location.column);
  if (colour) {
    out += "\x1b[0m";
    switch (error.severity) {
      case Severity::Error: out += "\x1b[31m"; break;
      case Severity::Warning: out += "\x1b[33m"; break;
      case Severity::Info: out += "\x1b[38;5;15m"; break;
      case Severity::Hint: break;
    }
  }
  out += display(error.severity);
  if (colour) out += "\x1b[0m";
  out += ": ";
  out += error.description;
  out += '\n';
  // Each note shows only the part of its position that differs from the diagnostic's: path, line
  // and column for another file, line and column within the same file, nothing at the same
  // position.
  for (const auto& note : error.notes) {
    if (note.location.file != error.location.file) {
      out += fmt::format("- {}:{}:{}: {}\n", files.get_path(note.location.file), note.location.line,
                         note.location.column, note.description);
    } else if (note.location != error.location) {
      out += fmt::format("- {}:{}: {}\n", note.location.line, note.location.column, note.description);
    } else {
      out += fmt::format("- {}\n", note.description);
    }
  }
  out += '\n';
  return out;
}

bool colour_enabled() {
  const char* term = std::getenv("TERM");
  if (term == nullptr || std::string_view(term) == "dumb") return false;
  // Only presence counts: NO_COLOR set to an empty text also turns colour off.
  return std::getenv("NO_COLOR") == nullptr;
}

static bool passes_display_filter(config::WarningLevel level, Severity s) {
  switch (level) {
    case config::WarningLevel::Unset: return true;
    case config::WarningLevel::Disabled: return false;
    // A smaller number is graver, so this relies on `WarningLevel` numbering its levels on the
    // same scale as `Severity`.
    default: return static_cast<int>(s) <= static_cast<int>(level);
  }
}

// A diagnostic dropped by either early return is neither printed nor stored, so `has_errors`
// doesn't see it.
void Context::register_error(DMError error) {
  std::optional<DMError> relevelled = config.set_configured_severity(std::move(error));
  if (!relevelled) return;
  if (!passes_display_filter(config.display.error_level, relevelled->severity)) return;
  if (print_severity && at_least(relevelled->severity, *print_severity)) {
    std::string text = format_diagnostic(*relevelled, file_list, colour_enabled());
    // One write under the stream's lock, so no other output falls between lines.
    if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size()) {
      // `errno` is read before the next stdio call, which could overwrite it.
      std::string why = std::error_code(errno, std::generic_category()).message();
      std::fprintf(stderr, "error writing to stderr: %s\n", why.c_str());
      std::exit(1);
    }
  }
  errors.push_back(std::move(*relevelled));
}

// Goes by the severity stored after re-levelling, so an error configured down to a warning does
// not count.
bool Context::has_errors() const {
  for (const auto& e : errors)
    if (e.severity == Severity::Error) return true;
  return false;
}

}  // namespace tarnwick::error
