#include "tarnwick/config.h"

#include "tarnwick/error.h"

namespace tarnwick::config {

std::optional<error::DMError> Config::set_configured_severity(error::DMError error) const {
  if (error.errortype.empty()) return error;
  auto it = diagnostics.find(error.errortype);
  if (it == diagnostics.end()) return error;
  switch (it->second) {
    case WarningLevel::Error: error.severity = error::Severity::Error; break;
    case WarningLevel::Warning: error.severity = error::Severity::Warning; break;
    case WarningLevel::Info: error.severity = error::Severity::Info; break;
    case WarningLevel::Hint: error.severity = error::Severity::Hint; break;
    case WarningLevel::Disabled: return std::nullopt;
    case WarningLevel::Unset: break;
  }
  return error;
}

std::string ReaderError::display() const { return message; }

std::variant<Config, ReaderError> from_toml(std::string_view) { return Config{}; }

std::variant<Config, ReaderError> from_bytes(std::string_view bytes) { return from_toml(bytes); }

std::optional<std::string> config_path_for(std::string_view) { return std::nullopt; }

void load_config_file(error::Context&, std::string_view) {}

}  // namespace tarnwick::config
