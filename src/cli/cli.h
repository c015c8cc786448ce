// The command line of `tessarine`, the record of parsed options, the tool
// context that lives for the whole run, and the dispatch to the subcommands.
// CLI11 reads the arguments; the numeric checks are our own so that their
// messages are the ones the tool documents.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/error.h"
#include "tarnwick/objtree.h"

namespace tessarine {

/// The tool's name and version as `--version` prints them.
inline constexpr std::string_view kToolName = "tessarine";
inline constexpr std::string_view kToolVersion = "1.1.2";

/// The operating system keeps only the low 8 bits of an exit status, so a
/// failure count is capped here: 256 failures must not read as success.
inline constexpr int kMaxExitStatus = 255;

/// oneTBB takes its concurrency as an `int`; a larger `--jobs` cannot be a
/// pool at all, and this many threads is already far beyond any machine.
inline constexpr std::uint64_t kMaxJobs = 65536;

/// A map coordinate typed on the command line; `z` 0 means "x,y" only.
struct CoordArg {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t z = 0;

  /// "x,y,z", or "x,y" when `z` is 0.
  std::string display() const;
  friend bool operator==(const CoordArg&, const CoordArg&) = default;
};

struct ListPasses {
  bool json = false;
};

struct Minimap {
  std::string output = "data/nanomaps";
  std::optional<CoordArg> min;
  std::optional<CoordArg> max;
  std::string enable;
  std::string disable;
  bool pngcrush = false;
  bool optipng = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::string> files;
};

struct DiffMaps {
  std::string left;
  std::string right;
};

struct MapInfo {
  bool json = false;
  std::vector<std::string> files;
};

/// One variant per subcommand, in the order the help lists them.
using Command = std::variant<ListPasses, Minimap, DiffMaps, MapInfo>;

/// The global options and the chosen subcommand.
struct Opt {
  std::optional<std::string> environment;
  bool verbose = false;
  std::uint64_t jobs = 1;
  Command command;
};

/// The messages of the unsigned-integer and coordinate checks.
inline constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
inline constexpr std::string_view kInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kCoordCount = "must specify 2 or 3 coordinates";

/// Decimal digits with an optional leading "+", at most `max`; else the check's message.
std::variant<std::uint64_t, std::string_view> parse_unsigned(std::string_view text,
                                                             std::uint64_t max);
/// "x,y" or "x,y,z" of unsigned 64-bit numbers; else the check's message.
std::variant<CoordArg, std::string_view> parse_coord_arg(std::string_view text);

/// The outcome of reading the command line: the options, or the status to exit
/// with once help, version or an error has been printed.
using CommandLine = std::variant<Opt, int>;

/// Parses the process arguments, printing help, version and errors itself.
CommandLine parse_command_line(int argc, const char* const* argv);

/// Everything that lives from the start of a run until the process ends.
struct ToolContext {
  tarnwick::error::Context dm_context;
  /// Only the root until the environment is loaded; then the finished tree.
  tarnwick::objtree::ObjectTree objtree = tarnwick::objtree::ObjectTree::make_default();
  /// The directory that icon paths written in DM code are relative to; the
  /// icon cache takes it over once it exists.
  std::optional<std::filesystem::path> icons_root;
  std::atomic<std::int64_t> failure_count{0};
  bool run_in_parallel = false;
  bool parse_proc_bodies = false;

  /// A fresh context whose diagnostics print from the error severity up.
  explicit ToolContext(bool parallel);
};

/// The exit status for a failure count: 0 to 255.
int exit_status(std::int64_t failures);

/// Runs one invocation of the tool: returns the status after help, version or
/// a command-line error, otherwise ends the process with the run's status.
int run(int argc, const char* const* argv);

}  // namespace tessarine
