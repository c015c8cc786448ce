// Reads a generated 255 x 255 x 4 map with a few thousand dictionary entries,
// each with var overrides, in both grid layouts (a block per level, a block
// per column), and prints the best time of several reads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "tools/dmm.h"

namespace {

constexpr int kSide = 255;
constexpr int kLevels = 4;
// The first letter of a key is k / 2704, so 3000 keys use just 'a' and 'b' there.
constexpr int kKeys = 3000;
constexpr int kRounds = 5;

// Writes k as three base-52 digits, a to z for 0 to 25 and A to Z for 26 to 51. For k = 2999 the
// digits are 1, 5 and 35, which gives "bfJ". The fixed width matters because grid rows join keys
// with no separator.
std::string key(int k) {
  std::string digits;
  for (int d : {k / 2704, k / 52 % 52, k % 52}) digits += static_cast<char>(d < 26 ? 'a' + d : 'A' + d - 26);
  return digits;
}

std::string dictionary() {
  std::string text;
  for (int k = 0; k < kKeys; ++k) {
    // Doubled braces are fmt's escape for a literal brace. The moduli vary the overrides from
    // entry to entry: dir cycles through 1, 2, 4 and 8, and pixel_x runs from -16 to 15.
    fmt::format_to(std::back_inserter(text),
                   "\"{}\" = (/obj/item/thing_{}{{dir = {}; name = \"thing {}\"; pixel_x = {}}},"
                   "/turf/open/floor{{icon_state = \"floor{}\"; color = \"#ffeecc\"}},/area/station/room_{})\n",
                   key(k), k % 97, 1 << (k % 4), k, k % 32 - 16, k % 7, k % 13);
  }
  return text;
}

// The modulus keeps the result inside the dictionary, so a grid can't name an undefined key. Both
// layouts call this with the same arguments and so describe the same tiles.
int tile(int x, int y, int z) { return (x * 31 + y * 17 + z * 7) % kKeys; }

std::string level_layout() {
  std::string text = dictionary();
  for (int z = 1; z <= kLevels; ++z) {
    fmt::format_to(std::back_inserter(text), "\n(1,1,{}) = {{\"\n", z);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) text += key(tile(x, y, z));
      text += "\n";
    }
    text += "\"}\n";
  }
  return text;
}

std::string column_layout() {
  std::string text = dictionary();
  for (int z = 1; z <= kLevels; ++z)
    for (int x = 0; x < kSide; ++x) {
      // Block coordinates start at 1 while x counts from 0, hence x + 1. Each block is one tile
      // wide, which makes 255 * 4 = 1020 blocks.
      fmt::format_to(std::back_inserter(text), "({},1,{}) = {{\"\n", x + 1, z);
      for (int y = 0; y < kSide; ++y) fmt::format_to(std::back_inserter(text), "{}\n", key(tile(x, y, z)));
      text += "\"}\n";
    }
  return text;
}

void measure(const char* name, const std::string& text) {
  double best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    // Only the read is timed: the text is built beforehand, and the result is destroyed at the end
    // of the round, after the clock has stopped.
    auto result = tessarine::dmm::Map::from_bytes(text);
    auto end = std::chrono::steady_clock::now();
    if (auto* err = std::get_if<tarnwick::error::DMError>(&result)) {
      std::printf("%s: load failed: %s\n", name, err->display().c_str());
      return;
    }
    best = std::min(best, std::chrono::duration<double>(end - start).count());
  }
  std::printf("%-14s %6.2f MB  %8.1f ms  %7.1f MB/s\n", name, text.size() / 1e6, best * 1e3,
              text.size() / 1e6 / best);
}

}  // namespace

int main() {
  std::printf("map %dx%dx%d, %d keys with overrides, best of %d\n", kSide, kSide, kLevels, kKeys, kRounds);
  measure("level blocks", level_layout());
  measure("column blocks", column_layout());
  return 0;
}
