/*
 * Picks the environment path, from the option or a directory scan, and loads it into the tool
 * context. load_environment sets icons_root and reads the configuration before load_object_tree
 * runs the token pipeline, parser and later passes, all reporting to one diagnostics context. A
 * DMError from there leaves the context's previous tree in place, while parse errors only add a
 * warning. lossy_utf8 serves display and the suffix test; the path itself is passed on with its
 * bytes unchanged.
 */
#include "cli/environment.h"

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "cli/cli.h"
#include "tarnwick/builtins.h"
#include "tarnwick/config.h"
#include "tarnwick/constants.h"
#include "tarnwick/indents.h"
#include "tarnwick/parser.h"
#include "tarnwick/preprocessor.h"

namespace tessarine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnvironmentSuffix = ".dme";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

/// Length of the valid UTF-8 sequence at the start of `s`, or the length of
/// its longest valid prefix negated (0 when even the first byte is bad).
int utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // E0 80 to E0 9F would spell values below U+0800, which fit in two bytes; F0 has the same
    // limit below 90.
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0 and above would be surrogates, which UTF-8 excludes.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    // F4 90 would lie beyond U+10FFFF, the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int i = 1; i < len; ++i) {
    // Input that ends early counts as a bad sequence: a final E2 82 gives -2.
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const auto c = static_cast<unsigned char>(s[i]);
    const bool ok = i == 1 ? (c >= lo && c <= hi) : is_continuation(c);
    if (!ok) return -i;
  }
  return len;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out.append(kReplacement);
      // E2 82 41 becomes one replacement for the first two bytes, then "A". A bad first byte gives
      // 0 but must still use up one byte, or the loop would never end.
      bytes.remove_prefix(n == 0 ? 1 : static_cast<std::size_t>(-n));
    }
  }
  return out;
}

std::string find_environment(const std::optional<std::string>& environment) {
  if (environment) return *environment;
  std::optional<std::string> candidate;
  std::error_code ec;
  // With an error_code, a directory that cannot be listed does not throw; the default name is
  // returned instead.
  fs::directory_iterator it(".", ec);
  if (!ec) {
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (lossy_utf8(name).ends_with(kEnvironmentSuffix)) {
        // The path keeps the name's own bytes so that it can still be opened.
        candidate = "./" + name;
        if (name == kDefaultEnvironment) break;
      }
    }
  }
  return candidate ? *candidate : std::string(kDefaultEnvironment);
}

std::optional<std::string> path_parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  auto parent = path.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  // "/a" has nothing left before its slash, but its parent is the root, not the empty relative
  // path.
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

std::variant<ParsedEnvironment, tarnwick::error::DMError> load_object_tree(
    tarnwick::error::Context& context, const std::string& path,
    std::shared_ptr<const tarnwick::preprocessor::FileSource> files, bool parse_proc_bodies) {
  using tarnwick::preprocessor::DefineMap;
  using tarnwick::preprocessor::Preprocessor;

  DefineMap defines;
  tarnwick::builtins::default_defines(defines);
  auto created = Preprocessor::for_environment(context, path, std::move(defines), std::move(files));
  if (auto* err = std::get_if<tarnwick::error::DMError>(&created)) return std::move(*err);
  auto tokens = std::make_unique<tarnwick::indents::IndentProcessor>(
      context, std::move(std::get<std::unique_ptr<Preprocessor>>(created)));

  // The parser owns the whole token pipeline; both go when it does. Only
  // folded values are read from this tree, so each initialiser's syntax tree
  // goes as soon as its value is known.
  auto parser = tarnwick::parser::parse_environment(context, std::move(tokens), parse_proc_bodies,
                                                    /*keep_initialisers=*/false);
  ParsedEnvironment parsed;
  parsed.fatal = parser.fatal_error;
  parser.tree().resolve_parent_types(context);
  if (!parsed.fatal) tarnwick::constants::evaluate_all(context, parser.tree());
  // Taken last, since both passes above work on the tree while the parser still holds it.
  parsed.tree = parser.take_tree();
  return parsed;
}

bool load_environment(ToolContext& ctx, const std::string& path) {
  std::fputs(fmt::format("parsing {}\n", lossy_utf8(path)).c_str(), stdout);
  std::fflush(stdout);

  // For "a.dme" the parent is an empty string, which still counts as present, so the configuration
  // is loaded.
  if (const auto parent = path_parent(path)) {
    ctx.icons_root = fs::path(*parent);
    tarnwick::config::load_config_file(ctx.dm_context, path);
  }

  auto parsed = load_object_tree(ctx.dm_context, path,
                                  std::make_shared<tarnwick::preprocessor::DiskFileSource>(),
                                  ctx.parse_proc_bodies);
  if (auto* err = std::get_if<tarnwick::error::DMError>(&parsed)) {
    std::fflush(stdout);
    std::fputs(fmt::format("i/o error opening environment:\n{}\n", err->display()).c_str(),
               stderr);
    return false;
  }
  // A fatal parse also arrives here and counts as loaded, with its constants unevaluated.
  ctx.objtree = std::move(std::get<ParsedEnvironment>(parsed).tree);

  if (ctx.dm_context.has_errors()) {
    std::fputs("there were some parsing errors; render may be inaccurate\n", stdout);
  }
  return true;
}

}  // namespace tessarine
