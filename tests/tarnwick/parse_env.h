// Test support: runs DM source through the whole token pipeline (an in-memory
// environment file, the preprocessor, the indentation processor) and the
// environment parse, and keeps what the parse produced for inspection.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/builtins.h"
#include "tarnwick/error.h"
#include "tarnwick/file_source.h"
#include "tarnwick/indents.h"
#include "tarnwick/objtree.h"
#include "tarnwick/parser.h"
#include "tarnwick/preprocessor.h"

namespace tarnwick::dmtest {

/// Number of types in a tree holding only the built-ins (root included).
inline constexpr std::size_t kBuiltinTypes = 21;

struct ParsedEnv {
  error::Context context;
  std::optional<objtree::ObjectTree> tree;
  bool fatal = false;
  std::uint64_t bodies_ok = 0;
  std::uint64_t bodies_failed = 0;

  /// The type at `path`; fails the test when it is missing.
  const objtree::TypeNode& type(std::string_view path) const {
    auto found = tree->type_by_path(path);
    if (!found) throw std::runtime_error("no type " + std::string(path));
    return found->node();
  }
  bool has_type(std::string_view path) const { return tree->type_by_path(path).has_value(); }
  const objtree::VarEntry& var(std::string_view type_path, std::string_view name) const {
    const objtree::VarEntry* v = type(type_path).vars.find(name);
    if (!v) throw std::runtime_error("no var " + std::string(name));
    return *v;
  }
  const objtree::ProcEntry& proc(std::string_view type_path, std::string_view name) const {
    const objtree::ProcEntry* p = type(type_path).procs.find(name);
    if (!p) throw std::runtime_error("no proc " + std::string(name));
    return *p;
  }
  /// The body of the last definition of a proc, when it was parsed.
  const ast::Block& code(std::string_view type_path, std::string_view name) const {
    const auto& state = proc(type_path, name).bodies.back().code.state;
    const auto* parsed = std::get_if<objtree::ProcCode::Code>(&state);
    if (!parsed) throw std::runtime_error("proc body of " + std::string(name) + " not parsed");
    return *parsed->block;
  }
  /// Every kept diagnostic as "line:column: severity: text", notes as
  /// " [line:column: text]" after it, and " (kind)" for a kind name.
  std::vector<std::string> diagnostics() const {
    std::vector<std::string> out;
    for (const auto& e : context.errors) {
      std::string line = fmt::format("{}:{}: {}: {}", e.location.line, e.location.column,
                                     error::display(e.severity), e.description);
      if (!e.errortype.empty()) line += fmt::format(" ({})", e.errortype);
      for (const auto& n : e.notes) {
        line += fmt::format(" [{}:{}: {}]", n.location.line, n.location.column, n.description);
      }
      out.push_back(std::move(line));
    }
    return out;
  }
};

/// Parses `code` as the environment file "test.dme". `setup` may adjust the
/// context (its configuration) before anything is read; `keep_initialisers`
/// is the tree's setting of that name.
inline std::unique_ptr<ParsedEnv> parse_env(std::string code, bool parse_bodies = false,
                                            const std::function<void(error::Context&)>& setup = {},
                                            bool keep_initialisers = true) {
  auto env = std::make_unique<ParsedEnv>();
  if (setup) setup(env->context);
  auto files = std::make_shared<preprocessor::MemoryFileSource>();
  files->add("test.dme", std::move(code));
  preprocessor::DefineMap defines;
  builtins::default_defines(defines);
  auto created = preprocessor::Preprocessor::for_environment(env->context, "test.dme", std::move(defines), files);
  auto* pp = std::get_if<std::unique_ptr<preprocessor::Preprocessor>>(&created);
  if (!pp) throw std::runtime_error("cannot read test.dme");
  auto indents = std::make_unique<indents::IndentProcessor>(env->context, std::move(*pp));
  parser::Parser parser = parser::parse_environment(env->context, std::move(indents), parse_bodies, keep_initialisers);
  env->fatal = parser.fatal_error;
  env->bodies_ok = parser.proc_bodies_ok;
  env->bodies_failed = parser.proc_bodies_failed;
  env->tree = parser.take_tree();
  return env;
}

}  // namespace tarnwick::dmtest
