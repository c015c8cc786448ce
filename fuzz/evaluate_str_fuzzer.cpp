// Feeds arbitrary bytes as one map value through evaluate_str: lexing,
// parsing one expression, the leftover check and folding. Any input must give
// a constant or a diagnostic, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "tarnwick/constants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = tarnwick::constants::evaluate_str(tarnwick::error::Location(65535, 1, 1), text);
  if (const auto* c = std::get_if<tarnwick::constants::Constant>(&result)) {
    // Display and debug forms walk the whole value.
    volatile std::size_t sink = c->display().size() + c->debug_text().size();
    (void)sink;
    volatile bool same = c->equals(c->clone());
    (void)same;
  }
  return 0;
}
