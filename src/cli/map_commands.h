// The two subcommands that need only map files: `diff-maps` compares two maps
// tile by tile, `map-info` prints their size facts as JSON. Both read maps
// with the map reader alone (no DM environment) and write to the streams they
// are given, so tests can capture what they print.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tessarine {

/// `diff-maps LEFT RIGHT`: prints the differing tiles; returns the exit status.
int run_diff_maps(const std::string& left, const std::string& right, std::FILE* out = stdout,
                  std::FILE* err = stderr);

/// `map-info [--json] FILES...`: prints the maps' facts as JSON; returns the exit status.
int run_map_info(bool json, const std::vector<std::string>& files, std::FILE* out = stdout,
                 std::FILE* err = stderr);

}  // namespace tessarine
