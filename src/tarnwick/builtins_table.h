// The platform's built-in types, vars and procs as one constant table of
// rows, in registration order. `register_builtins` walks it; keeping it as
// data makes the order and the values easy to audit against each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarnwick::builtins {

/// Which registration operation a row goes through.
enum class RowKind : std::uint8_t {
  Entry,  // a type, or a declared var without a value
  Var,    // a var with an initial value, declared or as an override
  Proc,   // a proc or verb declaration, or a proc override, without code
};

/// The kind of a var row's initial value.
enum class ValueKind : std::uint8_t { None, Int, Text, Prefab };

/// One registration. `path` holds the segments joined by '/', without a
/// leading slash ("" never occurs). `text` is the text value, the prefab's
/// type path ("/atom/movable") or the parameter names joined by ','.
struct BuiltinRow {
  RowKind kind = RowKind::Entry;
  std::string_view path;
  ValueKind value = ValueKind::None;
  std::int32_t number = 0;
  std::string_view text;
};

/// Number of rows in the table.
inline constexpr std::size_t kBuiltinRowCount = 688;

/// Every built-in row, in registration order.
std::span<const BuiltinRow> builtin_rows();

}  // namespace tarnwick::builtins
