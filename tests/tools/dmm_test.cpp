#include "tools/dmm.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tessarine::dmm {
namespace {

using tarnwick::constants::Constant;

Map load(std::string_view bytes) {
  auto result = Map::from_bytes(bytes);
  if (auto* err = std::get_if<DMError>(&result)) {
    ADD_FAILURE() << "load failed: " << err->display();
    return Map{};
  }
  return std::get<Map>(std::move(result));
}

std::string load_error(std::string_view bytes) {
  auto result = Map::from_bytes(bytes);
  if (auto* err = std::get_if<DMError>(&result)) return err->display();
  return "(loaded)";
}

// The grid as rows of key numbers, level by level, for compact comparisons.
std::vector<std::vector<std::vector<Key>>> rows(const Map& map) {
  std::vector<std::vector<std::vector<Key>>> out(map.grid.dim_z());
  for (std::size_t z = 0; z < map.grid.dim_z(); ++z)
    for (std::size_t y = 0; y < map.grid.dim_y(); ++y) {
      auto row = map.grid.row(z, y);
      out[z].emplace_back(row.begin(), row.end());
    }
  return out;
}

using Vars = std::vector<std::pair<std::string, Constant>>;

// The overrides of `p` are `expected`, in order, with values of the same kind.
void expect_vars(const Prefab& p, const Vars& expected) {
  ASSERT_EQ(p.vars.size(), expected.size()) << p.path;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [name, value] = p.vars.at_index(i);
    EXPECT_EQ(name, expected[i].first);
    EXPECT_TRUE(value.kind() == expected[i].second.kind() && value.equals(expected[i].second))
        << name << " = " << value.display() << ", expected " << expected[i].second.display();
  }
}

Constant str(std::string text) { return Constant::make_string(std::move(text)); }
Constant num(int v) { return Constant::make_int(v); }

using Dim = std::array<std::size_t, 3>;

TEST(AdvanceKey, Base52Digits) {
  struct Row {
    std::string digits;
    Key value;
  };
  for (const Row& row : std::vector<Row>{{"aaa", 0}, {"aab", 1}, {"aba", 52}, {"Z", 51}, {"ba", 52},
                                        {"BA", 27 * 52 + 26}, {"ymo", 65534}}) {
    Key key = 0;
    for (char c : row.digits) key = std::get<Key>(read::advance_key(Location(), key, c));
    EXPECT_EQ(key, row.value) << row.digits;
  }
}

TEST(AdvanceKey, NonLettersInDebugForm) {
  struct Row {
    char c;
    std::string shown;
  };
  for (const Row& row : std::vector<Row>{{'/', "'/'"},
                                        {'\'', "'\\''"},
                                        {'\\', "'\\\\'"},
                                        {'"', "'\\\"'"},
                                        {'\t', "'\\t'"},
                                        {'\r', "'\\r'"},
                                        {'\n', "'\\n'"},
                                        {' ', "' '"},
                                        {'0', "'0'"},
                                        {'\0', "'\\u{0}'"},
                                        {'\x7f', "'\\u{7f}'"},
                                        {'\xa0', "'\\u{a0}'"},
                                        {'\xe9', "'\xc3\xa9'"}}) {
    auto result = read::advance_key(Location(65535, 4, 9), 0, row.c);
    ASSERT_TRUE(std::holds_alternative<DMError>(result)) << row.shown;
    EXPECT_EQ(std::get<DMError>(result).display(), "4:9:Not a base-52 character: " + row.shown);
  }
}

TEST(AdvanceKey, OverflowIsCaughtBeforeSixteenBitsWrap) {
  auto at_limit = read::advance_key(Location(), 1260, 'o');  // "ym" then "o"
  EXPECT_EQ(std::get<Key>(at_limit), 65534);
  auto one_above = read::advance_key(Location(65535, 1, 4), 1260, 'p');
  EXPECT_EQ(std::get<DMError>(one_above).display(), "1:4:Key overflow, max is 'ymo'");
  // "zaa" is 67600, which wrapped to 16 bits would pass as 2064.
  EXPECT_EQ(load_error("\"zaa\" = ()"), "1:4:Key overflow, max is 'ymo'");
}

constexpr std::string_view kLevelLayout =
    "\"aa\" = (/turf/open{name = \"floor\"},/area/a)\n"
    "\"ab\" = (/turf/wall,/area/a)\n"
    "\n"
    "(1,1,1) = {\"\n"
    "aaab\n"
    "abaa\n"
    "\"}\n";

constexpr std::string_view kColumnLayout =
    "\"aa\" = (\n"
    "/turf/open{\n"
    "\tname = \"floor\"\n"
    "\t},\n"
    "/area/a)\n"
    "\"ab\" = (\n"
    "/turf/wall,\n"
    "/area/a)\n"
    "\n"
    "(1,1,1) = {\"\n"
    "aa\n"
    "ab\n"
    "\"}\n"
    "(2,1,1) = {\"\n"
    "ab\n"
    "aa\n"
    "\"}\n";

TEST(MapReader, BothLayoutsGiveTheSameMap) {
  for (std::string_view text : {kLevelLayout, kColumnLayout}) {
    Map map = load(text);
    EXPECT_EQ(map.key_length, 2);
    EXPECT_EQ(map.dim_xyz(), (Dim{2, 2, 1}));
    EXPECT_EQ(rows(map), (std::vector<std::vector<std::vector<Key>>>{{{0, 1}, {1, 0}}}));
    ASSERT_EQ(map.dictionary.size(), 2u);
    const PrefabList& aa = map.dictionary.at(0);
    ASSERT_EQ(aa.size(), 2u);
    EXPECT_EQ(aa[0].path, "/turf/open");
    expect_vars(aa[0], {{"name", str("floor")}});
    EXPECT_EQ(aa[1].path, "/area/a");
    EXPECT_TRUE(aa[1].vars.empty());
    const PrefabList& ab = map.dictionary.at(1);
    ASSERT_EQ(ab.size(), 2u);
    EXPECT_EQ(ab[0].path, "/turf/wall");
  }
}

TEST(MapReader, EmptyFilesAndDictionariesWithoutGrid) {
  Map empty = load("");
  EXPECT_EQ(empty.key_length, 0);
  EXPECT_TRUE(empty.dictionary.empty());
  EXPECT_EQ(empty.dim_xyz(), (Dim{0, 0, 0}));

  Map dict_only = load("\"a\" = (/obj)\n\"b\" = (/turf)\n");
  EXPECT_EQ(dict_only.key_length, 1);
  EXPECT_EQ(dict_only.dictionary.size(), 2u);
  EXPECT_EQ(dict_only.dim_xyz(), (Dim{0, 0, 0}));
}

TEST(MapReader, SkipsByteOrderMarkAndComments) {
  Map map = load(
      "\xEF\xBB\xBF// header comment with \"quotes\" and (parens)\n"
      "\"a\" = (/obj) // trailing comment (x)\n"
      "// between entries \"b\" = (/mob)\n"
      "\"b\" = (/turf)\n"
      "(1,1,1) = {\"\nab\n\"}\n");
  EXPECT_EQ(map.dictionary.size(), 2u);
  EXPECT_EQ(map.dictionary.at(1)[0].path, "/turf");
  EXPECT_EQ(rows(map), (std::vector<std::vector<std::vector<Key>>>{{{0, 1}}}));
}

TEST(MapReader, LaterEntriesAndVarsReplaceEarlierOnes) {
  Map map = load(
      "\"a\" = (/obj/first)\n"
      "\"a\" = (/obj/second{a = 1; b = 2; a = 3})\n");
  ASSERT_EQ(map.dictionary.size(), 1u);
  const Prefab& p = map.dictionary.at(0).at(0);
  EXPECT_EQ(p.path, "/obj/second");
  expect_vars(p, {{"b", num(2)}, {"a", num(3)}});
}

TEST(MapReader, PrefabListPathsKeepTheirBytes) {
  Map map = load(
      "\"a\" = (/obj, /turf)\n"
      "\"b\" = ()\n"
      "\"c\" = (/obj//comment, with \"stuff\"\n/area)\n"
      "\"d\" = (/obj/a b,,)\n");
  const auto& d = map.dictionary;
  ASSERT_EQ(d.at(0).size(), 2u);
  EXPECT_EQ(d.at(0)[1].path, " /turf");  // the blank after the comma begins the path
  ASSERT_EQ(d.at(1).size(), 1u);
  EXPECT_EQ(d.at(1)[0].path, "");
  ASSERT_EQ(d.at(2).size(), 1u);
  EXPECT_EQ(d.at(2)[0].path, "/obj//area") << "the first slash of // stays, the comment goes";
  ASSERT_EQ(d.at(3).size(), 3u);
  EXPECT_EQ(d.at(3)[0].path, "/obj/a b");
  EXPECT_EQ(d.at(3)[1].path, "");
  EXPECT_EQ(d.at(3)[2].path, "");
}

TEST(MapReader, OneSpaceSkippedAfterEqualsAndSemicolon) {
  Map map = load("\"a\" = (/obj{ a = 1;  b = 2; c\t = 3 })\n");
  const Prefab& p = map.dictionary.at(0).at(0);
  // A blank after "{" begins the name; trailing blanks leave names.
  expect_vars(p, {{" a", num(1)}, {" b", num(2)}, {"c", num(3)}});
  // Values keep their bytes: a trailing blank shows in the leftover count,
  // and a second blank after "=" reaches the folder, which refuses it.
  EXPECT_EQ(load_error("\"a\" = (/obj{a = 1 2 3 })"), "1:23:leftover: \"1 2 3 \" 3");
  EXPECT_EQ(load_error("\"a\" = (/obj{a =  1})").substr(0, 11), "1:1:got ' '");
}

TEST(MapReader, QuotedValuesStayWhole) {
  Map map = load("\"a\" = (/obj{desc = \"a;b}c//d\\\"e\"; name = \"x\ty\r\nz\"})\n");
  const Prefab& p = map.dictionary.at(0).at(0);
  // Escapes stay as written for the folder.
  expect_vars(p, {{"desc", str("a;b}c//d\\\"e")}, {"name", str("xyz")}});
}

TEST(MapReader, NamesAndPathsDecodeAsUtf8OrLatin1) {
  Map map = load("\"a\" = (/obj/caf\xc3\xa9{n\xe9 = 1},/obj/\xe9)\n");
  const PrefabList& list = map.dictionary.at(0);
  EXPECT_EQ(list[0].path, "/obj/caf\xc3\xa9");
  EXPECT_EQ(list[0].vars.at_index(0).first, "n\xc3\xa9");
  EXPECT_EQ(list[1].path, "/obj/\xc3\xa9");
}

TEST(MapReader, GridShapesAndBlocks) {
  // Two levels; the second is shorter, so the first level's third row is cut.
  Map two_levels = load(
      "\"a\" = ()\n\"b\" = ()\n"
      "(1,1,1) = {\"\nab\nba\naa\n\"}\n"
      "(1,1,2) = {\"\nbb\naa\n\"}\n");
  EXPECT_EQ(two_levels.dim_xyz(), (Dim{2, 2, 2}));
  EXPECT_EQ(rows(two_levels), (std::vector<std::vector<std::vector<Key>>>{{{0, 1}, {1, 0}}, {{1, 1}, {0, 0}}}));

  // A last row followed directly by the closing quote ends one row short.
  Map short_block = load("\"a\" = ()\n\"b\" = ()\n(1,1,1) = {\"\na\nb\"}\n");
  EXPECT_EQ(short_block.dim_xyz(), (Dim{1, 1, 1}));
  EXPECT_EQ(rows(short_block), (std::vector<std::vector<std::vector<Key>>>{{{0}}}));

  // A tile in column 0 is read but lies outside the grid.
  Map column_zero = load("\"a\" = ()\n\"b\" = ()\n(0,1,1) = {\"\nab\n\"}\n");
  EXPECT_EQ(column_zero.dim_xyz(), (Dim{1, 1, 1}));
  EXPECT_EQ(rows(column_zero), (std::vector<std::vector<std::vector<Key>>>{{{1}}}));

  // Carriage returns in key blocks are skipped; a header y reaches further rows.
  Map crlf = load("\"a\" = ()\r\n\"b\" = ()\r\n(1,1,1) = {\"\r\nab\r\n\"}\r\n(1,2,1) = {\"\r\nba\r\n\"}\r\n");
  EXPECT_EQ(rows(crlf), (std::vector<std::vector<std::vector<Key>>>{{{0, 1}, {1, 0}}}));
}

TEST(MapReader, GridKeysNeedNoDictionaryEntry) {
  Map map = load("\"a\" = ()\n(1,1,1) = {\"\nz\n\"}\n");
  EXPECT_EQ(rows(map), (std::vector<std::vector<std::vector<Key>>>{{{25}}}));
  EXPECT_EQ(map.entry(25), nullptr);
  EXPECT_NE(map.entry(0), nullptr);
}

TEST(MapReader, HostileExtentsAreRefusedOrHarmless) {
  // A header y of 0 with no row break must not wrap the row counter.
  Map flat = load("\"a\" = ()\n(1,0,1) = {\"a\"}\n");
  EXPECT_EQ(flat.dim_xyz(), (Dim{1, 0, 1}));
  EXPECT_EQ(flat.grid.size(), 0u);

  Map no_levels = load("\"a\" = ()\n(3,2,0) = {\"\naaa\n\"}\n");
  EXPECT_EQ(no_levels.dim_xyz(), (Dim{5, 2, 0}));
  EXPECT_EQ(no_levels.grid.size(), 0u);

  // No columns under long other extents: a map of no tiles, read at once
  // rather than by stepping through every empty row.
  Map no_columns = load("\"a\" = ()\n(0,999999,99109)\n");
  EXPECT_EQ(no_columns.dim_xyz(), (Dim{0, 999999, 99109}));
  EXPECT_EQ(no_columns.grid.size(), 0u);

  EXPECT_EQ(load_error("\"a\" = ()\n(100000,100000,1) = {\"\na\n\"}"),
            "4:3:map grid of 100000 by 100000 by 1 tiles exceeds the limit of 16777216 tiles");
  EXPECT_EQ(load_error("\"a\" = ()\n(1,1,99999999999999999999999999)"),
            "2:33:map grid of 1 by 1 by 18446744073709551615 tiles exceeds the limit of 16777216 tiles");
  EXPECT_EQ(load_error("\"a\" = ()\n(4294967296,4294967296,4294967296)"),
            "2:35:map grid of 4294967296 by 4294967296 by 4294967296 tiles exceeds the limit of 16777216 tiles");
}

TEST(MapReader, TilesFarOutsideTheUsualBox) {
  // A tile at the edge of the grid limit is kept apart from the dense tiles;
  // it still counts for repeats and for the grid.
  EXPECT_EQ(load_error("\"a\" = ()\n(16777216,1,1) = {\"\na\n\"}\n(1,1,1) = {\"\na\n\"}\n(16777216,1,1) = {\"\na\n\"}"),
            "9:1:multiple entries for (16777216, 1, 1)");
  EXPECT_EQ(load_error("\"a\" = ()\n(16777216,1,1) = {\"\na\n\"}\n(1,1,1) = {\"\na\n\"}"),
            "7:3:no value for tile (16777215, 1, 1)");
}

TEST(MapReader, ErrorsInShortForm) {
  struct Row {
    std::string_view text;
    std::string_view error;
  };
  const std::vector<Row> table = {
      {"\"a/\" = ()", "1:3:Not a base-52 character: '/'"},
      {"\"a a\" = ()", "1:3:Not a base-52 character: ' '"},
      {"\"ymo\" = ()\n\"ymp\" = ()", "2:4:Key overflow, max is 'ymo'"},
      // The first value that does not fold ends the load, at its ";" or "}".
      {"\"a\" = (/obj{a = 1; b = foo; c = 1 2 3})", "1:27:cannot reference variables in this context"},
      {"\"a\" = (/obj{a = 1},/obj{b = foo})", "1:32:cannot reference variables in this context"},
      {"\"aa\" = ()\n\"aaa\" = ()", "2:5:inconsistent key length: expected 2 characters, found 3"},
      {"\"a\" = ()\n(1, 1,1) = {\"\na\n\"}", "2:4:bad digit 32 in map coordinate"},
      {"\"a\" = ()\n(1,1\n,1)", "2:5:bad digit 10 in map coordinate"},
      {"\"a\" = ()\n(1,1) = {\"\na\n\"}", "2:5:Incorrect number of coordinates"},
      {"\"a\" = ()\n(1,1,1,1) = {\"\na\n\"}", "2:7:Incorrect number of coordinates"},
      {"\"a\" = ()\n(1,1,1) = {\"\na\tb\n\"}", "3:2:Not a base-52 character: '\\t'"},
      {"\"a\" = ()\n(1,1,1) = {\"\na b\n\"}", "3:2:Not a base-52 character: ' '"},
      {"\"a\" = ()\n(1,1,1) = {\"\n//\n\"}", "3:1:Not a base-52 character: '/'"},
      // A first row on the line of the opening quote shares its y with the next row.
      {"\"a\" = ()\n\"b\" = ()\n(1,1,1) = {\"ab\nba\n\"}", "4:1:multiple entries for (1, 1, 1)"},
      {"\"a\" = ()\n(1,1,1) = {\"\na\n\"}\n(1,1,1) = {\"\na\n\"}", "6:1:multiple entries for (1, 1, 1)"},
      {"\"a\" = ()\n(1,1,1) = {\"\na\n\"}\n(3,1,1) = {\"\na\n\"}\n", "8:1:no value for tile (2, 1, 1)"},
      // The last missing tile in z, y, x order is named.
      {"\"a\" = ()\n(1,1,1) = {\"\na\n\"}\n(3,2,1) = {\"\na\n\"}", "7:3:no value for tile (2, 2, 1)"},
      {"\"\" = ()\n(1,1,1) = {\"\na\n\"}", "3:1:grid keys cannot be read: the dictionary keys have no characters"},
  };
  for (const Row& row : table) EXPECT_EQ(load_error(row.text), row.error) << row.text;

  // The digit count is 8 bits wide; a longer key (only "a"s stay below the
  // key limit) is refused rather than wrapped.
  std::string long_key = "\"" + std::string(256, 'a') + "\" = ()";
  EXPECT_EQ(load_error(long_key), "1:257:key longer than 255 characters");
}

TEST(MapReader, ColumnLimit) {
  std::string line(65535, ' ');
  EXPECT_EQ(load_error(line + "\n").substr(0, 2), "1:") << "a full line may end";
  EXPECT_EQ(load_error(line + "x"), "1:65535:per-line column limit of 65535 exceeded");
}

}  // namespace
}  // namespace tessarine::dmm
