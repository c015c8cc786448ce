/*
 * Turns the command line into options, runs the chosen subcommand inside a thread pool of the
 * requested size and ends the process with a matching status. Parsing yields either a finished
 * status, for help, version and errors, or an Opt. Numbers and coordinates are first collected as
 * text and checked by validators, then converted with the same parse functions, so the conversions
 * rely on those checks having passed. run then creates the tool context and the pool, executes the
 * subcommand in the pool's arena, and releases the pool before it exits.
 */
#include "cli/cli.h"

#include <fmt/core.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>

#include "cli/environment.h"
#include "cli/map_commands.h"

namespace tessarine {

// A z of 0 stands for no level, so it is left out: 5, 6, 0 prints as "5,6".
std::string CoordArg::display() const {
  if (z == 0) return fmt::format("{},{}", x, y);
  return fmt::format("{},{},{}", x, y, z);
}

// Returns the value, or a message for the first problem met from left to right. One leading plus
// is accepted, so "+7" is 7, while "" and "+" both count as empty. A minus sign or a space is an
// invalid digit.
std::variant<std::uint64_t, std::string_view> parse_unsigned(std::string_view text,
                                                             std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kEmptyInteger;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kInvalidDigit;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value can't wrap. With max 4294967295 and value 429496729, a
    // digit of 5 passes because 4294967290 / 10 is 429496729, but a 6 makes the quotient 429496728
    // and is refused. max must be at least 9, or max - digit could itself wrap.
    if (value > (max - digit) / 10) return kTooLarge;
    value = value * 10 + digit;
  }
  return value;
}

// Splits at each comma and parses every piece before the number of pieces is judged, so "1,x"
// reports the digit and "7" reports the count. "5,6" gives z = 0, the same result as "5,6,0".
std::variant<CoordArg, std::string_view> parse_coord_arg(std::string_view text) {
  std::vector<std::uint64_t> pieces;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (;;) {
    const auto comma = text.find(',');
    // Without a comma, find gives npos and substr takes the rest of the text.
    auto parsed = parse_unsigned(text.substr(0, comma), kMax);
    if (auto* message = std::get_if<std::string_view>(&parsed)) return *message;
    pieces.push_back(std::get<std::uint64_t>(parsed));
    if (comma == std::string_view::npos) break;
    // After a trailing comma this leaves an empty text, so "1,2," fails on an empty third piece
    // instead of passing as two coordinates.
    text.remove_prefix(comma + 1);
  }
  if (pieces.size() == 2) return CoordArg{pieces[0], pieces[1], 0};
  if (pieces.size() == 3) return CoordArg{pieces[0], pieces[1], pieces[2]};
  return kCoordCount;
}

namespace {

constexpr std::string_view kHelpText = "Print help";
constexpr std::string_view kVersionText = "Print version";

// CLI11 reads an empty string from a validator as acceptance and any other string as the error to
// report. The value arrives by mutable reference but is left as typed, because it is parsed again
// after all checks.
CLI::Validator unsigned_check(std::uint64_t max) {
  return CLI::Validator(
      [max](std::string& value) -> std::string {
        auto parsed = parse_unsigned(value, max);
        if (auto* message = std::get_if<std::string_view>(&parsed)) {
          return fmt::format("invalid value '{}': {}", value, *message);
        }
        return {};
      },
      "", "");
}

CLI::Validator coord_check() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        auto parsed = parse_coord_arg(value);
        if (auto* message = std::get_if<std::string_view>(&parsed)) {
          return fmt::format("invalid value '{}': {}", value, *message);
        }
        return {};
      },
      "", "");
}

// Expects text that unsigned_check has accepted, or a valid default; on anything else std::get
// throws std::bad_variant_access.
std::uint64_t to_unsigned(const std::string& text) {
  return std::get<std::uint64_t>(parse_unsigned(text, std::numeric_limits<std::uint64_t>::max()));
}

std::string version_line() { return fmt::format("{} {}", kToolName, kToolVersion); }

/// Texts the parser fills; converted to `Opt` once every check has passed.
struct RawArgs {
  std::string environment;
  bool verbose = false;
  // Numbers are held as text so that parse_unsigned decides what is valid and words the errors.
  // This default is converted as it stands when --jobs is absent, so it has to be a valid number,
  // as do width and height.
  std::string jobs = "1";

  bool list_json = false;

  std::string output = "data/nanomaps";
  // Both stay empty unless given; whether they were is asked of the option objects, not of these
  // texts.
  std::string min;
  std::string max;
  std::string enable;
  std::string disable;
  bool pngcrush = false;
  bool optipng = false;
  std::string width = "0";
  std::string height = "0";
  std::vector<std::string> minimap_files;

  std::string left;
  std::string right;

  bool info_json = false;
  std::vector<std::string> info_files;

  std::vector<std::string> help_topics;
};

/// The help of `app` itself; `App::help` would show the chosen subcommand's.
std::string own_help(const CLI::App& app, const std::string& prefix) {
  return app.get_formatter()->make_help(&app, prefix, CLI::AppFormatMode::Normal);
}

std::string failure_text(const CLI::App* app, const CLI::Error& e) {
  return fmt::format("error: {}\n\n{}", e.what(), app->help());
}

}  // namespace

// Returns an int when the process should end with that status, otherwise the filled Opt. The
// options are bound to the fields of raw by reference, so raw must stay alive and in place until
// parsing is done.
CommandLine parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"", std::string(kToolName)};
  // Set before any subcommand is added, because CLI11 copies the parent's help flag into a
  // subcommand when it is created.
  app.set_help_flag("-h,--help", std::string(kHelpText));
  app.set_version_flag("-V,--version", version_line(), std::string(kVersionText));
  app.require_subcommand(1);
  app.failure_message(failure_text);

  RawArgs raw;
  // The option object is kept so that an absent --env can be told from one given with an empty
  // value.
  auto* env_opt = app.add_option("-e,--env", raw.environment, "The environment file to operate under")
                      ->type_name("<environment>");
  app.add_flag("-v,--verbose", raw.verbose);
  app.add_option("--jobs", raw.jobs,
                 "Set the number of threads to be used for parallel execution when possible. A "
                 "value of 0 will select automatically, and 1 will be serial")
      ->type_name("<jobs>")
      ->capture_default_str()
      ->check(unsigned_check(std::numeric_limits<std::uint64_t>::max()));

  // CLI11 subcommands don't inherit the version flag as they do the help flag, so those that
  // should answer -V get their own.
  auto with_version = [](CLI::App* sub) {
    sub->set_version_flag("-V,--version", version_line(), std::string(kVersionText));
    return sub;
  };

  auto* list = with_version(app.add_subcommand("list-passes", "Show information about the render-pass list"));
  list->add_flag("-j,--json", raw.list_json, "Output as JSON");

  auto* minimap = with_version(app.add_subcommand("minimap", "Build minimaps of the specified maps"));
  // -h is the target height here, so this subcommand's help is --help alone.
  minimap->set_help_flag("--help", std::string(kHelpText));
  minimap->add_option("-o", raw.output, "The output directory")
      ->type_name("<output>")
      ->capture_default_str();
  auto* min_opt =
      minimap
          ->add_option("--min", raw.min,
                       "Set the minimum x,y or x,y,z coordinate to act upon (1-indexed, inclusive)")
          ->type_name("<min>")
          ->check(coord_check());
  auto* max_opt =
      minimap
          ->add_option("--max", raw.max,
                       "Set the maximum x,y or x,y,z coordinate to act upon (1-indexed, inclusive)")
          ->type_name("<max>")
          ->check(coord_check());
  minimap
      ->add_option("--enable", raw.enable,
                   "Enable render-passes, or \"all\" to only exclude those passed to --disable")
      ->type_name("<enable>")
      ->capture_default_str();
  minimap
      ->add_option("--disable", raw.disable,
                   "Disable render-passes, or \"all\" to only use those passed to --enable")
      ->type_name("<disable>")
      ->capture_default_str();
  minimap->add_flag("--pngcrush", raw.pngcrush,
                    "Run output through pngcrush automatically. Requires pngcrush");
  minimap->add_flag("--optipng", raw.optipng,
                    "Run output through optipng automatically. Requires optipng");
  // This bound is what makes the later casts of width and height to 32 bits lossless.
  constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  minimap->add_option("-w", raw.width, "Target width. Anything below 1 gets ignored")
      ->type_name("<width>")
      ->capture_default_str()
      ->check(unsigned_check(kU32Max));
  minimap->add_option("-h", raw.height, "Target height. Anything below 1 gets ignored")
      ->type_name("<height>")
      ->capture_default_str()
      ->check(unsigned_check(kU32Max));
  minimap->add_option("files", raw.minimap_files, "The list of maps to process")
      ->type_name("<files>");

  auto* diff = with_version(app.add_subcommand("diff-maps", "List the differing coordinates between two maps"));
  diff->add_option("left", raw.left)->type_name("<left>")->required();
  diff->add_option("right", raw.right)->type_name("<right>")->required();

  auto* info = with_version(app.add_subcommand("map-info", "Show metadata information about the map"));
  info->add_flag("-j,--json", raw.info_json, "Output as JSON");
  info->add_option("files", raw.info_files, "The list of maps to show info on")
      ->type_name("<files>");

  auto* help = app.add_subcommand(
      "help", "Print this message or the help of the given subcommand(s)");
  help->add_option("subcommand", raw.help_topics, "The subcommand whose help to print")
      ->type_name("<subcommand>...");

  // A bare call gets the full help on standard error and status 1, ahead of the shorter complaint
  // CLI11 would make about the missing subcommand.
  if (argc <= 1) {
    std::cerr << own_help(app, std::string(kToolName));
    return 1;
  }
  // CLI11 also throws for --help and --version, so this handler covers success as well as failure.
  // app.exit prints the right text and returns 0 for those two.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version report success; every command-line error is status 1.
    return app.exit(e) == 0 ? 0 : 1;
  }

  // Has to come before the conversion below, which has no case for help and would take it for
  // map-info.
  if (help->parsed()) {
    const CLI::App* target = &app;
    // Each topic is looked up among the subcommands of the one before it. "help minimap" ends at
    // minimap, "help minimap list-passes" fails because minimap has no subcommands, and no topic
    // at all leaves the tool's own help.
    for (const auto& topic : raw.help_topics) {
      const CLI::App* next = nullptr;
      // Passing a filter makes get_subcommands go through all declared subcommands; without one it
      // returns those found on the command line.
      for (const auto* sub : target->get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name() == topic) next = sub;
      }
      if (next == nullptr) {
        std::cerr << fmt::format("error: unrecognized subcommand '{}'\n\n{}", topic,
                                 own_help(app, std::string(kToolName)));
        return 1;
      }
      target = next;
    }
    const std::string prefix =
        target == &app ? std::string(kToolName) : fmt::format("{} {}", kToolName, target->get_name());
    std::cout << own_help(*target, prefix);
    return 0;
  }

  Opt opt;
  if (*env_opt) opt.environment = raw.environment;
  opt.verbose = raw.verbose;
  opt.jobs = to_unsigned(raw.jobs);
  if (list->parsed()) {
    opt.command = ListPasses{raw.list_json};
  } else if (minimap->parsed()) {
    Minimap m;
    m.output = raw.output;
    // Can't throw: coord_check has already accepted this same text.
    if (*min_opt) m.min = std::get<CoordArg>(parse_coord_arg(raw.min));
    if (*max_opt) m.max = std::get<CoordArg>(parse_coord_arg(raw.max));
    m.enable = raw.enable;
    m.disable = raw.disable;
    m.pngcrush = raw.pngcrush;
    m.optipng = raw.optipng;
    m.width = static_cast<std::uint32_t>(to_unsigned(raw.width));
    m.height = static_cast<std::uint32_t>(to_unsigned(raw.height));
    m.files = raw.minimap_files;
    opt.command = std::move(m);
  } else if (diff->parsed()) {
    opt.command = DiffMaps{raw.left, raw.right};
  } else {
    // require_subcommand(1) guarantees one subcommand, and the others have been ruled out by now,
    // so this is map-info. A new subcommand needs its own branch above.
    opt.command = MapInfo{raw.info_json, raw.info_files};
  }
  return opt;
}

ToolContext::ToolContext(bool parallel)
    : dm_context(tarnwick::error::Context::make_default()), run_in_parallel(parallel) {
  dm_context.print_severity = tarnwick::error::Severity::Error;
}

// Turns a count of failures into a process status. POSIX systems pass on only the low eight bits,
// so without the cap 256 failures would look like success.
int exit_status(std::int64_t failures) {
  if (failures <= 0) return 0;
  if (failures > kMaxExitStatus) return kMaxExitStatus;
  return static_cast<int>(failures);
}

namespace {

/// The process-wide worker pool: a cap on oneTBB's parallelism and the arena
/// every subcommand runs in, so parallel loops use exactly `--jobs` threads.
struct WorkerPool {
  // Declared before the arena so that it is destroyed after it, since members go in reverse order.
  // oneTBB applies the cap only while this object exists.
  std::unique_ptr<tbb::global_control> limit;
  std::unique_ptr<tbb::task_arena> arena;
};

// Gives a ready pool or a message saying why there is none. With jobs 0 oneTBB chooses the thread
// count and no cap is set; any other accepted number is both the cap and the arena's size. Too
// large a number is refused before it is cast to int.
std::variant<WorkerPool, std::string> make_pool(std::uint64_t jobs) {
  if (jobs > kMaxJobs) {
    return fmt::format("{} threads requested, at most {} are supported", jobs, kMaxJobs);
  }
  try {
    WorkerPool pool;
    int threads = tbb::task_arena::automatic;
    if (jobs != 0) {
      threads = static_cast<int>(jobs);
      pool.limit = std::make_unique<tbb::global_control>(
          tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(jobs));
    }
    pool.arena = std::make_unique<tbb::task_arena>(threads);
    // oneTBB would otherwise set the arena up at first use; doing it here lets the handler below
    // turn a failure into a message.
    pool.arena->initialize();
    return pool;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

int run_minimap(ToolContext& ctx, const Opt& opt, const Minimap& cmd) {
  const std::string path = find_environment(opt.environment);
  // A failed load ends the command with status 1 at once, whatever the failure count holds.
  if (!load_environment(ctx, path)) return 1;
  // Rendering the named maps is not built yet: each one counts as a failed step.
  for (const auto& file : cmd.files) {
    std::fputs(fmt::format("Failed to render {}: map rendering is not built yet\n", file).c_str(),
               stderr);
    ctx.failure_count.fetch_add(1);
  }
  return exit_status(ctx.failure_count.load());
}

int run_command(ToolContext& ctx, const Opt& opt) {
  // The final else handles MapInfo without naming it, so a type added to the command variant would
  // land there too unless it gets its own branch.
  return std::visit(
      [&](const auto& cmd) -> int {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, ListPasses>) {
          std::fputs("list-passes is not built yet\n", stderr);
          return 1;
        } else if constexpr (std::is_same_v<T, Minimap>) {
          return run_minimap(ctx, opt, cmd);
        } else if constexpr (std::is_same_v<T, DiffMaps>) {
          return run_diff_maps(cmd.left, cmd.right);
        } else {
          return run_map_info(cmd.json, cmd.files);
        }
      },
      opt.command);
}

}  // namespace

// Returns only when parsing already settled the status or the pool could not be made. Once a
// subcommand has run, the process ends through std::exit and the caller doesn't regain control.
int run(int argc, const char* const* argv) {
  auto command_line = parse_command_line(argc, argv);
  if (auto* status = std::get_if<int>(&command_line)) return *status;
  const Opt& opt = std::get<Opt>(command_line);

  // The tool context lives until the process ends: it is never torn down,
  // so a large object tree costs nothing at exit.
  ToolContext ctx(opt.jobs != 1);

  auto pool = make_pool(opt.jobs);
  if (auto* message = std::get_if<std::string>(&pool)) {
    std::fputs(fmt::format("failed to initialize thread pool: {}\n", *message).c_str(), stderr);
    return 1;
  }
  int status = 0;
  // execute blocks until the subcommand is done, so capturing status and ctx by reference is sound
  // and status is set when it returns.
  std::get<WorkerPool>(pool).arena->execute([&] { status = run_command(ctx, opt); });
  // Storing a string destroys the WorkerPool held in the variant. This has to be explicit, because
  // std::exit doesn't run the destructors of local objects.
  pool = std::string();  // every job has ended; the pool goes first
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace tessarine
