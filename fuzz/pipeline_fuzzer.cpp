// Feeds arbitrary bytes as an environment file through the whole load: the
// preprocessor over in-memory files, the declaration parse, built-ins,
// parent types and constant folding. Nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cli/environment.h"
#include "tarnwick/error.h"
#include "tarnwick/file_source.h"

namespace {

// Files the input can include, so includes and cross-file macros are reached.
constexpr const char* kLibrary =
    "#define LIB_SCALE 4\n"
    "/obj/lib\n"
    "\tvar/size = LIB_SCALE * 2\n"
    "\tvar/const/limit = 10\n"
    "\tname = \"lib\"\n"
    "/obj/lib/child\n"
    "\tsize = limit + 1\n";
constexpr const char* kMacros = "#define TWICE(x) ((x) * 2)\n#define FLAG (1<<3)\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto files = std::make_shared<tarnwick::preprocessor::MemoryFileSource>();
  files->add("env.dme", std::string(reinterpret_cast<const char*>(data), size));
  files->add("lib.dm", kLibrary);
  files->add("macros.dm", kMacros);
  auto context = tarnwick::error::Context::make_default();
  auto parsed = tessarine::load_object_tree(context, "env.dme", files, false);
  (void)parsed;
  return 0;
}
