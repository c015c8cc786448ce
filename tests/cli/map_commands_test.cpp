/*
 * Checks the map comparison and map summary commands, first by calling run_diff_maps and
 * run_map_info with temporary streams, then through the built binary. The fixture gives each test
 * its own directory: write puts map text there and returns the path, diff and info run a command
 * on such paths, and capture turns the status and both streams into an Outcome. The commands print
 * paths as they were given, so the direct calls expect full paths, and the binary, started inside
 * the directory, bare names.
 */
#include "cli/map_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/tool_runner.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Takes over the stream and closes it, which also deletes a file made by tmpfile. The rewind is
// needed because the command leaves the position at the end of its output, and because a stream
// must be repositioned between writing and reading.
std::string slurp(std::FILE* f) {
  std::string text;
  std::rewind(f);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

// Gives the command two fresh streams, output first, and reads them back once it has returned.
// Both are closed by then, so a command must not keep them.
template <class F>
Outcome capture(F&& command) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int status = command(out, err);
  return {status, slurp(out), slurp(err)};
}

// A scratch directory of map files, removed afterwards.
class MapCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps apart tests that run side by side in separate processes.
    dir_ = fs::temp_directory_path() /
           ("tessarine_map_commands_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that ended before TearDown may have left, so that stale maps cannot affect
    // the result.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // Binary mode keeps line ends as given, which the CRLF map below depends on. The temporary
    // stream closes at the end of the statement, so the file is complete before its path is handed
    // out.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  Outcome diff(const std::string& a, const std::string& b) {
    return capture([&](std::FILE* o, std::FILE* e) { return run_diff_maps(a, b, o, e); });
  }
  Outcome info(bool json, const std::vector<std::string>& files) {
    return capture([&](std::FILE* o, std::FILE* e) { return run_map_info(json, files, o, e); });
  }

  fs::path dir_;
};

// A map with the keys "a" and "b" whose rows, top to bottom, are `rows`.
std::string ab_map(const std::vector<std::string>& rows, const std::string& b_content = "/turf/wall") {
  // The first row has the highest y: of three rows, rows[0] is y = 3. Both keys get an entry even
  // when no row uses them, so the map always has two keys.
  std::string text = "\"a\" = (/turf/floor,/area/a)\n\"b\" = (" + b_content + ",/area/a)\n(1,1,1) = {\"\n";
  for (const auto& r : rows) text += r + "\n";
  return text + "\"}\n";
}

TEST_F(MapCommands, DiffOfAMapWithItselfPrintsOnlyThePaths) {
  std::string a = write("a.dmm", ab_map({"aba", "bab", "aba"}));
  Outcome run = diff(a, a);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, a + "\n" + a + "\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(MapCommands, DiffReportsSizeAndTilesAlignedAtTheBottomRow) {
  std::string full = write("full.dmm", ab_map({"aba", "bab", "aba"}));
  struct Row {
    std::string name;
    std::vector<std::string> rows;
    std::string report;
  };
  // Coordinates start at 1, with x counted from the left and y from the bottom. "north_west"
  // changes the first character of the top row of three, hence (1, 3, 1). "narrow" agrees in its
  // two columns, and tiles outside the shared area are not listed. In "top" the row "bab" meets
  // the full map's "aba" at y = 1 and "aba" meets "bab" at y = 2, so all six shared tiles differ,
  // listed with x running fastest.
  const std::vector<Row> table = {
      {"narrow", {"ab", "ba", "ab"}, "    different size: (3, 3, 1) (2, 3, 1)\n"},
      {"north_west", {"bba", "bab", "aba"}, "    different tile: (1, 3, 1)\n"},
      {"south_east", {"aba", "bab", "abb"}, "    different tile: (3, 1, 1)\n"},
      // The lower two rows line up with the full map's lower two rows.
      {"bottom", {"bab", "aba"}, "    different size: (3, 3, 1) (3, 2, 1)\n"},
      {"top",
       {"aba", "bab"},
       "    different size: (3, 3, 1) (3, 2, 1)\n"
       "    different tile: (1, 1, 1)\n    different tile: (2, 1, 1)\n    different tile: (3, 1, 1)\n"
       "    different tile: (1, 2, 1)\n    different tile: (2, 2, 1)\n    different tile: (3, 2, 1)\n"},
  };
  for (const Row& row : table) {
    std::string other = write(row.name + ".dmm", ab_map(row.rows));
    Outcome run = diff(full, other);
    EXPECT_EQ(run.status, 0) << row.name;
    EXPECT_EQ(run.out, full + "\n" + other + "\n" + row.report) << row.name;
  }
}

TEST_F(MapCommands, DiffComparesContentNotKeys) {
  // Same content under swapped keys is no difference.
  std::string a = write("a.dmm", "\"a\" = (/turf/floor)\n\"b\" = (/turf/wall)\n(1,1,1) = {\"\nab\n\"}\n");
  // At x = 1 the first grid says "a" and this one "b", yet both stand for /turf/floor.
  std::string b = write("b.dmm", "\"a\" = (/turf/wall)\n\"b\" = (/turf/floor)\n(1,1,1) = {\"\nba\n\"}\n");
  EXPECT_EQ(diff(a, b).out, a + "\n" + b + "\n");
}

TEST_F(MapCommands, DiffOfOverrides) {
  std::string base = write("base.dmm", ab_map({"ab"}, "/obj{dir = 4; name = \"x\"}"));
  struct Row {
    std::string b_content;
    bool differs;
  };
  // The equal rows vary only whitespace or the spelling of a number. The others change the order,
  // a value, the number of overrides or the type path.
  const std::vector<Row> table = {
      {"/obj{dir=4;name=\"x\"}", false},
      {"/obj{dir = 4;name = \"x\"}", false},
      {"/obj{\n\tdir = 4;\n\tname = \"x\"\n\t}", false},
      {"/obj{dir = 4.0; name = \"x\"}", false},  // 4 and 4.0 are equal constants
      {"/obj{name = \"x\"; dir = 4}", true},  // order matters
      {"/obj{dir = 4; name = \"y\"}", true},
      {"/obj{dir = 4}", true},
      {"/obj", true},
      {"/obj/item{dir = 4; name = \"x\"}", true},
  };
  for (const Row& row : table) {
    // The same file is overwritten on each pass, so the path in the expected output stays the
    // same.
    std::string other = write("other.dmm", ab_map({"ab"}, row.b_content));
    Outcome run = diff(base, other);
    // Key "b" is the second tile of the only row, so a difference in its content shows up at (2,
    // 1, 1).
    std::string expected = base + "\n" + other + "\n" + (row.differs ? "    different tile: (2, 1, 1)\n" : "");
    EXPECT_EQ(run.out, expected) << row.b_content;
  }
}

TEST_F(MapCommands, DiffSurvivesMissingEntriesAndEmptyExtents) {
  // "c" has no entry in either map; "b" has none in the second.
  std::string a = write("a.dmm", "\"a\" = (/turf)\n\"b\" = (/obj)\n(1,1,1) = {\"\nabc\n\"}\n");
  std::string b = write("b.dmm", "\"a\" = (/turf)\n(1,1,1) = {\"\nabc\n\"}\n");
  // An entry missing on both sides counts as equal, so x = 3 is not listed; one missing on a
  // single side is a difference.
  EXPECT_EQ(diff(a, b).out, a + "\n" + b + "\n    different tile: (2, 1, 1)\n");

  // A one-row block placed at y = 0 gives a y extent of 0, so there is no tile to compare and only
  // the sizes are reported.
  std::string flat = write("flat.dmm", "\"a\" = ()\n(1,0,1) = {\"a\"}\n");
  std::string empty = write("empty.dmm", "");
  Outcome run = diff(flat, empty);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, flat + "\n" + empty + "\n    different size: (1, 0, 1) (0, 0, 0)\n");
}

TEST_F(MapCommands, FailedLoadEndsWithStatusOne) {
  std::string good = write("good.dmm", ab_map({"ab"}));
  // Only two coordinates are given. The reported 2:5 is the closing parenthesis, where a third
  // would have to follow.
  std::string bad = write("bad.dmm", "\"a\" = ()\n(1,1) = {\"\na\n\"}\n");
  Outcome run = diff(good, bad);
  EXPECT_EQ(run.status, 1);
  // Each path is printed before its map is loaded, so the failing one is still named. With the
  // maps swapped, the run ends before the second path appears.
  EXPECT_EQ(run.out, good + "\n" + bad + "\n");
  EXPECT_EQ(run.err, "Failed to load " + bad + ":\n2:5:Incorrect number of coordinates\n");

  run = diff(bad, good);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, bad + "\n");

  std::string missing = (dir_ / "missing.dmm").string();
  run = info(true, {good, missing});
  EXPECT_EQ(run.status, 1);
  // Nothing is printed for the good map either: the JSON comes out only if every file loads.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Failed to load " + missing + ":\n1:1:i/o error opening file\n");
}

TEST_F(MapCommands, MapInfoJson) {
  // Without the JSON flag a notice goes to stderr, but the JSON is printed all the same and the
  // status stays 0.
  Outcome none = info(false, {});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "{}\n");
  EXPECT_EQ(none.err, "non-JSON output is not yet supported\n");

  // 255 x 255 x 2 with 1200 three-letter keys.
  auto key = [](int k) {
    std::string digits;
    for (int d : {k / 2704, k / 52 % 52, k % 52}) digits += static_cast<char>(d < 26 ? 'a' + d : 'A' + d - 26);
    return digits;
  };
  std::string text;
  // The number in the override gives each key content of its own.
  for (int k = 0; k < 1200; ++k) text += "\"" + key(k) + "\" = (/obj{n = " + std::to_string(k) + "},/turf)\n";
  for (int z = 1; z <= 2; ++z) {
    text += "(1,1," + std::to_string(z) + ") = {\"\n";
    for (int y = 0; y < 255; ++y) {
      // Over one level x * 7 + y takes every value from 0 to 2032, so the grid uses all 1200 keys.
      for (int x = 0; x < 255; ++x) text += key((x * 7 + y + z) % 1200);
      text += "\n";
    }
    text += "\"}\n";
  }
  std::string a = write("a.dmm", text);
  Outcome one = info(true, {a});
  EXPECT_EQ(one.status, 0);
  // The path goes through dump to be quoted and escaped as JSON. Comparing the rest as text also
  // fixes the member order and the compact form.
  EXPECT_EQ(one.out, "{" + nlohmann::json(a).dump() + R"(:{"size":[255,255,2],"key_length":3,"num_keys":1200}})" "\n");
  EXPECT_EQ(one.err, "");

  // Several maps, one named twice in two spellings: one member, the first spelling.
  std::string empty = write("empty.dmm", "");
  std::string small = write("small.dmm", ab_map({"ab", "ba"}));
  // Joining paths does not normalise them, so this string keeps the "." component and differs from
  // small while naming the same file.
  std::string small_again = (dir_ / "." / "small.dmm").string();
  Outcome several = info(true, {empty, small, small_again});
  EXPECT_EQ(several.status, 0);
  ASSERT_FALSE(several.out.empty());
  EXPECT_EQ(several.out.back(), '\n');
  EXPECT_EQ(several.out.find('\n'), several.out.size() - 1) << "one line";
  // Holds only while the temporary directory's own path contains no space.
  EXPECT_EQ(several.out.find(' '), std::string::npos) << "compact";
  nlohmann::json parsed = nlohmann::json::parse(several.out);
  // Comparing parsed values ignores member order. The paths are pasted in unescaped, so they must
  // not contain characters that JSON escapes.
  EXPECT_EQ(parsed, nlohmann::json::parse(R"({")" + empty + R"(":{"size":[0,0,0],"key_length":0,"num_keys":0},")" +
                                          small + R"(":{"size":[2,2,1],"key_length":1,"num_keys":2}})"));
}

TEST_F(MapCommands, MapInfoOfOddMaps) {
  // Extents of 0 and grid keys without entries are reported, not fatal.
  std::string flat = write("flat.dmm", "\"a\" = ()\n(1,0,1) = {\"a\"}\n");
  // Keys are one character long, so "zz" is two tiles and the size is (2, 1, 1). The key count
  // comes from the entries, not the grid, and stays at 1.
  std::string unkeyed = write("unkeyed.dmm", "\"a\" = ()\n(1,1,1) = {\"\nzz\n\"}\n");
  Outcome run = info(true, {flat, unkeyed});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(nlohmann::json::parse(run.out),
            nlohmann::json::parse(R"({")" + flat + R"(":{"size":[1,0,1],"key_length":1,"num_keys":1},")" + unkeyed +
                                  R"(":{"size":[2,1,1],"key_length":1,"num_keys":1}})"));
}

TEST_F(MapCommands, ThroughTheBinary) {
  auto none = testing::run_tool(dir_, {"map-info"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "{}\n");
  EXPECT_EQ(none.err, "non-JSON output is not yet supported\n");

  write("a.dmm", ab_map({"ab", "ba"}));
  write("b.dmm", ab_map({"ab", "bb"}));
  write("bad.dmm", "\"a\" = ()\n(1,1) = {\"\na\n\"}\n");
  auto one = testing::run_tool(dir_, {"map-info", "--json", "a.dmm"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, "{\"a.dmm\":{\"size\":[2,2,1],\"key_length\":1,\"num_keys\":2}}\n");
  EXPECT_EQ(one.err, "");

  auto differ = testing::run_tool(dir_, {"diff-maps", "a.dmm", "b.dmm"});
  EXPECT_EQ(differ.status, 0);
  // The bottom rows are "ba" and "bb", so only the second tile at y = 1 differs.
  EXPECT_EQ(differ.out, "a.dmm\nb.dmm\n    different tile: (2, 1, 1)\n");

  auto failed = testing::run_tool(dir_, {"diff-maps", "a.dmm", "bad.dmm"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "a.dmm\nbad.dmm\n");
  EXPECT_EQ(failed.err, "Failed to load bad.dmm:\n2:5:Incorrect number of coordinates\n");
}

TEST_F(MapCommands, LayoutsAndBrokenMapsThroughTheBinary) {
  // The same two-level map written a row per line and a column per block,
  // the second with CRLF line ends and a header comment.
  write("rows.dmm",
        "\"aa\" = (/turf/open/space,/area/space)\n"
        "\"ab\" = (/obj/item{name = \"x\"; pixel_x = -4},/turf/open/floor,/area/station)\n"
        "\n(1,1,1) = {\"\naaab\nabaa\n\"}\n(1,1,2) = {\"\nabab\naaaa\n\"}\n");
  // Each block is one column read from top to bottom. On level 1 the column x = 1 holds aa then
  // ab, which are the first keys of the rows "aaab" and "abaa" above.
  write("columns.dmm",
        "//LAYOUT WRITTEN BY tilepack VERSION 2 \"keep\"\r\n"
        "\"aa\" = (\r\n/turf/open/space,\r\n/area/space)\r\n"
        "\"ab\" = (\r\n/obj/item{\r\n\tname = \"x\";\r\n\tpixel_x = -4\r\n\t},\r\n/turf/open/floor,\r\n/area/station)\r\n"
        "\r\n(1,1,1) = {\"\r\naa\r\nab\r\n\"}\r\n(2,1,1) = {\"\r\nab\r\naa\r\n\"}\r\n"
        "(1,1,2) = {\"\r\nab\r\naa\r\n\"}\r\n(2,1,2) = {\"\r\nab\r\naa\r\n\"}\r\n");
  // One override changed on the north-east tile of level 2 (its own key "ac").
  write("changed.dmm",
        "\"aa\" = (/turf/open/space,/area/space)\n"
        "\"ab\" = (/obj/item{name = \"x\"; pixel_x = -4},/turf/open/floor,/area/station)\n"
        "\"ac\" = (/obj/item{name = \"x\"; pixel_x = 4},/turf/open/floor,/area/station)\n"
        "\n(1,1,1) = {\"\naaab\nabaa\n\"}\n(1,1,2) = {\"\nabac\naaaa\n\"}\n");
  // The second row stops after one of its two tiles. The message counts rows as they are read,
  // from the top, so the gap is at (2, 2, 1), and 4:3 is the position just after the last
  // character.
  write("truncated.dmm", "\"aa\" = (/obj/item{name = \"x\"; pixel_x = -4},/turf)\n(1,1,1) = {\"\naaaa\naa");
  // The expected location 4:2 is the closing brace after the tab, where the value ends, and not
  // NORTH on the line before.
  write("badvalue.dmm", "\"a\" = (/obj{\n\tname = \"x\";\n\tdir = NORTH\n\t})\n");

  auto same = testing::run_tool(dir_, {"diff-maps", "rows.dmm", "columns.dmm"});
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "rows.dmm\ncolumns.dmm\n");
  EXPECT_EQ(same.err, "");

  auto changed = testing::run_tool(dir_, {"diff-maps", "columns.dmm", "changed.dmm"});
  EXPECT_EQ(changed.status, 0);
  EXPECT_EQ(changed.out, "columns.dmm\nchanged.dmm\n    different tile: (2, 2, 2)\n");

  auto info = testing::run_tool(dir_, {"map-info", "--json", "columns.dmm", "rows.dmm"});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.err, "");
  // Four one-column blocks together span the same 2 by 2 by 2 extent as two full levels.
  EXPECT_EQ(nlohmann::json::parse(info.out), nlohmann::json::parse(
                                                 R"({"columns.dmm":{"size":[2,2,2],"key_length":2,"num_keys":2},)"
                                                 R"("rows.dmm":{"size":[2,2,2],"key_length":2,"num_keys":2}})"));

  struct Row {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::vector<Row> failures = {
      // A file cut inside a key block lacks the tiles after the cut.
      {{"map-info", "--json", "rows.dmm", "truncated.dmm"}, "", "Failed to load truncated.dmm:\n4:3:no value for tile (2, 2, 1)\n"},
      {{"diff-maps", "badvalue.dmm", "rows.dmm"},
       "badvalue.dmm\n",
       "Failed to load badvalue.dmm:\n4:2:cannot reference variables in this context\n"},
      {{"diff-maps", "rows.dmm", "missing.dmm"},
       "rows.dmm\nmissing.dmm\n",
       "Failed to load missing.dmm:\n1:1:i/o error opening file\n"},
  };
  for (const Row& row : failures) {
    auto run = testing::run_tool(dir_, row.args);
    EXPECT_EQ(run.status, 1) << row.args[1];
    EXPECT_EQ(run.out, row.out) << row.args[1];
    EXPECT_EQ(run.err, row.err) << row.args[1];
  }
}

}  // namespace
}  // namespace tessarine
