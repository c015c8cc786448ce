// The platform's predefined macros and its built-in types, vars and procs,
// kept as tables of data that registration walks in a fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tarnwick/ast.h"
#include "tarnwick/error.h"

namespace tarnwick::preprocessor {
class DefineMap;
}
namespace tarnwick::objtree {
class ObjectTree;
}

namespace tarnwick::builtins {

/// Enters the predefined macros into `defines` at the built-in location.
void default_defines(preprocessor::DefineMap& defines);

/// Registers every built-in type, var and proc into a tree holding only the
/// root; the first registration failure, if any.
std::optional<error::DMError> register_builtins(objtree::ObjectTree& tree);

// The registration operations behind `register_builtins`. A built-in path is
// a list of segments without separators; "var", "proc" and "verb" are
// keywords. Failures are errors at the built-in location.

/// Where a walk along a built-in path stopped: the type reached and the
/// position in the path of the stopping segment (a keyword or the last one).
struct PathStop {
  std::uint32_t type = 0;
  std::size_t segment = 0;
};

/// Creates the types along `path` up to its first keyword or last segment.
std::variant<PathStop, error::DMError> get_from_path(objtree::ObjectTree& tree,
                                                     std::span<const std::string_view> path);
/// Registers a type, or a declared var without a value.
std::optional<error::DMError> add_builtin_entry(objtree::ObjectTree& tree,
                                                std::span<const std::string_view> path);
/// Registers a var with an initial value, declared or as an override.
std::optional<error::DMError> add_builtin_var(objtree::ObjectTree& tree,
                                              std::span<const std::string_view> path,
                                              ast::Expression value);
/// Registers a proc or verb declaration, or a proc override, without code.
std::optional<error::DMError> add_builtin_proc(objtree::ObjectTree& tree,
                                               std::span<const std::string_view> path,
                                               std::span<const std::string_view> parameter_names);

}  // namespace tarnwick::builtins
