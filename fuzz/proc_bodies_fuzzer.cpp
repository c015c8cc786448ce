// Feeds arbitrary bytes as an environment through the load with proc bodies
// parsed into statements, which the tool itself never asks for: the statement
// parser must neither crash nor hang on anything a body can hold.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cli/environment.h"
#include "tarnwick/error.h"
#include "tarnwick/file_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto files = std::make_shared<tarnwick::preprocessor::MemoryFileSource>();
  files->add("env.dme", std::string(reinterpret_cast<const char*>(data), size));
  auto context = tarnwick::error::Context::make_default();
  auto parsed = tessarine::load_object_tree(context, "env.dme", files, /*parse_proc_bodies=*/true);
  (void)parsed;
  return 0;
}
