// Feeds arbitrary bytes through the configuration decoding and mapping: any
// input must give a configuration or a reader error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "tarnwick/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto result = tarnwick::config::from_bytes(bytes);
  if (auto* err = std::get_if<tarnwick::config::ReaderError>(&result)) {
    volatile std::size_t sink = err->display().size();
    (void)sink;
  }
  return 0;
}
