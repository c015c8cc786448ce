// The platform's predefined macros and its built-in types, vars and procs,
// kept as tables of data that registration walks in a fixed order.
#pragma once

#include <optional>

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

}  // namespace tarnwick::builtins
