#include "tools/dmm.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "tarnwick/lexer.h"

namespace tessarine::dmm {

using tarnwick::error::kUnknownFile;

const PrefabList* Map::entry(Key key) const {
  auto it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : &it->second;
}

std::variant<Map, DMError> Map::from_file(const std::string& path) {
  Map map;
  if (auto err = read::parse_map(map, path)) return std::move(*err);
  return map;
}

std::variant<Map, DMError> Map::from_bytes(std::string_view bytes) {
  Map map;
  if (auto err = read::parse_map_bytes(map, bytes)) return std::move(*err);
  return map;
}

namespace read {
namespace {

// The longest key the 8-bit digit count can describe.
constexpr unsigned kMaxKeyDigits = std::numeric_limits<std::uint8_t>::max();
using tarnwick::lexer::kMaxColumn;
using tarnwick::lexer::kMaxLine;

// Up to this many overrides in one prefab, repeated names are found by
// comparing each pair; beyond it, by a hash set.
constexpr std::size_t kLinearRepeatScan = 16;

// Bytes removed from the end of a var name.
constexpr std::string_view kNameTrailingSpace = "\x09\x0a\x0b\x0c\x0d\x20\x85\xa0";

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A byte as a character in its quoted debug form: 'a', '\n', '\u{7f}'.
std::string char_debug(unsigned char c) {
  std::string out = "'";
  switch (c) {
    case '\\': out += "\\\\"; break;
    case '\'': out += "\\'"; break;
    case '"': out += "\\\""; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    default:
      // Controls, the C1 range, the no-break space and the soft hyphen do not print.
      if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD)
        out += fmt::format("\\u{{{:x}}}", c);
      else
        append_utf8(out, c);
  }
  out += "'";
  return out;
}

// Names and paths: UTF-8 when valid, otherwise one Latin-1 character per byte.
std::string decode(std::string bytes) { return tarnwick::lexer::from_utf8_or_latin1(std::move(bytes)); }

struct Tile {
  std::uint64_t x, y, z;
};

// Tiles far outside the grid a map can have: an open-addressing hash table.
class TileTable {
 public:
  /// Records `key` for `tile`; false when the tile already has a key.
  bool insert(const Tile& tile, Key key) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(tile) & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.key_plus_one == 0) {
        slot = {tile, std::uint32_t{key} + 1};
        ++used_;
        return true;
      }
      if (slot.tile.x == tile.x && slot.tile.y == tile.y && slot.tile.z == tile.z) return false;
    }
  }

  /// The key of `tile`, or none.
  std::optional<Key> find(const Tile& tile) const {
    if (used_ == 0) return std::nullopt;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(tile) & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.key_plus_one == 0) return std::nullopt;
      if (slot.tile.x == tile.x && slot.tile.y == tile.y && slot.tile.z == tile.z)
        return static_cast<Key>(slot.key_plus_one - 1);
    }
  }

 private:
  struct Slot {
    Tile tile;
    std::uint32_t key_plus_one;  // 0: empty slot
  };

  static std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    return h ^ (h >> 31);
  }
  static std::size_t hash(const Tile& t) { return static_cast<std::size_t>(mix(mix(mix(t.x) ^ t.y) ^ t.z)); }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    used_ = 0;
    for (const Slot& slot : old)
      if (slot.key_plus_one != 0) insert(slot.tile, static_cast<Key>(slot.key_plus_one - 1));
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// The tiles read so far with their keys. Maps write tiles densely, level by
// level or column by column, so most go into a box of cells indexed by their
// coordinates (from 1) that grows by doubling; a tile the box cannot grow to
// hold within the grid limit (or one with a coordinate of 0) goes to a hash
// table instead, which holds at most `kMaxFarTiles` of them.
class TileStore {
 public:
  enum class Insert : std::uint8_t { Added, Repeated, TooManyFar };

  /// Records `key` for `tile`.
  Insert insert(const Tile& tile, Key key) {
    if (far_.find(tile)) return Insert::Repeated;
    if (in_box(tile) || grow_to(tile)) {
      std::uint32_t& cell = box_[box_index(tile)];
      if (cell != 0) return Insert::Repeated;
      cell = std::uint32_t{key} + 1;
      high_x_ = std::max<std::size_t>(high_x_, tile.x);
      high_y_ = std::max<std::size_t>(high_y_, tile.y);
      high_z_ = std::max<std::size_t>(high_z_, tile.z);
      return Insert::Added;
    }
    if (far_count_ == kMaxFarTiles) return Insert::TooManyFar;
    if (!far_.insert(tile, key)) return Insert::Repeated;
    ++far_count_;
    return Insert::Added;
  }

  /// The key of `tile`, or none.
  std::optional<Key> find(const Tile& tile) const {
    if (in_box(tile)) {
      if (std::uint32_t cell = box_[box_index(tile)]; cell != 0) return static_cast<Key>(cell - 1);
    }
    return far_.find(tile);
  }

 private:
  bool in_box(const Tile& t) const {
    return t.x != 0 && t.y != 0 && t.z != 0 && t.x <= nx_ && t.y <= ny_ && t.z <= nz_;
  }
  std::size_t box_index(const Tile& t) const { return ((t.z - 1) * ny_ + (t.y - 1)) * nx_ + (t.x - 1); }

  // Grows the box to hold `t` as well as every tile it holds now; false when
  // that would pass the grid limit.
  bool grow_to(const Tile& t) {
    if (t.x == 0 || t.y == 0 || t.z == 0) return false;
    if (t.x > kMaxGridTiles || t.y > kMaxGridTiles || t.z > kMaxGridTiles) return false;
    // What the stored tiles and `t` need, not what the box happens to hold:
    // an earlier doubling must not make a later level fall out of the box.
    const std::uint64_t want[3] = {std::max<std::uint64_t>(t.z, high_z_), std::max<std::uint64_t>(t.y, high_y_),
                                   std::max<std::uint64_t>(t.x, high_x_)};
    auto cells = [](const std::uint64_t d[3]) { return Grid3<Key>::element_count(d[0], d[1], d[2]); };
    auto fits = [&](const std::uint64_t d[3]) {
      auto n = cells(d);
      return n && *n <= kMaxGridTiles;
    };
    if (!fits(want)) return false;
    const std::size_t have[3] = {nz_, ny_, nx_};
    std::uint64_t doubled[3];
    for (int i = 0; i < 3; ++i) doubled[i] = want[i] > have[i] ? std::max<std::uint64_t>(want[i], 2 * have[i]) : have[i];
    const std::uint64_t* dims = fits(doubled) ? doubled : want;

    std::vector<std::uint32_t> bigger(*cells(dims), 0);
    for (std::size_t z = 0; z < high_z_; ++z)
      for (std::size_t y = 0; y < high_y_; ++y)
        std::copy_n(box_.begin() + static_cast<std::ptrdiff_t>((z * ny_ + y) * nx_), high_x_,
                    bigger.begin() + static_cast<std::ptrdiff_t>((z * dims[1] + y) * dims[2]));
    box_ = std::move(bigger);
    nz_ = dims[0];
    ny_ = dims[1];
    nx_ = dims[2];
    return true;
  }

  std::vector<std::uint32_t> box_;  // key + 1; 0: no key yet
  std::size_t nz_ = 0, ny_ = 0, nx_ = 0;
  std::size_t high_z_ = 0, high_y_ = 0, high_x_ = 0;  // the largest coordinates stored in the box
  TileTable far_;
  std::size_t far_count_ = 0;
};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

enum class Axis : std::uint8_t { X, Y, Z };

// One pass over the bytes of a map file.
class Reader {
 public:
  Reader(Map& map, std::string_view bytes) : map_(map), bytes_(bytes) {}

  std::optional<DMError> run() {
    std::size_t i = 0;
    for (; i < bytes_.size() && !in_grid_; ++i) {
      if (auto err = check_position()) return err;
      if (auto err = dictionary_byte(static_cast<unsigned char>(bytes_[i]))) return err;
      advance(bytes_[i]);
    }
    for (; i < bytes_.size(); ++i) {
      if (auto err = check_position()) return err;
      if (auto err = grid_byte(static_cast<unsigned char>(bytes_[i]))) return err;
      advance(bytes_[i]);
    }
    return finish();
  }

 private:
  Location here() const { return Location(kUnknownFile, line_, column_); }

  // The column and line counters stop at their limits; the byte that would
  // need a position past them ends the load.
  std::optional<DMError> check_position() const {
    if (column_full_)
      return DMError(here(), fmt::format("per-line column limit of {} exceeded", kMaxColumn));
    if (lines_full_) return DMError(here(), fmt::format("per-file line limit of {} exceeded", kMaxLine));
    return std::nullopt;
  }
  void advance(char c) {
    if (c == '\n') {
      if (line_ == kMaxLine) {
        lines_full_ = true;
      } else {
        ++line_;
        column_ = 1;
      }
    } else if (column_ == kMaxColumn) {
      column_full_ = true;
    } else {
      ++column_;
    }
  }

  // ---- dictionary part ----

  std::optional<DMError> dictionary_byte(unsigned char c) {
    if (c == '\n' || c == '\r') {
      in_comment_ = false;
      comment_mark_ = false;
      return std::nullopt;
    }
    if (in_comment_) return std::nullopt;
    if (c == '\t') return std::nullopt;
    if (!in_key_ && !in_quote_) {
      if (c == '/') {
        if (comment_mark_) {
          in_comment_ = true;
          return std::nullopt;
        }
        comment_mark_ = true;
      } else {
        comment_mark_ = false;
      }
    }

    if (in_key_) return key_byte(c);
    if (!in_list_) return top_level_byte(c);
    if (!in_vars_) return list_byte(c);
    if (in_quote_) {
      quoted_byte(c);
      return std::nullopt;
    }
    return var_block_byte(c);
  }

  std::optional<DMError> top_level_byte(unsigned char c) {
    if (c == '"') {
      in_key_ = true;
      entry_completed_ = false;
    } else if (c == '(') {
      if (entry_completed_) {
        in_grid_ = true;  // this "(" opens the first coordinate block
        in_coords_ = true;
      } else {
        in_list_ = true;
        entry_completed_ = false;
      }
    }
    return std::nullopt;
  }

  std::optional<DMError> key_byte(unsigned char c) {
    if (c == '"') {
      in_key_ = false;
      if (map_.key_length != 0 && map_.key_length != key_digits_)
        return DMError(here(), fmt::format("inconsistent key length: expected {} characters, found {}",
                                           map_.key_length, key_digits_));
      map_.key_length = key_digits_;
      return std::nullopt;
    }
    return push_key_digit(c);
  }

  std::optional<DMError> push_key_digit(unsigned char c) {
    // Letters below the key limit are the whole of a well-formed grid; only
    // the others go through `advance_key` for its diagnostic.
    std::uint32_t next = 0;
    if (c >= 'a' && c <= 'z')
      next = std::uint32_t{key_} * 52 + (c - 'a');
    else if (c >= 'A' && c <= 'Z')
      next = std::uint32_t{key_} * 52 + (c - 'A' + 26);
    else
      next = kMaxKey + 1;
    if (next > kMaxKey) {
      auto checked = advance_key(here(), key_, static_cast<char>(c));
      return std::move(std::get<DMError>(checked));
    }
    if (key_digits_ == kMaxKeyDigits)
      return DMError(here(), fmt::format("key longer than {} characters", kMaxKeyDigits));
    key_ = static_cast<Key>(next);
    ++key_digits_;
    return std::nullopt;
  }

  std::optional<DMError> list_byte(unsigned char c) {
    switch (c) {
      case ')':
        end_prefab();
        map_.dictionary.insert_or_assign(key_, std::move(entry_));
        entry_.clear();
        key_ = 0;
        key_digits_ = 0;
        in_list_ = false;
        entry_completed_ = true;
        break;
      case ',':
        end_prefab();
        break;
      case '{':
        prefab_.path = decode(std::move(collected_));
        collected_.clear();
        in_vars_ = true;
        break;
      default:
        collected_.push_back(static_cast<char>(c));
    }
    return std::nullopt;
  }

  void end_prefab() {
    if (prefab_.path.empty() && !collected_.empty()) {
      prefab_.path = decode(std::move(collected_));
      collected_.clear();
    }
    take_vars();
    entry_.push_back(std::move(prefab_));
    prefab_ = Prefab{};
  }

  // A name set again moves to the end with its new value, which leaves each
  // name once, where it was set last. Moving entries one by one in the map
  // would cost the whole list per repeat, so the overrides are kept in file
  // order and each one last set goes in once the prefab ends.
  void take_vars() {
    const std::size_t n = vars_.size();
    if (n == 0) return;
    last_set_.assign(n, true);
    if (n <= kLinearRepeatScan) {
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n && last_set_[i]; ++j)
          if (vars_[i].first == vars_[j].first) last_set_[i] = false;
    } else {
      std::unordered_set<std::string_view> later;
      for (std::size_t i = n; i-- > 0;) last_set_[i] = later.insert(vars_[i].first).second;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (last_set_[i]) prefab_.vars.insert_at_end(std::move(vars_[i].first), std::move(vars_[i].second));
    vars_.clear();
  }

  void quoted_byte(unsigned char c) {
    collected_.push_back(static_cast<char>(c));
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_quote_ = false;
    }
  }

  std::optional<DMError> var_block_byte(unsigned char c) {
    if (skip_space_) {
      skip_space_ = false;
      if (c == ' ') return std::nullopt;
    }
    switch (c) {
      case '=':
        if (!pending_name_) {
          std::string name = std::move(collected_);
          collected_.clear();
          name.erase(name.find_last_not_of(kNameTrailingSpace) + 1);
          pending_name_ = std::move(name);
          skip_space_ = true;
        } else {
          collected_.push_back('=');
        }
        return std::nullopt;
      case ';': {
        auto err = end_var();
        skip_space_ = true;
        return err;
      }
      case '}':
        in_vars_ = false;
        skip_space_ = false;
        if (pending_name_) return end_var();
        return std::nullopt;
      case '"':
        collected_.push_back('"');
        in_quote_ = true;
        return std::nullopt;
      default:
        collected_.push_back(static_cast<char>(c));
        return std::nullopt;
    }
  }

  std::optional<DMError> end_var() {
    std::string name = decode(pending_name_ ? std::move(*pending_name_) : std::string());
    pending_name_.reset();
    auto folded = tarnwick::constants::evaluate_str(here(), collected_);
    collected_.clear();
    if (auto* err = std::get_if<DMError>(&folded)) return std::move(*err);
    vars_.emplace_back(std::move(name), std::get<Value>(std::move(folded)));
    return std::nullopt;
  }

  // ---- grid part ----

  std::optional<DMError> grid_byte(unsigned char c) {
    if (in_coords_) return coord_byte(c);
    if (in_key_block_) return key_block_byte(c);
    if (c == '"') {
      in_key_block_ = true;
      block_saw_newline_ = false;
    } else if (c == '(') {
      in_coords_ = true;
    }
    return std::nullopt;
  }

  std::optional<DMError> coord_byte(unsigned char c) {
    if (c >= '0' && c <= '9') {
      // Numbers past 64 bits stop at the largest one; the grid limit refuses them.
      std::uint64_t n = 0;
      if (__builtin_mul_overflow(number_, std::uint64_t{10}, &n)) n = std::numeric_limits<std::uint64_t>::max();
      number_ = sat_add(n, static_cast<std::uint64_t>(c - '0'));
      return std::nullopt;
    }
    if (c == ',' || c == ')') {
      if ((c == ',') != (axis_ != Axis::Z)) return DMError(here(), "Incorrect number of coordinates");
      switch (axis_) {
        case Axis::X:
          x_ = start_x_ = number_;
          max_x_ = std::max(max_x_, number_);
          axis_ = Axis::Y;
          break;
        case Axis::Y:
          y_ = number_;
          max_y_ = std::max(max_y_, number_);
          axis_ = Axis::Z;
          break;
        case Axis::Z:
          z_ = number_;
          max_z_ = std::max(max_z_, number_);
          axis_ = Axis::X;
          in_coords_ = false;
          break;
      }
      number_ = 0;
      return std::nullopt;
    }
    return DMError(here(), fmt::format("bad digit {} in map coordinate", c));
  }

  std::optional<DMError> key_block_byte(unsigned char c) {
    switch (c) {
      case '\n':
        if (block_saw_newline_) y_ = sat_add(y_, 1);
        block_saw_newline_ = true;
        x_ = start_x_;
        return std::nullopt;
      case '\r':
        return std::nullopt;
      case '"':
        in_key_block_ = false;
        if (y_ > 0) --y_;  // a block of one header row with no row break stays on it
        return std::nullopt;
      default:
        break;
    }
    if (map_.key_length == 0) return DMError(here(), "grid keys cannot be read: the dictionary keys have no characters");
    if (auto err = push_key_digit(c)) return err;
    if (key_digits_ < map_.key_length) return std::nullopt;
    Tile tile{x_, y_, z_};
    max_x_ = std::max(max_x_, x_);
    // Once the grid is sure to pass the limit the load fails at the end of
    // the file; its tiles are no longer kept.
    if (!grid_too_large()) {
      switch (tiles_.insert(tile, key_)) {
        case TileStore::Insert::Added:
          break;
        case TileStore::Insert::Repeated:
          return DMError(here(), fmt::format("multiple entries for ({}, {}, {})", x_, y_, z_));
        case TileStore::Insert::TooManyFar:
          return DMError(here(), fmt::format("more than {} tiles lie outside a grid of {} tiles", kMaxFarTiles,
                                             kMaxGridTiles));
      }
    }
    x_ = sat_add(x_, 1);
    key_ = 0;
    key_digits_ = 0;
    return std::nullopt;
  }

  // The extents only grow, so once those known so far pass the limit the
  // grid at the end of the file will too.
  bool grid_too_large() const {
    if (max_x_ > kMaxGridTiles || max_z_ > kMaxGridTiles) return true;
    auto count = Grid3<Key>::element_count(max_z_, max_y_, max_x_);
    return !count || *count > kMaxGridTiles;
  }

  // ---- end of file ----

  std::optional<DMError> finish() {
    Location end = here();
    const std::uint64_t ext_x = max_x_;
    const std::uint64_t ext_y = std::max(max_y_, y_);
    const std::uint64_t ext_z = max_z_;
    auto count = Grid3<Key>::element_count(ext_z, ext_y, ext_x);
    if (!count || *count > kMaxGridTiles || ext_x > kMaxGridTiles || ext_y > kMaxGridTiles ||
        ext_z > kMaxGridTiles)
      return DMError(end, fmt::format("map grid of {} by {} by {} tiles exceeds the limit of {} tiles", ext_x,
                                      ext_y, ext_z, kMaxGridTiles));

    Grid3<Key> grid(ext_z, ext_y, ext_x, 0);
    // A missing tile gets 0; the error names the last one in z, y, x order.
    // A grid with an empty extent has no tiles to visit, however long its
    // other extents are.
    std::optional<Tile> missing;
    std::size_t at = 0;
    if (*count != 0) {
      for (std::uint64_t z = 1; z <= ext_z; ++z)
        for (std::uint64_t y = 1; y <= ext_y; ++y)
          for (std::uint64_t x = 1; x <= ext_x; ++x, ++at) {
            if (auto key = tiles_.find({x, y, z}))
              grid.cells()[at] = *key;
            else
              missing = Tile{x, y, z};
          }
    }
    if (missing) return DMError(end, fmt::format("no value for tile ({}, {}, {})", missing->x, missing->y, missing->z));
    map_.grid = std::move(grid);
    return std::nullopt;
  }

  Map& map_;
  std::string_view bytes_;
  std::uint32_t line_ = 1;
  std::uint16_t column_ = 1;
  bool column_full_ = false;
  bool lines_full_ = false;

  // dictionary
  bool comment_mark_ = false;
  bool in_comment_ = false;
  bool in_key_ = false;
  bool in_list_ = false;
  bool in_vars_ = false;
  bool in_quote_ = false;
  bool escaped_ = false;
  bool skip_space_ = false;
  bool entry_completed_ = false;
  Key key_ = 0;
  std::uint8_t key_digits_ = 0;
  std::string collected_;
  std::optional<std::string> pending_name_;
  Prefab prefab_;
  std::vector<std::pair<std::string, Value>> vars_;  // the current prefab's overrides as set
  std::vector<bool> last_set_;
  PrefabList entry_;

  // grid
  bool in_grid_ = false;
  bool in_coords_ = false;
  bool in_key_block_ = false;
  bool block_saw_newline_ = false;
  Axis axis_ = Axis::X;
  std::uint64_t number_ = 0;
  std::uint64_t x_ = 0, y_ = 0, z_ = 0;
  std::uint64_t start_x_ = 0;
  std::uint64_t max_x_ = 0, max_y_ = 0, max_z_ = 0;
  TileStore tiles_;
};

}  // namespace

std::variant<Key, DMError> advance_key(Location location, Key key, char c) {
  unsigned digit = 0;
  if (c >= 'a' && c <= 'z')
    digit = static_cast<unsigned>(c - 'a');
  else if (c >= 'A' && c <= 'Z')
    digit = static_cast<unsigned>(c - 'A') + 26;
  else
    return DMError(location, "Not a base-52 character: " + char_debug(static_cast<unsigned char>(c)));
  // Computed wide, so the limit is checked before anything wraps to 16 bits.
  std::uint32_t next = std::uint32_t{key} * 52 + digit;
  if (next > kMaxKey) return DMError(location, "Key overflow, max is 'ymo'");
  return static_cast<Key>(next);
}

std::optional<DMError> parse_map_bytes(Map& map, std::string_view bytes) { return Reader(map, bytes).run(); }

std::optional<DMError> parse_map(Map& map, const std::string& path) {
  auto bytes = tarnwick::lexer::buffer_file(kUnknownFile, path);
  if (auto* err = std::get_if<DMError>(&bytes)) return std::move(*err);
  return parse_map_bytes(map, std::get<tarnwick::lexer::FileText>(bytes).view());
}

}  // namespace read
}  // namespace tessarine::dmm
