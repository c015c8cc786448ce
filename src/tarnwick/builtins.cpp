/*
 * Turns each table row into changes to an object tree. The row's path is split into segments and
 * handed to one of three registration operations, chosen by row kind. They share one walk, which
 * creates the types leading up to the first keyword or the last segment, and then interpret what
 * remains as a type, var or proc name. Rows run in table order and the first error ends the run,
 * with the changes made so far left in the tree.
 */
#include "tarnwick/builtins.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/builtins_table.h"
#include "tarnwick/objtree.h"

namespace tarnwick::builtins {
namespace {

using error::DMError;
using error::Location;
using objtree::NodeIndex;
using objtree::ObjectTree;

// Longest built-in path and longest parameter list in the table; the row
// splitter keeps its segments in fixed arrays of these sizes.
constexpr std::size_t kMaxPathSegments = 16;
constexpr std::size_t kMaxParameters = 40;

bool is_keyword(std::string_view segment) {
  return segment == "var" || segment == "proc" || segment == "verb";
}

DMError failure(std::string text) { return DMError(Location::builtins(), std::move(text)); }

// Types passed through by one registration all get this specificity, which
// is below anything the parser passes for the same type.
std::uint32_t specificity(std::span<const std::string_view> path) {
  // Counts the whole path, keyword and name included: mob/var/key gives 4, even though only mob is
  // a type.
  return static_cast<std::uint32_t>(path.size() + 1);
}

// After a "var" keyword at `keyword`: the flags, the declared type path and
// the name. No name left gives none.
struct VarParts {
  ast::VarType var_type;
  std::string_view name;
};

// Flags are recognised only directly after the keyword; the first segment that is not a flag
// starts the type path, and the last segment is the name. In client/var/mob/eye, if mob is no
// flag, the type path is mob and the name is eye.
std::optional<VarParts> read_var_parts(std::span<const std::string_view> path, std::size_t keyword) {
  VarParts parts;
  std::size_t i = keyword + 1;
  for (; i < path.size(); ++i) {
    auto flag = ast::VarTypeFlags::from_name(path[i]);
    if (!flag) break;
    parts.var_type.flags |= *flag;
  }
  // Reached when nothing follows the keyword or when every segment after it was taken as a flag.
  if (i >= path.size()) return std::nullopt;
  for (; i + 1 < path.size(); ++i) parts.var_type.type_path.emplace_back(path[i]);
  parts.name = path.back();
  return parts;
}

objtree::VarInit builtin_value(std::optional<ast::Expression> expression) {
  objtree::VarInit value;
  value.expression = std::move(expression);
  value.location = Location::builtins();
  return value;
}

// Declares `name` on `type` unless the type already lists it.
void declare_if_new(ObjectTree& tree, NodeIndex type, const VarParts& parts) {
  // An existing entry keeps its value and declaration, and returning here also avoids using up a
  // declaration id.
  if (tree.node(type).vars.contains(parts.name)) return;
  objtree::VarDecl decl{ast::VarType(parts.var_type), Location::builtins(), tree.take_decl_id()};
  tree.insert_var(type, parts.name, builtin_value(std::nullopt), std::move(decl));
}

// Splits `text` at `sep` into `out`; false when there are more pieces than fit.
template <std::size_t N>
bool split(std::string_view text, char sep, std::array<std::string_view, N>& out, std::size_t& count) {
  count = 0;
  // Empty text means zero pieces, not one empty piece, so a proc row without parameter names gets
  // no parameters.
  if (text.empty()) return true;
  while (true) {
    // Tested before the write, so exactly N pieces still fit and one more fails.
    if (count == N) return false;
    auto cut = text.find(sep);
    out[count++] = text.substr(0, cut);
    if (cut == std::string_view::npos) return true;
    text.remove_prefix(cut + 1);
  }
}

ast::Expression row_value(const BuiltinRow& row) {
  const Location at = Location::unknown();
  switch (row.value) {
    case ValueKind::Int:
      return ast::Expression::from_term(at, ast::Term{ast::Term::Int{row.number}});
    case ValueKind::Text:
      return ast::Expression::from_term(at, ast::Term{ast::Term::String{std::string(row.text)}});
    // For "/atom/movable" the first pass appends atom and leaves "/movable"; the second finds no
    // further slash, appends movable and ends the loop. The text must start with a slash, since
    // one character is dropped unconditionally on each pass.
    case ValueKind::Prefab: {
      ast::Prefab prefab;
      std::string_view rest = row.text;
      while (!rest.empty()) {
        rest.remove_prefix(1);  // the '/'
        auto cut = rest.find('/');
        prefab.path.emplace_back(ast::PathOp::Slash, std::string(rest.substr(0, cut)));
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut);
      }
      return ast::Expression::from_term(at, ast::Term{ast::Term::Prefab{std::move(prefab)}});
    }
    case ValueKind::None:
      break;
  }
  // A var row without a value kind therefore gets an explicit null expression, unlike an entry
  // row, whose var has no expression at all.
  return ast::Expression::from_term(at, ast::Term{ast::Term::Null{}});
}

}  // namespace

// The last segment is never created here, because only the caller knows whether it names a type, a
// var or a proc. For atom/movable the result is atom with segment 1; for mob/var/key it is mob
// with segment 1, the keyword. On success the segment is always a valid index into the path.
std::variant<PathStop, DMError> get_from_path(ObjectTree& tree, std::span<const std::string_view> path) {
  if (path.empty()) return failure("cannot register root path");
  NodeIndex current = objtree::kRoot;
  std::size_t i = 0;
  // A leading keyword declares directly on the root, with no type created.
  if (is_keyword(path[0])) return PathStop{current, 0};
  for (; i + 1 < path.size(); ++i) {
    current = tree.subtype_or_add(Location::builtins(), current, path[i], specificity(path));
    if (is_keyword(path[i + 1])) return PathStop{current, i + 1};
  }
  return PathStop{current, i};
}

std::optional<DMError> add_builtin_entry(ObjectTree& tree, std::span<const std::string_view> path) {
  auto walked = get_from_path(tree, path);
  if (auto* err = std::get_if<DMError>(&walked)) return std::move(*err);
  const PathStop stop = std::get<PathStop>(walked);
  const std::string_view at = path[stop.segment];
  if (!is_keyword(at)) {
    tree.subtype_or_add(Location::builtins(), stop.type, at, specificity(path));
    return std::nullopt;
  }
  // Proc and verb paths succeed here but add nothing beyond the types the walk created.
  if (at != "var") return std::nullopt;
  // A var keyword with no name is silently accepted here, while add_builtin_var reports it as a
  // failure.
  if (auto parts = read_var_parts(path, stop.segment)) declare_if_new(tree, stop.type, *parts);
  return std::nullopt;
}

std::optional<DMError> add_builtin_var(ObjectTree& tree, std::span<const std::string_view> path,
                                       ast::Expression value) {
  auto walked = get_from_path(tree, path);
  if (auto* err = std::get_if<DMError>(&walked)) return std::move(*err);
  const PathStop stop = std::get<PathStop>(walked);
  const std::string_view at = path[stop.segment];
  if (at == "proc" || at == "verb") return failure("proc looks like a var");

  // Without a keyword the last segment is itself the var name, making this an override on the type
  // before it.
  std::string_view name = at;
  if (at == "var") {
    auto parts = read_var_parts(path, stop.segment);
    if (!parts) return failure("var must have a name");
    declare_if_new(tree, stop.type, *parts);
    // The name views the path's text, so it outlives the parts it is taken from.
    name = parts->name;
  } else if (!tree.node(stop.type).vars.contains(name)) {
    tree.insert_var(stop.type, name, builtin_value(std::nullopt), std::nullopt);
  }
  // Both branches above leave an entry under this name, which is why the result is used without a
  // null check. A var that was already listed keeps its declaration and only has its value and
  // location replaced.
  objtree::VarEntry* entry = tree.node(stop.type).vars.find(name);
  entry->value.location = Location::builtins();
  entry->value.set_expression(std::move(value));
  return std::nullopt;
}

std::optional<DMError> add_builtin_proc(ObjectTree& tree, std::span<const std::string_view> path,
                                        std::span<const std::string_view> parameter_names) {
  std::vector<ast::Parameter> parameters;
  parameters.reserve(parameter_names.size());
  for (std::string_view name : parameter_names) {
    ast::Parameter p;
    p.name = std::string(name);
    p.location = Location::unknown();
    parameters.push_back(std::move(p));
  }

  auto walked = get_from_path(tree, path);
  if (auto* err = std::get_if<DMError>(&walked)) return std::move(*err);
  const PathStop stop = std::get<PathStop>(walked);
  const std::string_view at = path[stop.segment];
  if (at == "var") return failure("var looks like a proc");

  // Stays empty when the path has no keyword, which registers an override instead of a
  // declaration.
  std::optional<ast::ProcDeclKind> kind;
  std::size_t name_at = stop.segment;
  if (at == "proc" || at == "verb") {
    kind = at == "proc" ? ast::ProcDeclKind::Proc : ast::ProcDeclKind::Verb;
    name_at = stop.segment + 1;
    if (name_at >= path.size()) return failure("proc must have a name");
  }
  // Only keyword paths can get here with segments left over: mob/proc/foo/bar has its name at 2
  // and reports bar.
  if (name_at + 1 < path.size()) {
    std::string text = "proc name must be a single identifier (spurious ";
    ast::debug_string(text, path[name_at + 1]);
    text += ")";
    return failure(std::move(text));
  }

  // Duplicate and late declarations among the built-ins are not the user's
  // concern: their diagnostics go to a context nobody reads.
  error::Context scratch = error::Context::make_default();
  tree.register_proc(scratch, Location::builtins(), stop.type, path[name_at], kind,
                     std::move(parameters), objtree::ProcCode::builtin());
  return std::nullopt;
}

std::optional<DMError> register_builtins(ObjectTree& tree) {
  std::array<std::string_view, kMaxPathSegments> segments;
  std::array<std::string_view, kMaxParameters> names;
  for (const BuiltinRow& row : builtin_rows()) {
    std::size_t n_segments = 0;
    std::size_t n_names = 0;
    if (!split(row.path, '/', segments, n_segments)) {
      return failure("built-in path too long: " + std::string(row.path));
    }
    // The arrays are reused between rows, so the span must stop at this row's count to hide
    // segments left by a longer earlier path.
    std::span<const std::string_view> path(segments.data(), n_segments);
    std::optional<DMError> result;
    switch (row.kind) {
      case RowKind::Entry:
        result = add_builtin_entry(tree, path);
        break;
      case RowKind::Var:
        result = add_builtin_var(tree, path, row_value(row));
        break;
      case RowKind::Proc:
        if (!split(row.text, ',', names, n_names)) {
          return failure("built-in parameter list too long: " + std::string(row.path));
        }
        result = add_builtin_proc(tree, path, std::span<const std::string_view>(names.data(), n_names));
        break;
    }
    if (result) return result;
  }
  return std::nullopt;
}

}  // namespace tarnwick::builtins
