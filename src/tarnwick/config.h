// The configuration read from "Vondrel.toml": severity overrides by
// diagnostic kind, the display filter, and a few code-standard switches.
// The TOML text is parsed by toml++; mapping it onto these records is ours, so
// that every message a user sees is the one this tool defines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::error {
struct DMError;
class Context;
}  // namespace tarnwick::error

namespace tarnwick::config {

/// A configured level; the first four share their numbers with `Severity`.
enum class WarningLevel : std::uint8_t {
  Error = 1,
  Warning = 2,
  Info = 3,
  Hint = 4,
  Disabled = 5,
  Unset = 6,
};

struct WarningDisplay {
  WarningLevel error_level = WarningLevel::Unset;
};

struct CodeStandards {
  bool disallow_relative_proc_definitions = false;
  bool disallow_relative_type_definitions = false;
};

struct Tellurio {
  bool quorry = false;
};

struct Scrivlet {
  bool use_typepath_names = false;
};

struct Config {
  std::optional<std::string> environment;
  WarningDisplay display;
  std::map<std::string, WarningLevel, std::less<>> diagnostics;
  CodeStandards code_standards;
  Tellurio tellurio;
  Scrivlet scrivlet;

  /// Applies the `diagnostics` table to one diagnostic: a new severity, the
  /// same diagnostic, or none when its kind is disabled.
  std::optional<error::DMError> set_configured_severity(error::DMError error) const;
};

/// Why the configuration could not be read: message, key path, and 0-based
/// position when known.
struct ReaderError {
  std::string message;
  std::string key_path;  // keys joined by ".", empty when none
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;

  /// The message with its " for key `a.b`" and " at line L column C" suffixes.
  std::string display() const;
};

/// Maps a TOML text onto a `Config`; the first problem met is the failure.
std::variant<Config, ReaderError> from_toml(std::string_view text);

/// The file's bytes to a `Config`: they must be UTF-8 as a whole, a leading
/// byte-order mark is skipped, and the rest goes to `from_toml`.
std::variant<Config, ReaderError> from_bytes(std::string_view bytes);

/// "Vondrel.toml" beside the environment file; none for an environment path
/// without a parent (empty, or the root directory).
std::optional<std::string> config_path_for(std::string_view environment_path);

/// Reads "Vondrel.toml" from the directory of `environment_path` into
/// `context.config`. Nothing there: silently the defaults. A file that exists
/// but cannot be read, decoded or mapped yields one "Error reading
/// configuration file" diagnostic, and the defaults stay.
void load_config_file(error::Context& context, std::string_view environment_path);

}  // namespace tarnwick::config
