// Lexes a generated DM code base of realistic shape (type trees, vars, procs
// with indented bodies, strings with embedded expressions, comments, numbers)
// and prints the throughput. Run the Release build.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "tarnwick/lexer.h"

namespace {

// Size of the generated text.
constexpr std::size_t kTargetBytes = std::size_t{24} << 20;
// Passes over the text; the best one is reported, which filters out time
// lost to other processes on a shared machine.
constexpr int kRuns = 10;

std::string generate() {
  std::string out;
  out.reserve(kTargetBytes + 4096);
  static const char* const kNames[] = {"item", "weapon", "gun", "tool", "machinery",
                                       "structure", "effect", "mob", "living", "carbon"};
  unsigned seed = 12345;
  auto rnd = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (std::size_t i = 0; out.size() < kTargetBytes; ++i) {
    const char* a = kNames[rnd(10)];
    const char* b = kNames[rnd(10)];
    fmt::format_to(std::back_inserter(out),
                   "/// Documentation for the {0} {1} variant number {2}.\n"
                   "/obj/{0}/{1}_{2}\n"
                   "\tname = \"{1} {2}\"\n"
                   "\tdesc = \"A [src.name] that weighs [weight * 2] units.\"\n"
                   "\ticon = 'icons/obj/{0}.dmi'\n"
                   "\ticon_state = \"{1}\"\n"
                   "\tvar/weight = {3}\n"
                   "\tvar/ratio = {4}.{5}\n"
                   "\tvar/flags = 0x{6:X} | (1 << {7})\n"
                   "\tvar/list/contents_cache = list(\"a\" = 1, \"b\" = 2)\n"
                   "\n"
                   "/obj/{0}/{1}_{2}/proc/use(mob/user, atom/target)\n"
                   "\tif(!user || user.stat != CONSCIOUS)\n"
                   "\t\treturn FALSE // cannot act\n"
                   "\tfor(var/i in 1 to weight)\n"
                   "\t\ttarget.take_damage(i * ratio, BRUTE)\n"
                   "\t/* block comment\n"
                   "\t   spanning lines */\n"
                   "\tuser.visible_message(\"<span class='notice'>[user] uses [src] on [target]!</span>\")\n"
                   "\treturn weight >= 10 ? TRUE : FALSE\n"
                   "\n",
                   a, b, i, rnd(1000), rnd(100), rnd(1000), rnd(65536), rnd(24));
  }
  return out;
}

}  // namespace

int main() {
  const std::string text = generate();
  double best = 0;
  std::size_t count = 0;
  for (int run = 0; run < kRuns; ++run) {
    tarnwick::error::Context ctx;
    tarnwick::lexer::Lexer lexer(ctx, 1, text);
    const auto start = std::chrono::steady_clock::now();
    std::size_t n = 0;
    while (auto t = lexer.next()) ++n;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!ctx.errors.empty()) {
      std::fprintf(stderr, "unexpected diagnostic: %s\n", ctx.errors[0].description.c_str());
      return 1;
    }
    const double mbps = static_cast<double>(text.size()) / (1024.0 * 1024.0) / took.count();
    if (mbps > best) best = mbps;
    count = n;
  }
  std::printf("lexed %.1f MB, %zu tokens: %.0f MB/s\n",
              static_cast<double>(text.size()) / (1024.0 * 1024.0), count, best);
  return 0;
}
