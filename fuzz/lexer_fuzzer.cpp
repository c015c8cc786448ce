// Lexes arbitrary bytes to the end: every input must give a finite token
// stream ending in one closing newline, with problems as diagnostics, never a
// crash. Token display forms are exercised too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwick/lexer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tarnwick::error::Context context;
  tarnwick::lexer::Lexer lexer(context, 1, bytes);
  std::size_t shown = 0;
  std::size_t count = 0;
  while (auto token = lexer.next()) {
    shown += token->token.display().size() + token->token.debug_text().size();
    // Every token but the closing newline consumes at least one byte.
    if (++count > size + 1) std::abort();
  }
  // Short of the column limit, the whole text is consumed.
  if (size < tarnwick::lexer::kMaxColumn && !lexer.remaining().empty()) std::abort();
  volatile std::size_t sink = shown;
  (void)sink;
  return 0;
}
