// Evaluates the kinds of variable values a large map dictionary holds (texts,
// numbers, resources, prefabs, lists, rgb() calls), one evaluate_str call per
// value as the map reader makes them, and prints values per second. Run the
// Release build.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/constants.h"

namespace {

// One value per tile of a 255 x 255 level.
constexpr std::size_t kValues = 255 * 255;
// Passes over the values; the best one is reported.
constexpr int kRuns = 5;

std::vector<std::string> generate() {
  std::vector<std::string> out;
  out.reserve(kValues);
  unsigned seed = 424242;
  auto rnd = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (std::size_t i = 0; i < kValues; ++i) {
    switch (rnd(8)) {
      case 0: out.push_back(fmt::format("\"Engineering Hallway {}\"", i)); break;
      case 1: out.push_back(fmt::format("{}", rnd(100000))); break;
      case 2: out.push_back(fmt::format("{}.{}", rnd(100), rnd(1000))); break;
      case 3: out.push_back(fmt::format("'icons/obj/item_{}.dmi'", rnd(50))); break;
      case 4: out.push_back(fmt::format("-{}", rnd(32))); break;
      case 5: out.push_back(fmt::format("/obj/item/tool_{}", rnd(40))); break;
      case 6: out.push_back(fmt::format("list(\"a\" = {}, \"b\" = {}, {})", rnd(9), rnd(9), rnd(9))); break;
      default: out.push_back(fmt::format("rgb({}, {}, {})", rnd(256), rnd(256), rnd(256))); break;
    }
  }
  return out;
}

}  // namespace

int main() {
  const std::vector<std::string> values = generate();
  double best = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t failures = 0;
    for (const auto& v : values) {
      auto r = tarnwick::constants::evaluate_str(tarnwick::error::Location(65535, 1, 1), v);
      if (std::holds_alternative<tarnwick::error::DMError>(r)) ++failures;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (failures != 0) {
      std::fprintf(stderr, "%zu values did not evaluate\n", failures);
      return 1;
    }
    const double per_second = static_cast<double>(values.size()) / took.count();
    if (per_second > best) best = per_second;
  }
  std::printf("evaluated %zu map values: %.0f values/s (%.2f us each)\n", values.size(), best, 1e6 / best);
  return 0;
}
