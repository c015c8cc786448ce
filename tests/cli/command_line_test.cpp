/*
 * Checks the command line from the inside and from the outside. The first tests call the number
 * and coordinate parsers and the exit status function directly and compare whole results, with an
 * error given as its message text. The later ones hand argument lists to run_tool and look at the
 * status, standard output and standard error of each run. The two halves meet in the same inputs:
 * a value refused by a parser must also stop the tool before it prints its "parsing" line.
 */
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/tool_runner.h"

namespace tessarine {
namespace {

using testing::run_tool;
using testing::TempDir;

TEST(UnsignedCheck, AcceptsDigitsWithOptionalPlusUpToTheLimit) {
  struct Row {
    std::string_view text;
    std::uint64_t max;
    std::variant<std::uint64_t, std::string_view> expected;
  };
  constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t u32 = std::numeric_limits<std::uint32_t>::max();
  // The limit itself is accepted: with the 32-bit maximum, 4294967295 passes and 4294967296 is too
  // large. A lone "+" counts as empty, while a second sign or a space is an invalid digit.
  const Row rows[] = {
      {"0", u64, std::uint64_t{0}},
      {"+4", u64, std::uint64_t{4}},
      {"007", u64, std::uint64_t{7}},
      {"18446744073709551615", u64, u64},
      {"18446744073709551616", u64, kTooLarge},
      {"99999999999999999999999", u64, kTooLarge},
      {"4294967295", u32, u32},
      {"4294967296", u32, kTooLarge},
      {"", u64, kEmptyInteger},
      {"+", u64, kEmptyInteger},
      {"-1", u64, kInvalidDigit},
      {"++1", u64, kInvalidDigit},
      {" 1", u64, kInvalidDigit},
      {"1 ", u64, kInvalidDigit},
      {"1e3", u64, kInvalidDigit},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_unsigned(row.text, row.max), row.expected) << "input '" << row.text << "'";
  }
}

using CoordResult = std::variant<CoordArg, std::string_view>;

TEST(CoordCheck, SplitsAtCommasAndCountsPieces) {
  EXPECT_EQ(parse_coord_arg("3,4"), CoordResult(CoordArg{3, 4, 0}));
  EXPECT_EQ(parse_coord_arg("3,4,9"), CoordResult(CoordArg{3, 4, 9}));
  // A zero level is the same as giving x,y alone.
  EXPECT_EQ(parse_coord_arg("3,4,0"), parse_coord_arg("3,4"));
  EXPECT_EQ(parse_coord_arg("+3,+4"), parse_coord_arg("3,4"));

  // A piece that fails to parse can win over a wrong count: "a,1,2,3,4" has five pieces but
  // reports the digit, and "" is one empty piece, so it reports the empty integer. "1" and
  // "1,2,3,4" parse cleanly and fail on the count.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {"1", kCoordCount},     {"1,2,3,4", kCoordCount}, {"1,a", kInvalidDigit},
      {"1,,2", kEmptyInteger}, {"1, 2", kInvalidDigit}, {"", kEmptyInteger},
      {"a,1,2,3,4", kInvalidDigit}, {"1,18446744073709551616", kTooLarge},
  };
  for (const auto& [text, message] : failures) {
    EXPECT_EQ(parse_coord_arg(text), CoordResult(message)) << text;
  }
}

// Level 0 stands for "no level given", so it is left out of the text.
TEST(CoordArg, DisplaysTwoOrThreeNumbers) {
  EXPECT_EQ((CoordArg{5, 6, 0}).display(), "5,6");
  EXPECT_EQ((CoordArg{5, 6, 9}).display(), "5,6,9");
}

// POSIX keeps only the low eight bits of an exit status, so without the cap both 256 and
// 1'000'000'000'000 would come out as 0, which reads as success.
TEST(ExitStatus, IsCappedAtTheLargestStatus) {
  EXPECT_EQ(exit_status(0), 0);
  EXPECT_EQ(exit_status(3), 3);
  EXPECT_EQ(exit_status(255), 255);
  EXPECT_EQ(exit_status(256), 255);
  EXPECT_EQ(exit_status(1'000'000'000'000), 255);
}

TEST(CommandLine, NoArgumentsPrintsHelpOnStandardError) {
  TempDir dir;
  const auto r = run_tool(dir.path(), {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage: tessarine"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("minimap"), std::string::npos);
}

TEST(CommandLine, VersionAndHelpGoToStandardOutput) {
  TempDir dir;
  // The first element spells out its type because the bare braces after it give the loop nothing
  // to deduce from.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"-V"}, {"minimap", "--version"}}) {
    const auto r = run_tool(dir.path(), args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "tessarine 1.1.2\n");
    EXPECT_EQ(r.err, "");
  }
  // "-h" asks for help at the top level and in map-info, but minimap takes it as the height
  // option, so its help needs "--help".
  const std::pair<std::vector<std::string>, std::string> helps[] = {
      {{"--help"}, "The environment file to operate under"},
      {{"-h"}, "Set the number of threads to be used for parallel execution when possible. A "
               "value of 0 will select automatically, and 1 will be serial"},
      {{"minimap", "--help"}, "Target height. Anything below 1 gets ignored"},
      {{"minimap", "--help"}, "Enable render-passes, or \"all\" to only exclude those passed to --disable"},
      {{"map-info", "-h"}, "The list of maps to show info on"},
      {{"list-passes", "--help"}, "Output as JSON"},
      {{"help"}, "Build minimaps of the specified maps"},
      {{"help", "minimap"}, "Run output through optipng automatically. Requires optipng"},
  };
  for (const auto& [args, text] : helps) {
    const auto r = run_tool(dir.path(), args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// Values that pass their check reach the environment load, which prints
// "parsing " first; rejected ones stop with the check's message and status 1.
TEST(CommandLine, ValueChecks) {
  TempDir dir;
  struct Row {
    std::vector<std::string> args;
    std::string message;  // empty: accepted
  };
  // "-1" after --jobs is read as its value, not as an option, hence the digit message. The last
  // five rows break the usage itself, and their message is just a fragment the error must mention.
  const Row rows[] = {
      {{"--jobs", "0", "minimap"}, ""},
      {{"--jobs", "+4", "minimap"}, ""},
      {{"--jobs", "-1", "minimap"}, "invalid digit found in string"},
      {{"--jobs", "", "minimap"}, "cannot parse integer from empty string"},
      {{"--jobs", "18446744073709551616", "minimap"}, "number too large to fit in target type"},
      {{"minimap", "-w", "4294967295"}, ""},
      {{"minimap", "-w", "4294967296"}, "number too large to fit in target type"},
      {{"minimap", "-h", "12"}, ""},
      {{"minimap", "-h", "x"}, "invalid digit found in string"},
      {{"minimap", "--min", "1"}, "must specify 2 or 3 coordinates"},
      {{"minimap", "--max", "1,2,3,4"}, "must specify 2 or 3 coordinates"},
      {{"minimap", "--min", "1,a"}, "invalid digit found in string"},
      {{"minimap", "--min", "1,,2"}, "cannot parse integer from empty string"},
      {{"minimap", "--min", "1, 2"}, "invalid digit found in string"},
      {{"minimap", "--min", "1,2,0", "--max", "3,4"}, ""},
      {{"diff-maps", "only-one.dmm"}, "right"},
      {{"minimap", "--no-such-option"}, "--no-such-option"},
      {{"no-such-command"}, "subcommand"},
      {{"--jobs"}, "jobs"},
  };
  for (const auto& row : rows) {
    const auto r = run_tool(dir.path(), row.args);
    // Quotes keep an empty argument visible in a failure report.
    std::string where;
    for (const auto& a : row.args) where += "'" + a + "' ";
    if (row.message.empty()) {
      // Searching backwards from position 0 can match only at the start, so this tests a prefix.
      // The final status is left open for accepted values.
      EXPECT_EQ(r.out.rfind("parsing kelpford.dme\n", 0), 0u) << where << r.out << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << where;
      EXPECT_EQ(r.out, "") << where;
      EXPECT_NE(r.err.find(row.message), std::string::npos) << where << r.err;
      EXPECT_NE(r.err.find("Usage:"), std::string::npos) << where << r.err;
    }
  }
}

// The largest 64-bit number passes the value check and fails only when the pool is created. Empty
// standard output shows that this happens before the environment load.
TEST(CommandLine, APoolTooLargeToCreateStopsTheRun) {
  TempDir dir;
  const auto r = run_tool(dir.path(), {"--jobs", "18446744073709551615", "minimap"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("failed to initialize thread pool", 0), 0u) << r.err;
}

TEST(CommandLine, ArgumentsThatAreNotUtf8DoNotCrash) {
  TempDir dir;
  // Neither byte can occur in UTF-8, so each is printed as U+FFFD, the three bytes EF BF BD.
  const auto r = run_tool(dir.path(), {"--env", "\xff\xfe.dme", "minimap"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "parsing \xEF\xBF\xBD\xEF\xBF\xBD.dme\n");
}

}  // namespace
}  // namespace tessarine
