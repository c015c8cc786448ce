// End-to-end runs over a code base written the way game code is written:
// backslash includes, macros, conditionals, nested type blocks and every kind
// of proc statement. Valid code must load without a single error.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>

#include "cli/environment.h"
#include "cli/tool_runner.h"
#include "tarnwick/error.h"
#include "tarnwick/file_source.h"

namespace tessarine {
namespace {

using testing::fixture;
using testing::run_tool;

TEST(RealisticCodeBase, LoadsWithoutDiagnostics) {
  const auto r = run_tool(fixture("realistic"), {"minimap"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "parsing ./kelpford.dme\n");
  EXPECT_EQ(r.err, "");
}

// The tool never parses proc bodies, but they are DM like the rest: with
// bodies parsed the same code base still has nothing to report.
TEST(RealisticCodeBase, ProcBodiesParseCleanly) {
  auto context = tarnwick::error::Context::make_default();
  const auto env = (fixture("realistic") / "kelpford.dme").string();
  auto loaded = load_object_tree(context, env,
                                 std::make_shared<tarnwick::preprocessor::DiskFileSource>(),
                                 /*parse_proc_bodies=*/true);
  ASSERT_TRUE(std::holds_alternative<ParsedEnvironment>(loaded));
  EXPECT_FALSE(std::get<ParsedEnvironment>(loaded).fatal);
  std::string shown;
  for (const auto& e : context.errors) {
    shown += tarnwick::error::format_diagnostic(e, context.file_list, false);
  }
  EXPECT_EQ(shown, "");
}

// Each mistake gives its own diagnostic, in reading order, and the load goes
// on past every one of them.
TEST(RealisticCodeBase, MistakesAreReportedExactly) {
  const auto r = run_tool(fixture("realistic_errors"), {"minimap"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "parsing ./kelpford.dme\n"
            "there were some parsing errors; render may be inaccurate\n");
  EXPECT_EQ(r.err,
            "code/defines.dm, line 3, column 1:\n"
            "error: #error debug builds are not supported\n"
            "\n"
            "code/defines.dm, line 5, column 1:\n"
            "error: unmatched #endif\n"
            "\n"
            "./kelpford.dme, line 3, column 1:\n"
            "error: failed to find #include \"code/missing.dm\"\n"
            "\n"
            "./kelpford.dme, line 4, column 1:\n"
            "error: unknown extension \"dmi\"\n"
            "\n"
            "code/objects.dm, line 2, column 12:\n"
            "error: non-constant function call: max\n"
            "\n"
            "code/objects.dm, line 6, column 11:\n"
            "error: undefined var 'anchored' on type '/obj/structure'\n"
            "\n");
}

}  // namespace
}  // namespace tessarine
