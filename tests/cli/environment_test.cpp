/*
 * Pins down how the tool picks an environment file, loads it and reports problems. The first two
 * tests call path_parent and lossy_utf8 directly; the others start the built binary in a fixture
 * directory through run_tool and compare stdout, stderr and exit status. An environment that
 * cannot be opened ends the run with status 1, while parse errors leave it at 0 and add one line
 * to stdout.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/environment.h"
#include "cli/tool_runner.h"

namespace tessarine {
namespace {

using testing::fixture;
using testing::run_tool;
using testing::TempDir;

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Expected on stdout, after the "parsing" line; the diagnostics themselves go to stderr.
constexpr std::string_view kParsingErrors = "there were some parsing errors; render may be inaccurate\n";

TEST(PathParent, DropsTheLastComponent) {
  // A bare file name has an empty parent, while the empty path and the root have none at all. A
  // trailing slash adds no component, so "game/" gives "", and a doubled slash is dropped with the
  // name after it.
  const std::pair<std::string_view, std::optional<std::string>> rows[] = {
      {"./a.dme", "."},        {"a.dme", ""},    {"game/code.dme", "game"},
      {"/abs/x.dme", "/abs"},  {"/x.dme", "/"},  {"game//code.dme", "game"},
      {"game/", ""},           {"", std::nullopt}, {"/", std::nullopt},
  };
  for (const auto& [path, parent] : rows) EXPECT_EQ(path_parent(path), parent) << path;
}

TEST(LossyUtf8, ReplacesEachBadSequence) {
  EXPECT_EQ(lossy_utf8("plain.dme"), "plain.dme");
  EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literals are split because a hex escape swallows every hex digit that follows, and "b" is
  // one.
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(lossy_utf8("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
  // After ED only 80 to 9F may follow, so the sequence already fails at A0 and each of the three
  // bytes is replaced on its own.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(Discovery, NoEnvironmentFallsBackToTheDefaultName) {
  // Neither X.DME nor x.dme.bak is an environment.
  const auto r = run_tool(fixture("none"), {"minimap"});
  // No "./" here: names found by listing the directory carry that prefix, the fallback name does
  // not.
  EXPECT_EQ(r.out, "parsing kelpford.dme\n");
  EXPECT_EQ(r.err, "i/o error opening environment:\n1:1:i/o error opening file\n");
  EXPECT_EQ(r.status, 1);
}

TEST(Discovery, OneEnvironmentIsFoundAndLoads) {
  const auto r = run_tool(fixture("single"), {"minimap"});
  EXPECT_EQ(r.out, "parsing ./game.dme\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Discovery, TheDefaultNameWinsWhereverItIsListed) {
  const auto r = run_tool(fixture("kelpford"), {"minimap"});
  EXPECT_EQ(r.out, "parsing ./kelpford.dme\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Discovery, OfSeveralTheLastListedWins) {
  // Listing order is unspecified, so the test lists the directory itself and relies on the tool
  // seeing the same order. The last entry of whatever kind is taken as the winner, so the fixture
  // must end its listing with an environment.
  std::string last;
  for (const auto& entry : std::filesystem::directory_iterator(fixture("several"))) {
    last = entry.path().filename().string();
  }
  const auto r = run_tool(fixture("several"), {"minimap"});
  EXPECT_EQ(r.out, "parsing ./" + last + "\n");
  EXPECT_EQ(r.status, 0);
}

TEST(Discovery, ExplicitEnvironmentIsUsedUnchanged) {
  // The configuration beside game/code.dme raises the duplicate include to an error.
  const auto r = run_tool(fixture("nested"), {"--env", "game/code.dme", "minimap"});
  EXPECT_EQ(r.out, "parsing game/code.dme\n" + std::string(kParsingErrors));
  EXPECT_EQ(count(r.err, "duplicate #include"), 1u) << r.err;
  // The count above would also accept a warning; this checks the raised severity.
  EXPECT_NE(r.err.find("error: duplicate #include"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 0);
}

TEST(Loading, UnreadableEnvironmentEndsTheRun) {
  const auto r = run_tool(fixture("unreadable"), {"--env", "broken.dme", "minimap"});
  EXPECT_EQ(r.out, "parsing broken.dme\n");
  // With position 0, rfind can only match at the start, which makes this a prefix test.
  EXPECT_EQ(r.err.rfind("i/o error opening environment:\n1:", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(":i/o error "), std::string::npos) << r.err;
  EXPECT_EQ(count(r.err, "\n"), 2u) << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST(Loading, WarningsAloneAreNotParsingErrors) {
  const auto r = run_tool(fixture("warnings"), {"minimap"});
  EXPECT_EQ(r.out, "parsing ./warnings.dme\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Loading, BadConfigurationIsAParsingError) {
  const auto r = run_tool(fixture("badconfig"), {"minimap"});
  EXPECT_EQ(r.out, "parsing ./env.dme\n" + std::string(kParsingErrors));
  EXPECT_EQ(count(r.err, "error: Error reading configuration file\n"), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("./Vondrel.toml, line ", 0), 0u) << r.err;
  EXPECT_EQ(r.status, 0);
}

TEST(Loading, FatalParseIsReportedAndSkipsConstants) {
  const auto r = run_tool(fixture("fatal"), {"minimap"});
  EXPECT_EQ(r.out, "parsing ./fatal.dme\n" + std::string(kParsingErrors));
  // The leading newline ties the match to the start of a line, so the "- fatal error: " note is
  // not counted.
  EXPECT_EQ(count(r.err, "\nerror: "), 1u) << r.err;
  EXPECT_EQ(count(r.err, "\n- fatal error: the parser cannot continue\n"
                         "- constant evaluation will be skipped\n\n"), 1u) << r.err;
  // The override of an undeclared var before the error is not evaluated.
  EXPECT_EQ(r.err.find("ghost"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 0);
}

// Each stage's diagnostic is printed once, when it is registered.
TEST(Loading, DiagnosticsArePrintedOnceEach) {
  const auto r = run_tool(fixture("errors"), {"minimap"});
  EXPECT_EQ(r.out, "parsing ./errors.dme\n" + std::string(kParsingErrors));
  for (const char* text : {"error: failed to find #include \"missing.dm\"\n",
                           "error: undefined var 'ghost' on type '/obj/item'\n",
                           "error: recursive constant reference: loop\n"}) {
    EXPECT_EQ(count(r.err, text), 1u) << text << "\n" << r.err;
  }
  // Three locations for three messages, so nothing further was reported against this file.
  EXPECT_EQ(count(r.err, "./errors.dme, line "), 3u) << r.err;
  EXPECT_EQ(r.status, 0);
}

// 256 failed maps must not wrap around to a status of 0.
TEST(ExitStatus, ManyFailedMapsStayAFailure) {
  std::vector<std::string> args{"minimap"};
  for (int i = 0; i < 256; ++i) args.push_back(fmt::format("missing_{}.dmm", i));
  const auto r = run_tool(fixture("single"), args);
  // A parent process sees only the low 8 bits of an exit status, so 256 would arrive as 0; 255 is
  // the largest value that fits.
  EXPECT_EQ(r.status, 255);
}

TEST(Loading, VerboseChangesNothing) {
  // Covers a clean load, a bad configuration, a failed open and a load with errors.
  for (const char* dir : {"single", "badconfig", "none", "errors"}) {
    const auto quiet = run_tool(fixture(dir), {"minimap"});
    const auto verbose = run_tool(fixture(dir), {"-v", "minimap"});
    EXPECT_EQ(quiet.out, verbose.out) << dir;
    EXPECT_EQ(quiet.err, verbose.err) << dir;
    EXPECT_EQ(quiet.status, verbose.status) << dir;
  }
}

TEST(Loading, ParallelJobsLoadTheSame) {
  const auto serial = run_tool(fixture("single"), {"minimap"});
  for (const char* jobs : {"0", "4"}) {
    const auto parallel = run_tool(fixture("single"), {"--jobs", jobs, "minimap"});
    EXPECT_EQ(serial.out, parallel.out);
    EXPECT_EQ(serial.status, parallel.status);
  }
}

}  // namespace
}  // namespace tessarine
