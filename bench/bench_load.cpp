// Loads a generated environment of realistic shape end to end: preprocessing,
// the declaration parse, built-ins, parent types and folded constants, and
// prints the throughput and the peak resident memory. Run the Release build;
// `--small` writes a smaller environment for a run under callgrind.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/core.h>

#include "cli/environment.h"
#include "generate_env.h"
#include "tarnwick/error.h"
#include "tarnwick/file_source.h"

namespace {

// The full environment: 3,000 files of 16 nested types each, about 40 MB.
constexpr int kFiles = 3000;
constexpr int kTypesPerFile = 16;
constexpr int kStatements = 24;
// The callgrind run: a tenth of the files.
constexpr int kSmallFiles = 300;

/// User and system CPU seconds used so far; steadier than wall time on a busy machine.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(usage.ru_utime) + sec(usage.ru_stime);
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("tessarine-bench-load-{}", ::getpid());
  const auto env = tessarine::bench::generate_environment(dir, small ? kSmallFiles : kFiles,
                                                          kTypesPerFile, kStatements);
  const long rss_before = peak_rss_kib();

  auto context = tarnwick::error::Context::make_default();
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  auto parsed = tessarine::load_object_tree(
      context, env.dme.string(), std::make_shared<tarnwick::preprocessor::DiskFileSource>(), false);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;
  const long rss_after = peak_rss_kib();

  if (auto* err = std::get_if<tarnwick::error::DMError>(&parsed)) {
    fmt::print(stderr, "load failed: {}\n", err->display());
    return 1;
  }
  const auto& result = std::get<tessarine::ParsedEnvironment>(parsed);
  const double mb = static_cast<double>(env.bytes) / 1e6;
  fmt::print("files: {}, source: {:.1f} MB, types: {}, diagnostics: {}, fatal: {}\n", env.files,
             mb, result.tree.size(), context.errors.size(), result.fatal);
  for (std::size_t i = 0; i < context.errors.size() && i < 3; ++i) {
    fmt::print("  diagnostic: {}\n", context.errors[i].description);
  }
  fmt::print("load: {:.3f} s wall, {:.1f} MB/s; {:.3f} s CPU, {:.1f} MB/s per CPU second\n",
             seconds, mb / seconds, cpu, mb / cpu);
  fmt::print("peak RSS: {:.1f} MB ({:.1f} MB before loading), {:.2f}x source\n",
             static_cast<double>(rss_after) / 1024.0, static_cast<double>(rss_before) / 1024.0,
             static_cast<double>(rss_after) * 1024.0 / static_cast<double>(env.bytes));
  std::filesystem::remove_all(dir);
  return 0;
}
