// Map files laid out the way map editors write them (a row of keys per line
// inside level blocks, or a column per block with one prefab and one var per
// line), large generated ones, and hostile ones that must be refused cleanly.
#include "tools/dmm.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tessarine::dmm {
namespace {

using tarnwick::constants::Constant;

std::variant<Map, DMError> read(std::string_view bytes) { return Map::from_bytes(bytes); }

Map load(std::string_view bytes) {
  auto result = read(bytes);
  if (auto* err = std::get_if<DMError>(&result)) {
    ADD_FAILURE() << "load failed: " << err->display();
    return Map{};
  }
  return std::get<Map>(std::move(result));
}

std::string load_error(std::string_view bytes) {
  auto result = read(bytes);
  if (auto* err = std::get_if<DMError>(&result)) return err->display();
  return "(loaded)";
}

std::string key_text(int k, int digits) {
  std::string out(static_cast<std::size_t>(digits), 'a');
  for (int i = digits - 1; i >= 0; --i, k /= 52) {
    int d = k % 52;
    out[static_cast<std::size_t>(i)] = static_cast<char>(d < 26 ? 'a' + d : 'A' + d - 26);
  }
  return out;
}

// The content of a map, written out in either layout.
struct Obj {
  std::string path;
  std::vector<std::pair<std::string, std::string>> vars;  // name, value as DM text
};
struct Model {
  int digits = 3;
  std::vector<std::vector<Obj>> entries;  // entry k has key k
  int nx = 0, ny = 0, nz = 0;
  std::vector<int> tiles;  // (z, y, x), y from the top row
  int at(int x, int y, int z) const { return tiles[static_cast<std::size_t>((z * ny + y) * nx + x)]; }
};

enum class Layout { Rows, Columns };

std::string write(const Model& m, Layout layout, bool crlf, std::string_view header) {
  std::string t(header);
  for (std::size_t k = 0; k < m.entries.size(); ++k) {
    t += "\"" + key_text(static_cast<int>(k), m.digits) + "\" = (";
    bool first = true;
    for (const Obj& o : m.entries[k]) {
      if (!first) t += ",";
      first = false;
      if (layout == Layout::Columns) t += "\n";
      t += o.path;
      if (o.vars.empty()) continue;
      t += "{";
      for (std::size_t v = 0; v < o.vars.size(); ++v) {
        if (layout == Layout::Columns) t += "\n\t";
        t += o.vars[v].first + " = " + o.vars[v].second;
        if (v + 1 < o.vars.size()) t += layout == Layout::Columns ? ";" : "; ";
      }
      t += layout == Layout::Columns ? "\n\t}" : "}";
    }
    t += ")\n";
  }
  if (layout == Layout::Rows) {
    for (int z = 0; z < m.nz; ++z) {
      t += "\n(1,1," + std::to_string(z + 1) + ") = {\"\n";
      for (int y = 0; y < m.ny; ++y) {
        for (int x = 0; x < m.nx; ++x) t += key_text(m.at(x, y, z), m.digits);
        t += "\n";
      }
      t += "\"}\n";
    }
  } else {
    t += "\n";
    for (int z = 0; z < m.nz; ++z)
      for (int x = 0; x < m.nx; ++x) {
        t += "(" + std::to_string(x + 1) + ",1," + std::to_string(z + 1) + ") = {\"\n";
        for (int y = 0; y < m.ny; ++y) t += key_text(m.at(x, y, z), m.digits) + "\n";
        t += "\"}\n";
      }
  }
  if (!crlf) return t;
  std::string out;
  for (char c : t) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Same keys, paths, override names in order, equal values of the same kind,
// and the same grid.
void expect_same_map(const Map& a, const Map& b) {
  EXPECT_EQ(a.key_length, b.key_length);
  ASSERT_EQ(a.dictionary.size(), b.dictionary.size());
  for (auto ia = a.dictionary.begin(), ib = b.dictionary.begin(); ia != a.dictionary.end(); ++ia, ++ib) {
    ASSERT_EQ(ia->first, ib->first);
    ASSERT_EQ(ia->second.size(), ib->second.size()) << "key " << ia->first;
    for (std::size_t p = 0; p < ia->second.size(); ++p) {
      const Prefab& pa = ia->second[p];
      const Prefab& pb = ib->second[p];
      EXPECT_EQ(pa.path, pb.path);
      ASSERT_EQ(pa.vars.size(), pb.vars.size()) << pa.path;
      for (std::size_t v = 0; v < pa.vars.size(); ++v) {
        const auto& [na, va] = pa.vars.at_index(v);
        const auto& [nb, vb] = pb.vars.at_index(v);
        EXPECT_EQ(na, nb);
        EXPECT_TRUE(va.kind() == vb.kind() && va.equals(vb)) << na << ": " << va.display() << " vs " << vb.display();
      }
    }
  }
  EXPECT_TRUE(a.grid == b.grid);
}

// An airlock, a floor with an item, a wall and space; values of the kinds
// maps carry.
Model station_corner() {
  Model m;
  m.digits = 3;
  m.entries = {
      {{"/turf/open/space/basic", {}}, {"/area/space", {}}},
      {{"/obj/item/paper",
        {{"name", "\"note\""},
         {"info", "\"Line one\\nLine two; with {braces}, (parens), \\[brackets\\] and // slashes\""},
         {"pixel_x", "-4"},
         {"pixel_y", "0.5"},
         {"alpha", "1e-4"},
         {"icon", "'icons/obj/paper.dmi'"},
         {"stamps", "list(\"ok\" = 1, 2)"},
         {"nested", "list(list(1, list(\"x\")), \"k\" = list())"},
         {"spawn_type", "/obj/item/pen"},
         {"owner", "null"},
         {"color", "rgb(255, 128, 0)"},
         {"desc", "\"She said \\\"hi\\\"\""}}},
       {"/turf/open/floor/iron", {{"dir", "8"}}},
       {"/area/station/hallway", {}}},
      {{"/turf/closed/wall/r_wall", {}}, {"/area/station/hallway", {}}},
      {{"/obj/machinery/door/airlock/command/glass", {}},
       {"/obj/machinery/door/airlock/command", {{"name", "\"Bridge\""}, {"req_access", "list(\"bridge\")"}}},
       {"/turf/open/floor/iron", {}},
       {"/area/station/command/bridge", {}}},
  };
  m.nx = 3;
  m.ny = 2;
  m.nz = 2;
  m.tiles = {0, 2, 3, 1, 1, 2, /* level 2 */ 0, 0, 0, 0, 3, 0};
  return m;
}

constexpr std::string_view kHeader = "//LAYOUT WRITTEN BY tilepack VERSION 2 \"do not edit by hand\"\n";

TEST(RealisticMaps, StationCornerInEveryLayout) {
  const Model m = station_corner();
  const Map reference = load(write(m, Layout::Rows, false, ""));
  EXPECT_EQ(reference.key_length, 3);
  EXPECT_EQ(reference.dim_xyz(), (std::array<std::size_t, 3>{3, 2, 2}));
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(reference.grid(z, y, x), m.at(x, y, z)) << x << "," << y << "," << z;

  ASSERT_EQ(reference.dictionary.size(), 4u);
  const PrefabList& floor = reference.dictionary.at(1);
  ASSERT_EQ(floor.size(), 3u);
  EXPECT_EQ(floor[0].path, "/obj/item/paper");
  struct Row {
    std::string name;
    Constant::Kind kind;
    std::string shown;
  };
  using K = Constant::Kind;
  // Strings keep their escapes as written; the folder makes rgb() a colour text.
  const std::vector<Row> expected = {
      {"name", K::String, "\"note\""},
      {"info", K::String, "\"Line one\\nLine two; with {braces}, (parens), \\[brackets\\] and // slashes\""},
      {"pixel_x", K::Int, "-4"},
      {"pixel_y", K::Float, "0.5"},
      {"alpha", K::Float, "0.0001"},
      {"icon", K::Resource, "'icons/obj/paper.dmi'"},
      {"stamps", K::List, "list(\"ok\" = 1, 2)"},
      {"nested", K::List, "list(list(1,list(\"x\")),\"k\" = list())"},
      {"spawn_type", K::Prefab, "/obj/item/pen"},
      {"owner", K::Null, "null"},
      {"color", K::String, "\"#ff8000\""},
  };
  const auto& vars = floor[0].vars;
  ASSERT_EQ(vars.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [name, value] = vars.at_index(i);
    EXPECT_EQ(name, expected[i].name);
    EXPECT_EQ(value.kind(), expected[i].kind) << name;
    EXPECT_EQ(value.display(), expected[i].shown) << name;
  }
  const auto& [desc_name, desc] = vars.at_index(expected.size());
  EXPECT_EQ(desc_name, "desc");
  EXPECT_TRUE(desc.equals(Constant::make_string("She said \\\"hi\\\"")));
  EXPECT_EQ(floor[1].path, "/turf/open/floor/iron");
  EXPECT_TRUE(floor[1].vars.at_index(0).second.equals(Constant::make_int(8)));

  for (Layout layout : {Layout::Rows, Layout::Columns})
    for (bool crlf : {false, true})
      for (std::string_view header : {std::string_view(), kHeader}) {
        SCOPED_TRACE(testing::Message() << "columns " << (layout == Layout::Columns) << " crlf " << crlf
                                        << " header " << !header.empty());
        expect_same_map(load(write(m, layout, crlf, header)), reference);
      }
}

TEST(RealisticMaps, ColumnLayoutTextByHand) {
  // One column per block, vars one per line with tab indentation.
  const std::string text =
      "//LAYOUT WRITTEN BY tilepack VERSION 2 \"do not edit by hand\"\r\n"
      "\"aa\" = (\r\n/turf/open/space,\r\n/area/space)\r\n"
      "\"ab\" = (\r\n/obj/item{\r\n\tname = \"x\";\r\n\tpixel_x = -4\r\n\t},\r\n/turf/open/floor,\r\n/area/station)\r\n"
      "\r\n"
      "(1,1,1) = {\"\r\naa\r\nab\r\n\"}\r\n"
      "(2,1,1) = {\"\r\nab\r\naa\r\n\"}\r\n";
  const std::string rows =
      "\"aa\" = (/turf/open/space,/area/space)\n"
      "\"ab\" = (/obj/item{name = \"x\"; pixel_x = -4},/turf/open/floor,/area/station)\n"
      "\n(1,1,1) = {\"\naaab\nabaa\n\"}\n";
  const Map column = load(text);
  expect_same_map(column, load(rows));
  const Prefab& item = column.dictionary.at(1).at(0);
  EXPECT_EQ(item.path, "/obj/item");
  ASSERT_EQ(item.vars.size(), 2u);
  EXPECT_EQ(item.vars.at_index(0).first, "name");
  EXPECT_TRUE(item.vars.at_index(1).second.equals(Constant::make_int(-4)));
  EXPECT_EQ(column.grid(0, 0, 1), 1);
  EXPECT_EQ(column.grid(0, 1, 0), 1);
}

// A station-sized map: 255 x 255 x 3 with 3000 three-letter keys.
Model big_station() {
  Model m;
  m.digits = 3;
  const int keys = 3000;
  for (int k = 0; k < keys; ++k) {
    std::vector<Obj> entry;
    if (k % 3 == 0)
      entry.push_back({"/obj/item/thing_" + std::to_string(k % 97),
                       {{"name", "\"thing " + std::to_string(k) + "\""},
                        {"pixel_x", std::to_string(k % 32 - 16)},
                        {"dir", std::to_string(1 << (k % 4))}}});
    if (k % 5 == 0) entry.push_back({"/obj/effect/decal", {{"alpha", "0." + std::to_string(k % 10)}}});
    entry.push_back({"/turf/open/floor", {}});
    entry.push_back({"/area/station/room_" + std::to_string(k % 13), {}});
    m.entries.push_back(std::move(entry));
  }
  m.nx = m.ny = 255;
  m.nz = 3;
  for (int z = 0; z < m.nz; ++z)
    for (int y = 0; y < m.ny; ++y)
      for (int x = 0; x < m.nx; ++x) m.tiles.push_back((x * 31 + y * 17 + z * 7) % keys);
  return m;
}

TEST(RealisticMaps, StationSizedMapInBothLayouts) {
  const Model m = big_station();
  const Map rows = load(write(m, Layout::Rows, false, kHeader));
  EXPECT_EQ(rows.key_length, 3);
  EXPECT_EQ(rows.dictionary.size(), 3000u);
  EXPECT_EQ(rows.dim_xyz(), (std::array<std::size_t, 3>{255, 255, 3}));
  std::size_t wrong = 0;
  for (int z = 0; z < m.nz; ++z)
    for (int y = 0; y < m.ny; ++y)
      for (int x = 0; x < m.nx; ++x) wrong += rows.grid(z, y, x) != m.at(x, y, z);
  EXPECT_EQ(wrong, 0u);
  const PrefabList& first = rows.dictionary.at(0);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].path, "/obj/item/thing_0");
  EXPECT_TRUE(first[0].vars.at_index(1).second.equals(Constant::make_int(-16)));
  EXPECT_TRUE(first[1].vars.at_index(0).second.equals(Constant::make_float(0.0f)));

  expect_same_map(load(write(m, Layout::Columns, true, kHeader)), rows);
}

TEST(HostileMaps, EveryTruncationLoadsOrFailsCleanly) {
  const Model m = station_corner();
  for (Layout layout : {Layout::Rows, Layout::Columns}) {
    const std::string text = write(m, layout, true, kHeader);
    std::size_t loaded = 0;
    for (std::size_t n = 0; n <= text.size(); ++n) {
      auto result = read(std::string_view(text).substr(0, n));
      if (auto* map = std::get_if<Map>(&result)) {
        ++loaded;
        auto [x, y, z] = map->dim_xyz();
        ASSERT_EQ(map->grid.size(), x * y * z) << n;
      } else {
        ASSERT_FALSE(std::get<DMError>(result).description.empty()) << n;
      }
    }
    EXPECT_GT(loaded, 0u);
  }
}

TEST(HostileMaps, DeepAndHugeValuesAreRefused) {
  auto wrap = [](const std::string& value) { return "\"a\" = (/obj{v = " + value + "})\n"; };
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Line breaks in a value are dropped, so it can be longer than a line.
  const int deep = 100000;
  for (const std::string& value : {repeat("list(\n", deep) + repeat(")\n", deep),
                                   repeat("(\n", deep) + "1" + repeat(")\n", deep),
                                   repeat("list(\"k\" =\n", deep) + "1" + repeat(")\n", deep)}) {
    EXPECT_NE(load_error(wrap(value)).find("expression nested too deeply"), std::string::npos) << value.substr(0, 20);
  }
  for (const std::string& value : {repeat("-\n", deep) + "1", repeat("1 +\n", deep) + "1", repeat("!\n", deep) + "1"})
    EXPECT_NE(load_error(wrap(value)), "(loaded)") << value.substr(0, 20);

  // Nesting that real maps could use loads.
  Map nested = load(wrap(repeat("list(", 60) + "1" + repeat(")", 60)));
  EXPECT_EQ(nested.dictionary.at(0).at(0).vars.at_index(0).second.kind(), Constant::Kind::List);

  // Giant keys: only "a"s stay below the key limit, and the count stops at 255 digits.
  EXPECT_EQ(load_error("\"" + std::string(100000, 'a') + "\" = ()"), "1:257:key longer than 255 characters");
  EXPECT_EQ(load_error("\"" + std::string(1000, 'b') + "\" = ()"), "1:5:Key overflow, max is 'ymo'");
}

TEST(HostileMaps, InvalidUtf8) {
  struct Row {
    std::string text;
    std::string error;  // empty: loads
  };
  const std::vector<Row> table = {
      {"\"a\xff\" = ()", "1:3:Not a base-52 character: '\xc3\xbf'"},
      {"\"a\" = ()\n(1,1,1) = {\"\n\xc3\xa9\n\"}", "3:1:Not a base-52 character: '\xc3\x83'"},
      {"\"a\" = (/obj/\xff\xfe{n\xc3 = \"\xff\x80\"})", ""},
  };
  for (const Row& row : table) {
    if (row.error.empty()) {
      Map map = load(row.text);
      const Prefab& p = map.dictionary.at(0).at(0);
      EXPECT_EQ(p.path, "/obj/\xc3\xbf\xc3\xbe");
      EXPECT_EQ(p.vars.at_index(0).first, "n\xc3\x83");
    } else {
      EXPECT_EQ(load_error(row.text), row.error);
    }
  }
}

TEST(HostileMaps, RepeatedOverridesStayLinear) {
  // Thousands of names set over and over in one prefab (one per line, as the
  // column layout writes them); each keeps the place where it was set last.
  std::string text = "\"a\" = (/obj{\n";
  const int names = 3000;
  const int rounds = 20;
  for (int r = 0; r < rounds; ++r)
    for (int i = 0; i < names; ++i) text += "\tv" + std::to_string((i * 7 + r) % names) + " = " + std::to_string(r) + ";\n";
  text += "\tv5 = -1\n\t})\n";
  Map map = load(text);
  const auto& vars = map.dictionary.at(0).at(0).vars;
  ASSERT_EQ(vars.size(), static_cast<std::size_t>(names));
  EXPECT_EQ(vars.at_index(names - 1).first, "v5");
  EXPECT_TRUE(vars.at_index(names - 1).second.equals(Constant::make_int(-1)));
  // In the last round name (i * 7 + 19) % names came i-th.
  EXPECT_EQ(vars.at_index(0).first, "v19");
  EXPECT_TRUE(vars.at_index(0).second.equals(Constant::make_int(rounds - 1)));
}

TEST(HostileMaps, TilesOutsideAnyGridAreBounded) {
  // Level 0 is never part of the grid, but its tiles still count for
  // repeats; beyond a bound the file is refused instead of filling memory.
  std::string text = "\"a\" = ()\n(1,1,0) = {\"\n";
  const std::size_t per_row = 60000;
  const std::size_t rows = read::kMaxFarTiles / per_row + 1;
  for (std::size_t r = 0; r < rows; ++r) text += std::string(per_row, 'a') + "\n";
  text += "\"}\n";
  EXPECT_EQ(load_error(text), fmt::format("{}:{}:more than 1048576 tiles lie outside a grid of 16777216 tiles",
                                          3 + read::kMaxFarTiles / per_row, read::kMaxFarTiles % per_row + 1));

  // A grid that is sure to pass the limit keeps no tiles; the end of the file refuses it.
  EXPECT_EQ(load_error("\"a\" = ()\n(20000000,1,1) = {\"\na\n\"}\n(20000000,1,1) = {\"\na\n\"}\n"),
            "8:1:map grid of 20000000 by 1 by 1 tiles exceeds the limit of 16777216 tiles");
}

}  // namespace
}  // namespace tessarine::dmm
