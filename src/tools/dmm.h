// The map model and the map-file reader. A map file is a dictionary of tile
// contents under short base-52 keys followed by blocks of keys for the grid;
// the reader walks its bytes once and folds every var override on the spot,
// so a loaded map needs no DM environment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/constants.h"
#include "tarnwick/error.h"
#include "tarnwick/ordered_map.h"
#include "tools/grid.h"

namespace tessarine::dmm {

using tarnwick::error::DMError;
using tarnwick::error::Location;

/// Number of one dictionary entry, written in the file as base-52 digits.
using Key = std::uint16_t;
/// "ymo": 65535 is never a key.
inline constexpr Key kMaxKey = 65534;

/// The folded value of one var override.
using Value = tarnwick::constants::Constant;

/// One object of a tile's content.
struct Prefab {
  std::string path;                 // exactly as written; may be empty
  tarnwick::OrderedMap<Value> vars;  // overrides in file order; a repeat moves to the end
};

/// The content of one dictionary entry.
using PrefabList = std::vector<Prefab>;

struct Map {
  std::uint8_t key_length = 0;
  std::map<Key, PrefabList> dictionary;
  /// Axes (z, y, x); y counts rows downward from the first row of a block.
  Grid3<Key> grid{1, 1, 1, 0};

  /// Reads a map file; on failure the partly read map is dropped.
  static std::variant<Map, DMError> from_file(const std::string& path);
  /// Reads a map from bytes already in memory.
  static std::variant<Map, DMError> from_bytes(std::string_view bytes);

  /// The extents (x, y, z).
  std::array<std::size_t, 3> dim_xyz() const { return {grid.dim_x(), grid.dim_y(), grid.dim_z()}; }
  /// The entry of `key`, or null when the dictionary has none.
  const PrefabList* entry(Key key) const;
};

namespace read {

/// The largest grid the reader builds, in tiles: well above any real map (a
/// 255 x 255 map with 100 levels is 6.5 million), low enough that a corrupt
/// header cannot make it allocate without bound.
inline constexpr std::size_t kMaxGridTiles = std::size_t{1} << 24;
/// The most tiles the reader remembers outside the box of the grid limit
/// (rows that run on below the last block, coordinates of 0): real maps have
/// none, and each costs far more memory than the bytes that wrote it.
inline constexpr std::size_t kMaxFarTiles = std::size_t{1} << 20;

/// Reads the file at `path` into `map`; stops at the first error.
std::optional<DMError> parse_map(Map& map, const std::string& path);
/// Reads the bytes of a map file into `map`; stops at the first error.
std::optional<DMError> parse_map_bytes(Map& map, std::string_view bytes);
/// One base-52 digit step: `key` * 52 + the digit `c`.
std::variant<Key, DMError> advance_key(Location location, Key key, char c);

}  // namespace read

}  // namespace tessarine::dmm
