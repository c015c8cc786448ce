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

// TODO(config): from_toml, ReaderError::display and load_config_file.

}  // namespace tarnwick::config
