// Lexes a generated DM code base of realistic shape (type trees, vars, procs
// with indented bodies, strings with embedded expressions, comments, numbers)
// and prints the throughput. Run the Release build. Each pass is timed on its
// own; the best and the median pass are reported, in wall time and in the
// thread's CPU time, which filter out time lost to other processes on a shared
// machine. `--small` lexes a small text once, for a run under callgrind;
// `--runs N` sets the number of passes; `--next` reads through `next` instead
// of `next_into`; `--env` lexes the files of the load benchmark instead.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "generate_env.h"
#include "tarnwick/lexer.h"

namespace {

// Size of the generated text.
constexpr std::size_t kTargetBytes = std::size_t{24} << 20;
// Size of the text for `--small`, lexed once.
constexpr std::size_t kSmallBytes = std::size_t{2} << 20;
// Passes over the text unless `--runs` says otherwise.
constexpr int kDefaultRuns = 15;
// The shape of the load benchmark's files.
constexpr int kEnvTypesPerFile = 16;
constexpr int kEnvStatements = 24;

std::string generate(std::size_t target) {
  std::string out;
  out.reserve(target + 4096);
  static const char* const kNames[] = {"item", "weapon", "gun", "tool", "machinery",
                                       "structure", "effect", "mob", "living", "carbon"};
  unsigned seed = 12345;
  auto rnd = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (std::size_t i = 0; out.size() < target; ++i) {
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

// The load benchmark's files, one after another.
std::string generate_env(std::size_t target) {
  std::string out;
  for (int file = 0; out.size() < target; ++file) {
    out += tessarine::bench::detail::generate_file(file, kEnvTypesPerFile, kEnvStatements);
  }
  return out;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One pass over the text; the token count. Kept out of line so that a
// profiler can tell the lexing from the generation
// (`valgrind --tool=callgrind --toggle-collect='*lex_pass*'`).
[[gnu::noinline]] std::size_t lex_pass(tarnwick::lexer::Lexer& lexer, bool use_next) {
  std::size_t n = 0;
  if (use_next) {
    while (auto t = lexer.next()) ++n;
    return n;
  }
  std::optional<tarnwick::lexer::LocatedToken> slot;
  for (;;) {
    slot.reset();
    lexer.next_into(slot);
    if (!slot) return n;
    ++n;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bool small = false;
  bool use_next = false;
  bool env = false;
  int runs = kDefaultRuns;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--small") == 0) {
      small = true;
      runs = 1;
    } else if (std::strcmp(argv[i], "--next") == 0) {
      use_next = true;
    } else if (std::strcmp(argv[i], "--env") == 0) {
      env = true;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_lexer [--small] [--runs N] [--next] [--env]\n");
      return 2;
    }
  }
  const std::size_t target = small ? kSmallBytes : kTargetBytes;
  const std::string text = env ? generate_env(target) : generate(target);
  const double mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  std::vector<double> wall_rates, cpu_rates;
  std::size_t count = 0;
  for (int run = 0; run < runs; ++run) {
    tarnwick::error::Context ctx;
    tarnwick::lexer::Lexer lexer(ctx, 1, text);
    const double cpu_start = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const std::size_t n = lex_pass(lexer, use_next);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double cpu = thread_cpu_seconds() - cpu_start;
    if (!ctx.errors.empty()) {
      std::fprintf(stderr, "unexpected diagnostic: %s\n", ctx.errors[0].description.c_str());
      return 1;
    }
    wall_rates.push_back(mb / took.count());
    cpu_rates.push_back(mb / cpu);
    count = n;
  }
  std::printf("lexed %.1f MB of %s, %zu tokens (%.2f bytes each) through %s, %d passes\n", mb,
              env ? "load benchmark files" : "code", count,
              static_cast<double>(text.size()) / static_cast<double>(count),
              use_next ? "next" : "next_into", runs);
  std::printf("wall: best %.0f MB/s, median %.0f MB/s; CPU: best %.0f MB/s, median %.0f MB/s\n",
              *std::max_element(wall_rates.begin(), wall_rates.end()), median(wall_rates),
              *std::max_element(cpu_rates.begin(), cpu_rates.end()), median(cpu_rates));
  return 0;
}
