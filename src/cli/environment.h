// Finding the environment file and loading it into the tool context: the
// configuration, the token pipeline, the declaration parse, parent types and
// constant values, in that order, all on the main thread before any job runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tarnwick/error.h"
#include "tarnwick/file_source.h"
#include "tarnwick/objtree.h"

namespace tessarine {

struct ToolContext;

/// The environment file searched for when no `.dme` is found in the current directory.
inline constexpr std::string_view kDefaultEnvironment = "kelpford.dme";

/// `--env` unchanged, else the `.dme` listed last in the current directory
/// ("kelpford.dme" wins at once), else "kelpford.dme".
std::string find_environment(const std::optional<std::string>& environment);

/// The path without its last component: "." for "./a.dme", "" for "a.dme",
/// none for an empty path or a bare root.
std::optional<std::string> path_parent(std::string_view path);

/// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// A parsed environment: the finished tree, and whether the parse was fatal
/// (constants are then not evaluated).
struct ParsedEnvironment {
  tarnwick::objtree::ObjectTree tree;
  bool fatal = false;
};

/// Reads the environment at `path` from `files` through the preprocessor and
/// the parser into a tree with built-ins, parent types and, unless the parse
/// was fatal, folded constants; or the diagnostic of reading the file.
std::variant<ParsedEnvironment, tarnwick::error::DMError> load_object_tree(
    tarnwick::error::Context& context, const std::string& path,
    std::shared_ptr<const tarnwick::preprocessor::FileSource> files, bool parse_proc_bodies);

/// Loads the environment at `path` into `ctx`; false when the file could not
/// be read (the message is printed and the run must end with status 1).
bool load_environment(ToolContext& ctx, const std::string& path);

}  // namespace tessarine
