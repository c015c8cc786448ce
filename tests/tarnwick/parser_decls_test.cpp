#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick/parse_env.h"

namespace {

using namespace tarnwick;
using dmtest::parse_env;
using Lines = std::vector<std::string>;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

error::Location at(std::uint32_t line, std::uint16_t column) { return error::Location(1, line, column); }

const ast::Term* bare_term(const std::optional<ast::Expression>& expr) {
  if (!expr) return nullptr;
  const auto* base = expr->get<ast::Expression::Base>();
  if (!base || !base->unary().empty() || !base->follow().empty()) return nullptr;
  return &base->term.elem;
}

std::optional<std::int32_t> int_value(const std::optional<ast::Expression>& expr) {
  const ast::Term* term = bare_term(expr);
  if (!term || !term->is<ast::Term::Int>()) return std::nullopt;
  return term->get<ast::Term::Int>()->value;
}

/// A copy of an initialiser the tree holds.
std::optional<ast::Expression> as_optional(const objtree::HeapOptional<ast::Expression>& expr) {
  if (!expr) return std::nullopt;
  return *expr;
}

TEST(Declarations, EmptyInputRegistersOnlyTheBuiltins) {
  auto env = parse_env("");
  EXPECT_FALSE(env->fatal);
  EXPECT_EQ(env->diagnostics(), Lines{});
  EXPECT_EQ(env->tree->size(), dmtest::kBuiltinTypes);
}

TEST(Declarations, FewestSegmentsGiveATypeItsLocation) {
  auto env = parse_env(
      "/alpha/beta\n"
      "/alpha\n"
      "/alpha/beta/gamma\n");
  EXPECT_EQ(env->diagnostics(), Lines{});
  // Each type is located at the token after the path that named it: the
  // statement break the indentation processor puts at the line's end.
  EXPECT_EQ(env->type("/alpha").location, at(2, 7));
  EXPECT_EQ(env->type("/alpha/beta").location, at(1, 12));
  EXPECT_EQ(env->type("/alpha/beta/gamma").parent, env->tree->type_by_path("/alpha/beta")->index());
  // Inside a block, the block's own depth counts as well: a type's
  // specificity is its parent's depth plus the segments of the entry.
  auto nested = parse_env(
      "/alpha\n"
      "\tbeta/gamma\n"         // beta 1 + 2, gamma 2 + 2
      "/alpha/beta/gamma\n"     // beta 1 + 3, gamma 2 + 3: no change
      "/alpha\n"
      "\tbeta\n"               // beta 1 + 1
      "\t\tgamma/delta\n");   // gamma 2 + 2: no change; delta 3 + 2
  EXPECT_EQ(nested->diagnostics(), Lines{});
  EXPECT_EQ(nested->type("/alpha").location, at(1, 7));
  EXPECT_EQ(nested->type("/alpha/beta").location, at(5, 6));
  // After a line that ends a block, the next token is the block's close at
  // the start of the next line.
  EXPECT_EQ(nested->type("/alpha/beta/gamma").location, at(3, 1));
  EXPECT_EQ(nested->type("/alpha/beta/gamma/delta").location, at(7, 1));
  // A one-segment source declaration of a built-in type takes its location.
  auto datum = parse_env("/datum\n/alpha\n");
  EXPECT_EQ(datum->type("/datum").location, at(1, 7));
  // Relative paths at file level name the same types.
  auto relative = parse_env("alpha/beta\n");
  EXPECT_TRUE(relative->has_type("/alpha/beta"));
  EXPECT_EQ(relative->diagnostics(), Lines{});
}

// Entries from the root that repeat the leading types of the entry before,
// leave its path, or name a type whose name only ends like the one it reached
// each find or make the right type, and the entry with the fewest segments
// still gives a type its location.
TEST(Declarations, PathsRepeatingTheEntryBefore) {
  auto env = parse_env(
      "/obj/tab/c\n"
      "/obj/b\n"          // "tab" ends with "b" but is not "b"
      "/mob/tab\n"        // the same name under another type
      "/obj/tab/c/d\n"
      "/obj/tab/c/d/e\n"
      "obj/tab/c/f\n"     // relative at file level: also from the root
      "/obj\n"
      "/obj/tab\n"
      "/obj/tab/c/d\n");
  EXPECT_EQ(env->diagnostics(), Lines{});
  const auto index = [&](std::string_view path) { return env->tree->type_by_path(path)->index(); };
  struct Row {
    std::string_view path;
    std::string_view parent;
    error::Location location;
  };
  const Row rows[] = {
      {"/obj/tab", "/obj", at(8, 9)},          // two segments at line 8, three before
      {"/obj/tab/c", "/obj/tab", at(1, 11)},   // later entries have more segments
      {"/obj/b", "/obj", at(2, 7)},
      {"/mob/tab", "/mob", at(3, 9)},
      {"/obj/tab/c/d", "/obj/tab/c", at(4, 13)},
      {"/obj/tab/c/d/e", "/obj/tab/c/d", at(5, 15)},
      {"/obj/tab/c/f", "/obj/tab/c", at(6, 12)},
      {"/obj", "", at(7, 5)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    ASSERT_TRUE(env->has_type(row.path));
    EXPECT_EQ(env->type(row.path).location, row.location);
    if (!row.parent.empty()) {
      EXPECT_EQ(env->type(row.path).parent, index(row.parent));
    }
  }
  EXPECT_EQ(env->tree->size(), dmtest::kBuiltinTypes + 7);  // /obj and /mob are built in
}

TEST(Declarations, PathSpellings) {
  struct Row {
    const char* code;
    std::vector<std::string> diagnostics;
    const char* declared;  // a type that must exist afterwards, or ""
  };
  const Row rows[] = {
      {".alpha\n", {"1:1: warning: path started by '.', should be unprefixed"}, "/alpha"},
      {":alpha\n", {"1:1: warning: path started by ':', should be unprefixed"}, "/alpha"},
      {"/alpha.beta\n", {"1:7: warning: path separated by '.', should be '/'"}, "/alpha/beta"},
      {"/alpha:beta\n", {"1:7: warning: path separated by ':', should be '/'"}, "/alpha/beta"},
      {"/alpha/\n", {}, "/alpha"},
      {"/\n/alpha\n", {"1:2: error: path has no effect", "1:2: error: what?"}, "/alpha"},
      {"/mob\n\t/alpha/x\n",
       {"2:2: warning: nested absolute path inside /mob"},
       "/alpha/x"},
  };
  for (const Row& row : rows) {
    auto env = parse_env(row.code);
    EXPECT_FALSE(env->fatal) << row.code;
    EXPECT_EQ(env->diagnostics(), row.diagnostics) << row.code;
    if (*row.declared) {
      EXPECT_TRUE(env->has_type(row.declared)) << row.code;
    }
  }
}

TEST(Declarations, VarsInATypeBlock) {
  auto env = parse_env(
      "/mob\n"
      "\tvar/x\n"
      "\tvar/static/list/y[10]\n"
      "\tz = 3\n"
      "\tvar/static\n"
      "\tvar/w\n");
  EXPECT_EQ(env->diagnostics(), (Lines{"5:12: warning: `var/static;` item has no effect"}));

  const auto& x = env->var("/mob", "x");
  ASSERT_TRUE(x.declaration.has_value());
  EXPECT_FALSE(x.value.expression.has_value());
  EXPECT_TRUE(x.declaration->var_type().type_path.empty());
  EXPECT_EQ(x.value.location, at(2, 7));
  EXPECT_EQ(x.declaration->location, at(2, 7));

  const auto& y = env->var("/mob", "y");
  ASSERT_TRUE(y.declaration.has_value());
  EXPECT_EQ(y.declaration->var_type().flags.bits, ast::VarTypeFlags::STATIC);
  EXPECT_EQ(y.declaration->var_type().type_path, (ast::TreePath{"list", "list"}));
  const auto y_expression = as_optional(y.value.expression);
  const ast::Term* y_init = bare_term(y_expression);
  ASSERT_NE(y_init, nullptr);
  const auto* made = y_init->get<ast::Term::New>();
  ASSERT_NE(made, nullptr);
  ASSERT_TRUE(made->args.has_value());
  ASSERT_EQ(made->args->size(), 1u);
  EXPECT_EQ(int_value((*made->args)[0]), 10);

  const auto& z = env->var("/mob", "z");
  EXPECT_FALSE(z.declaration.has_value());
  EXPECT_EQ(int_value(as_optional(z.value.expression)), 3);
  EXPECT_EQ(z.value.location, at(4, 4));  // its '='

  EXPECT_FALSE(env->type("/mob").vars.contains("static"));
}

TEST(Declarations, ValuesThatNameNothingAreFoldedWhenAsked) {
  const std::string code =
      "/obj\n"
      "\tvar/const/limit = 1 << 4\n"
      "\tvar/text = \"a\" + \"b\"\n"
      "\tvar/colour = rgb(255, 0, 16)\n"
      "\tvar/list/L = list(\"a\" = 1, b = -2)\n"
      "\tvar/path = /obj/item{name = \"x\"}\n"
      "\tvar/picked = 0 ? 1 : 2.5\n"
      "\tvar/uses = limit + 1\n"
      "\tvar/relative = .item\n"
      "\tvar/obj/typed = null\n"
      "\tvar/fails = length(\"x\")\n"
      "\tvar/interp = \"a[1]\"\n"
      "\tvar/stepped = list(1)[1]\n"
      "\tparent_type = /datum\n"
      "/obj/item\n";
  struct Case {
    const char* name;
    const char* folded;  // the value kept in place of the tree; null: kept as written
  };
  const Case cases[] = {
      {"limit", "16"},
      {"text", "\"ab\""},
      {"colour", "\"#ff0010\""},
      {"L", "list(\"a\" = 1, \"b\" = -2)"},
      {"path", "/obj/item {name = \"x\"}"},
      {"picked", "2.5"},
      {"uses", nullptr},        // names a var
      {"relative", nullptr},    // a relative path needs the tree
      {"typed", nullptr},       // a null takes the declared type
      {"fails", nullptr},       // left for evaluation to report
      {"interp", nullptr},      // embedded expressions
      {"stepped", nullptr},     // postfix steps
      {"parent_type", nullptr}, // read as written when parent types are settled
  };

  auto folding = parse_env(code, false, {}, /*keep_initialisers=*/false);
  auto plain = parse_env(code);
  EXPECT_EQ(folding->diagnostics(), plain->diagnostics());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& kept = plain->var("/obj", c.name).value;
    EXPECT_TRUE(kept.expression.has_value());
    EXPECT_FALSE(kept.expression_dropped);

    const auto& value = folding->var("/obj", c.name).value;
    EXPECT_TRUE(value.has_initialiser());
    EXPECT_FALSE(value.evaluated());  // nothing is evaluated while parsing
    EXPECT_EQ(value.location, kept.location);
    if (c.folded == nullptr) {
      EXPECT_TRUE(value.expression.has_value());
      EXPECT_FALSE(value.expression_dropped);
      EXPECT_FALSE(value.constant.has_value());
    } else {
      EXPECT_FALSE(value.expression.has_value());
      EXPECT_TRUE(value.expression_dropped);
      EXPECT_TRUE(value.awaiting_evaluation);
      ASSERT_TRUE(value.constant.has_value());
      EXPECT_EQ(value.constant->display(), c.folded);
    }
  }
}

TEST(Declarations, VarBlocksGiveEachEntryItsOwnType) {
  auto env = parse_env(
      "/datum/thing\n"
      "\tvar\n"
      "\t\ta = 1\n"
      "\t\tlist/b\n"
      "\t\tc\n"
      "\tvar/list\n"
      "\t\td\n"
      "\t\tconst/e = 2\n");
  EXPECT_EQ(env->diagnostics(), Lines{});
  auto type_of = [&](const char* name) { return env->var("/datum/thing", name).declaration->var_type(); };
  EXPECT_TRUE(type_of("a").type_path.empty());
  EXPECT_EQ(type_of("b").type_path, ast::TreePath{"list"});
  EXPECT_TRUE(type_of("c").type_path.empty());
  EXPECT_EQ(type_of("d").type_path, ast::TreePath{"list"});
  EXPECT_EQ(type_of("e").type_path, ast::TreePath{"list"});
  EXPECT_TRUE(type_of("e").flags.is_const());
  EXPECT_FALSE(type_of("d").flags.is_const());
}

TEST(Declarations, DeclIdsFollowSourceOrder) {
  auto env = parse_env("/alpha\n\tvar/a\n/beta\n\tvar/b = 1\n");
  const auto alpha = env->type("/alpha").id;
  const auto a = env->var("/alpha", "a").declaration->id;
  const auto beta = env->type("/beta").id;
  const auto b = env->var("/beta", "b").declaration->id;
  EXPECT_LT(alpha, a);
  EXPECT_EQ(a + 1, beta);
  EXPECT_EQ(beta + 1, b);
  EXPECT_EQ(env->tree->next_decl_id, b + 1);
}

TEST(Declarations, ProcBlocks) {
  auto env = parse_env(
      "/mob/proc/foo/bar()\n"
      "/mob/proc\n"
      "\ttick\n"
      "\tproc\n"
      "\tverb\n"
      "/mob/verb/wave()\n");
  EXPECT_EQ(env->diagnostics(), (Lines{"1:18: error: cannot have sub-blocks of `proc/` block",
                                       "3:6: error: child of `proc/` without body",
                                       "4:6: warning: `proc;` item has no effect",
                                       // A dedent's '}' stands at the next line's first token.
                                       "6:1: warning: `proc;` item has no effect"}));
  ASSERT_TRUE(env->proc("/mob", "bar").declaration.has_value());
  EXPECT_EQ(env->proc("/mob", "bar").declaration->kind, ast::ProcDeclKind::Proc);
  EXPECT_EQ(env->proc("/mob", "wave").declaration->kind, ast::ProcDeclKind::Verb);
  EXPECT_FALSE(env->type("/mob").procs.contains("tick"));
  EXPECT_FALSE(env->type("/mob").procs.contains("foo"));
}

TEST(Declarations, OperatorProcs) {
  auto env = parse_env(
      "/datum/proc/operator+(a)\n"
      "/datum/proc/operator[]=(i, v)\n"
      "/datum/proc/operator[](i)\n"
      "/datum/proc/operator<<=(x)\n");
  EXPECT_EQ(env->diagnostics(), Lines{});
  for (const char* name : {"operator+", "operator[]=", "operator[]", "operator<<="}) {
    EXPECT_TRUE(env->type("/datum").procs.contains(name)) << name;
  }
  EXPECT_EQ(env->proc("/datum", "operator[]=").bodies.back().parameters.size(), 2u);

  auto bang = parse_env("/datum/proc/operator!()\n");
  EXPECT_TRUE(bang->fatal);
  auto diags = bang->diagnostics();
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0], "1:21: error: child of `proc/` without body");
  EXPECT_TRUE(contains(diags[1], "1:21: error: got '!', expected one of: '/', '%', '%=', '&'")) << diags[1];
  EXPECT_TRUE(contains(diags[1], "'~=', '[', contents, newline, identifier [")) << diags[1];
}

TEST(Declarations, TokensThatStartNoEntryEndTheParse) {
  auto env = parse_env("/obj/thing\n=\n/obj/later\n");
  EXPECT_TRUE(env->fatal);
  EXPECT_EQ(env->diagnostics(), (Lines{"2:1: error: got '=', expected one of: newline, '/', identifier"
                                       " [2:1: fatal error: the parser cannot continue]"
                                       " [2:1: constant evaluation will be skipped]"}));
  // What came before the error stays; nothing after it is read.
  EXPECT_TRUE(env->has_type("/obj/thing"));
  EXPECT_FALSE(env->has_type("/obj/later"));
}

TEST(Declarations, ValuesMustEndTheirStatement) {
  auto env = parse_env("var/x = 1 2\n");
  EXPECT_TRUE(env->fatal);
  ASSERT_EQ(env->context.errors.size(), 1u);
  EXPECT_TRUE(contains(env->diagnostics()[0], "1:11: error: got '2', expected one of: ")) << env->diagnostics()[0];
  EXPECT_TRUE(contains(env->diagnostics()[0], "';'")) << env->diagnostics()[0];
  EXPECT_FALSE(env->type("").vars.contains("x"));
}

// A value's message lists what was tried after it: the clauses not yet read
// and the terminator. A value with its clauses is stored; an `in` right
// after the value is the operator, so an `as` may follow it.
TEST(Declarations, ValuesEndedEarlyListTheClausesTried) {
  struct Case {
    const char* code;
    const char* message;
  };
  const Case ended[] = {
      {"var/x = 1 2\n", "1:11: error: got '2', expected one of: operator, field access, as, 'in', ';'"},
      {"var/x = 1 as num 2\n", "1:18: error: got '2', expected one of: '|', 'in', ';'"},
      {"var/x = 1 in list(1) 2\n",
       "1:22: error: got '2', expected one of: operator, field access, to, as, 'in', ';'"},
  };
  for (const Case& c : ended) {
    auto env = parse_env(c.code);
    EXPECT_TRUE(env->fatal) << c.code;
    ASSERT_EQ(env->context.errors.size(), 1u) << c.code;
    EXPECT_TRUE(contains(env->diagnostics()[0], c.message)) << c.code << ": " << env->diagnostics()[0];
    EXPECT_FALSE(env->type("").vars.contains("x")) << c.code;
  }

  for (const char* code : {"var/x = 1 as num\n", "var/x = 1 as num in list(1)\n", "var/x = 1 in list(1) as num\n"}) {
    auto env = parse_env(code);
    EXPECT_EQ(env->diagnostics(), Lines{}) << code;
    EXPECT_TRUE(env->type("").vars.contains("x")) << code;
  }
}

TEST(Declarations, DocComments) {
  auto env = parse_env(
      "/// the thing\n"
      "/obj/thing\n"
      "\t//! more about the thing\n"
      "\t/// the answer\n"
      "\tvar/answer = 42\n"
      "\tvar/other\n");
  const auto& type_docs = env->type("/obj/thing").docs;
  ASSERT_EQ(type_docs.size(), 2u);
  EXPECT_EQ(type_docs[0].text, " the thing");
  EXPECT_EQ(type_docs[1].text, " more about the thing");
  const auto& answer = env->var("/obj/thing", "answer").value.docs;
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].text, " the answer");
  EXPECT_TRUE(env->var("/obj/thing", "other").value.docs.empty());
}

TEST(Declarations, DeeplyNestedBlocksStopTheParse) {
  // One line (a line break at column 1 would close the braces by indentation);
  // the 101st brace, at column 202, is one too deep.
  std::string code;
  for (int i = 0; i < 30000; ++i) code += "a{";
  auto env = parse_env(code);
  EXPECT_TRUE(env->fatal);
  EXPECT_EQ(env->diagnostics(), (Lines{"1:202: error: blocks nested more than 100 deep"
                                       " [1:202: fatal error: the parser cannot continue]"
                                       " [1:202: constant evaluation will be skipped]"}));
  EXPECT_TRUE(env->has_type("/a/a/a"));
}

TEST(Declarations, EntriesNestedDeeplyKeepTheirOwnPaths) {
  // Each level names its type with a path of two segments and sets a var
  // after its inner block has ended, 40 levels deep (the segment lists of
  // the levels are reused, and more levels than fit in one chunk of them).
  constexpr int kLevels = 40;
  std::string code;
  for (int i = 0; i < kLevels; ++i) code += "p" + std::to_string(i) + "/q" + std::to_string(i) + "{";
  for (int i = kLevels - 1; i >= 0; --i) code += "var/v" + std::to_string(i) + " = " + std::to_string(i) + "}";
  code += "\n";
  auto env = parse_env(code);
  EXPECT_FALSE(env->fatal);
  EXPECT_EQ(env->diagnostics(), Lines{});
  std::string path;
  for (int i = 0; i < kLevels; ++i) {
    path += "/p" + std::to_string(i) + "/q" + std::to_string(i);
    ASSERT_TRUE(env->has_type(path)) << path;
    const auto& var = env->var(path, "v" + std::to_string(i));
    EXPECT_EQ(int_value(as_optional(var.value.expression)), i) << path;
  }
}

TEST(Declarations, OverlongTypePathsStopTheParse) {
  // The limit counts the whole path a declaration makes, the enclosing
  // block's path included; 512 bytes is still fine.
  const std::string long_name(400, 'a');
  struct Row {
    std::string code;
    bool fatal;
  };
  const Row rows[] = {
      {"/" + std::string(511, 'a') + "\n", false},
      {"/" + std::string(512, 'a') + "\n", true},
      {"/" + long_name + "\n\t" + std::string(110, 'b') + "\n", false},
      {"/" + long_name + "\n\t" + std::string(111, 'b') + "\n", true},
  };
  for (const Row& row : rows) {
    auto env = parse_env(row.code);
    EXPECT_EQ(env->fatal, row.fatal) << row.code.size();
  }
  auto env = parse_env("/obj\n/" + long_name + "\n\t" + std::string(111, 'b') + "\n/after\n");
  EXPECT_EQ(env->diagnostics(), (Lines{"3:2: error: type path longer than 512 bytes"
                                       " [3:2: fatal error: the parser cannot continue]"
                                       " [3:2: constant evaluation will be skipped]"}));
  EXPECT_TRUE(env->has_type("/" + long_name));
  EXPECT_FALSE(env->has_type("/after"));
}

// ---- Proc definitions ----

const std::vector<ast::Parameter>& params_of(const dmtest::ParsedEnv& env, const char* type, const char* proc) {
  return env.proc(type, proc).bodies.back().parameters;
}

TEST(Procs, ParametersAndBodies) {
  auto env = parse_env(
      "/datum/proc/none()\n"
      "/datum/proc/pair(a, b)\n"
      "\treturn a\n"
      "/datum/proc/trailing(a,)\n"
      "/datum/proc/rest(...)\n"
      "/datum/proc/more(a, ...)\n"
      "/datum/proc/oneline() return 1\n");
  EXPECT_EQ(env->diagnostics(), Lines{});
  EXPECT_FALSE(env->fatal);
  const auto& none = env->proc("/datum", "none");
  ASSERT_EQ(none.bodies.size(), 1u);
  EXPECT_TRUE(none.bodies[0].parameters.empty());
  EXPECT_TRUE(std::holds_alternative<objtree::ProcCode::Disabled>(none.bodies[0].code.state));
  EXPECT_EQ(none.bodies[0].location, at(1, 17));  // its '('
  ASSERT_TRUE(none.declaration.has_value());
  EXPECT_EQ(none.declaration->kind, ast::ProcDeclKind::Proc);

  const auto& pair = params_of(*env, "/datum", "pair");
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0].name, "a");
  EXPECT_EQ(pair[0].location, at(2, 19));  // the ',' after it
  EXPECT_EQ(pair[1].name, "b");
  EXPECT_EQ(pair[1].location, at(2, 22));  // the ')'
  EXPECT_TRUE(pair[0].var_type.type_path.empty());

  EXPECT_EQ(params_of(*env, "/datum", "trailing").size(), 1u);
  ASSERT_EQ(params_of(*env, "/datum", "rest").size(), 1u);
  EXPECT_EQ(params_of(*env, "/datum", "rest")[0].name, "...");
  EXPECT_EQ(params_of(*env, "/datum", "rest")[0].location, at(5, 18));
  ASSERT_EQ(params_of(*env, "/datum", "more").size(), 2u);
  EXPECT_EQ(params_of(*env, "/datum", "more")[1].name, "...");
  EXPECT_TRUE(env->type("/datum").procs.contains("oneline"));
}

TEST(Procs, MisplacedCommasAndMissingSeparators) {
  struct Row {
    const char* code;
    const char* message;
  };
  const Row rows[] = {
      {"/datum/proc/f(, a)\n", "1:17: error: got 'a', expected one of: ')', ','"},
      {"/datum/proc/f(a,, b)\n", "1:19: error: got 'b', expected one of: ')', ','"},
      {"/datum/proc/f(a b)\n", "1:17: error: got 'b', expected one of: "},
      {"/datum/proc/f(x as)\n", "1:19: error: got ')', expected one of: "},
  };
  for (const Row& row : rows) {
    auto env = parse_env(row.code);
    EXPECT_TRUE(env->fatal) << row.code;
    ASSERT_FALSE(env->context.errors.empty()) << row.code;
    EXPECT_TRUE(contains(env->diagnostics().back(), row.message)) << env->diagnostics().back();
    EXPECT_FALSE(env->type("/datum").procs.contains("f")) << row.code;
  }
}

TEST(Procs, ParameterTypesAndClauses) {
  auto env = parse_env(
      "/datum/proc/a(var/mob/m)\n"
      "/datum/proc/b(var/static/x)\n"
      "/datum/proc/c(global/x)\n"
      "/datum/proc/d(const/x)\n"
      "/datum/proc/e(list/l[2])\n"
      "/datum/proc/f(x = 5 as num|text in L)\n"
      "/datum/proc/g(x in L as num)\n"
      "/datum/proc/h(x as bogus)\n");
  EXPECT_EQ(env->diagnostics(),
            (Lines{"1:15: hint: 'var/' is unnecessary here (var_in_proc_paramater)",
                   "2:15: hint: 'var/' is unnecessary here (var_in_proc_paramater)",
                   "2:15: warning: 'static/' has no effect here (static_in_proc_parameter)",
                   "3:15: warning: 'static/' has no effect here (static_in_proc_parameter)",
                   "7:22: warning: 'as' clause should precede 'in' clause, and is being ignored (in_precedes_as)",
                   "8:20: error: bad input type: 'bogus'"}));
  EXPECT_EQ(params_of(*env, "/datum", "a")[0].var_type.type_path, ast::TreePath{"mob"});
  EXPECT_TRUE(params_of(*env, "/datum", "b")[0].var_type.flags.is_static());
  EXPECT_TRUE(params_of(*env, "/datum", "d")[0].var_type.flags.is_const());
  EXPECT_EQ(params_of(*env, "/datum", "e")[0].var_type.type_path, (ast::TreePath{"list", "list"}));

  const ast::Parameter& f = params_of(*env, "/datum", "f")[0];
  EXPECT_EQ(int_value(f.default_), 5);
  EXPECT_EQ(f.input_type.bits, ast::InputType::NUM | ast::InputType::TEXT);
  const ast::Term* list = bare_term(f.in_list);
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(list->is<ast::Term::Ident>());
  EXPECT_EQ(list->get<ast::Term::Ident>()->name, "L");

  EXPECT_TRUE(params_of(*env, "/datum", "g")[0].input_type.empty());
  EXPECT_TRUE(params_of(*env, "/datum", "g")[0].in_list.has_value());
  EXPECT_TRUE(params_of(*env, "/datum", "h")[0].input_type.empty());
}

TEST(Procs, ExtraneousSemicolonStillNeedsAComma) {
  auto env = parse_env("/datum/proc/f(a; b)\n");
  EXPECT_TRUE(env->fatal);
  const Lines diags = env->diagnostics();
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0], "1:18: warning: Extraneous ';' in proc parameter (semicolon_in_proc_parameter)");
  EXPECT_TRUE(contains(diags[1], "1:18: error: got 'b', expected one of: ')', ','")) << diags[1];
}

TEST(Procs, ParameterPathWithoutName) {
  auto env = parse_env("/datum/proc/f(/)\n");
  EXPECT_FALSE(env->fatal);
  EXPECT_EQ(env->diagnostics(), (Lines{"1:16: error: path has no effect",
                                       "1:16: error: got ')', expected one of: identifier"}));
  ASSERT_EQ(params_of(*env, "/datum", "f").size(), 1u);
  EXPECT_EQ(params_of(*env, "/datum", "f")[0].name, "");
}

TEST(Procs, BodiesAreBalancedGroups) {
  // Mismatched closers inside a group are ordinary tokens.
  auto env = parse_env(
      "/datum/proc/f()\n"
      "\tx = list(1])\n"
      "\ty = a[2)]\n"
      "/datum/proc/g()\n");
  EXPECT_EQ(env->diagnostics(), Lines{});
  EXPECT_TRUE(env->type("/datum").procs.contains("g"));

  // A group left open runs into the end of the input.
  auto open = parse_env("/datum/proc/f()\n\tx = (1\n/datum/proc/g()\n");
  EXPECT_TRUE(open->fatal);
  ASSERT_EQ(open->context.errors.size(), 1u);
  EXPECT_TRUE(contains(open->diagnostics()[0], "error: got EOF, expected one of: anything [")) << open->diagnostics()[0];
  EXPECT_FALSE(open->type("/datum").procs.contains("f"));
}

TEST(Procs, BodyRunningIntoTheEndOfInput) {
  // The error names the end of input and only what the body reader tried,
  // whether the body's tokens are kept or dropped.
  struct Row {
    const char* code;
    const char* description;
  };
  const Row rows[] = {
      {"/datum/proc/f()\n\tx = (1\n", "got EOF, expected one of: anything"},
      {"/datum/proc/f()\n\tx = list(a[1\n\ty = 2\n", "got EOF, expected one of: anything"},
      {"/datum/proc/f() (", "got EOF, expected one of: anything"},
      {"/datum/proc/f() return (", "got EOF, expected one of: anything"},
      {"/datum/proc/f()\n\tif(x)\n\t\ty = [\n", "got EOF, expected one of: anything"},
  };
  for (const Row& row : rows) {
    for (const bool keep : {false, true}) {
      auto env = parse_env(row.code, keep);
      EXPECT_TRUE(env->fatal) << row.code;
      ASSERT_EQ(env->context.errors.size(), 1u) << row.code;
      EXPECT_EQ(env->context.errors[0].description, row.description) << row.code << " keep=" << keep;
      EXPECT_FALSE(env->type("/datum").procs.contains("f")) << row.code;
    }
  }
}

TEST(Procs, DeeplyNestedBodyCostsNoStack) {
  // 100000 parentheses deep, in lines of 1000 (a line holds at most 65535
  // columns); line breaks inside parentheses make no indentation tokens.
  std::string body = "/datum/proc/f()\n\tx = ";
  for (int i = 0; i < 100; ++i) body += std::string(1000, '(') + "\n";
  for (int i = 0; i < 100; ++i) body += std::string(1000, ')') + "\n";
  body += "/datum/proc/g()\n";
  auto skipped = parse_env(body);
  EXPECT_EQ(skipped->diagnostics(), Lines{});
  EXPECT_TRUE(skipped->type("/datum").procs.contains("g"));

  // Parsed, the expression is refused by its depth limit, not by the stack.
  auto deep = parse_env(body, /*parse_bodies=*/true);
  EXPECT_FALSE(deep->fatal);
  EXPECT_EQ(deep->bodies_failed, 1u);
  EXPECT_TRUE(std::holds_alternative<objtree::ProcCode::Invalid>(deep->proc("/datum", "f").bodies[0].code.state));

  // Parsed, statements nested past the block limit end the body's parse
  // with a diagnostic; the declarations around it go on.
  std::string ifs = "/datum/proc/f() ";
  for (int i = 0; i < 10000; ++i) ifs += "if(1)";
  ifs += " g()\n/datum/proc/g()\n";
  auto parsed = parse_env(ifs, /*parse_bodies=*/true);
  EXPECT_FALSE(parsed->fatal);
  EXPECT_EQ(parsed->bodies_failed, 1u);
  EXPECT_TRUE(std::holds_alternative<objtree::ProcCode::Invalid>(
      parsed->proc("/datum", "f").bodies[0].code.state));
  ASSERT_EQ(parsed->context.errors.size(), 1u);
  EXPECT_TRUE(contains(parsed->context.errors[0].description, "nested more than"));
}

TEST(Procs, RelativeDefinitionsWhenDisallowed) {
  const auto strict = [](error::Context& c) { c.config.code_standards.disallow_relative_proc_definitions = true; };
  struct Row {
    const char* code;
    Lines diagnostics;
  };
  const Row rows[] = {
      {"/mob/proc/foo()\n", {}},
      {"/mob/foo()\n", {}},
      {"mob/proc/foo()\n", {"1:13: warning: relatively pathed proc defined here"}},
      {"mob/verb/foo()\n", {"1:13: warning: relatively pathed proc defined here"}},
      {"mob/foo()\n", {"1:8: warning: relatively pathed proc defined here"}},
      {"/mob\n\tproc/foo()\n", {"2:10: warning: relatively pathed proc defined here"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_env(row.code, false, strict)->diagnostics(), row.diagnostics) << row.code;
    EXPECT_EQ(parse_env(row.code)->diagnostics(), Lines{}) << row.code;
  }
}

TEST(Procs, DuplicatesAndEarlyOverrides) {
  auto dup = parse_env("/mob/proc/foo()\n/mob/proc/foo()\n");
  const Lines diags = dup->diagnostics();
  ASSERT_FALSE(diags.empty());
  EXPECT_EQ(diags[0], "2:14: error: duplicate definition of proc/foo [1:14: previous definition]");
  EXPECT_EQ(dup->proc("/mob", "foo").bodies.size(), 2u);

  auto early = parse_env("/mob/foo()\n/mob/proc/foo()\n");
  EXPECT_EQ(early->diagnostics(),
            (Lines{"1:9: hint: override of /mob/foo precedes definition (override_precedes_definition)"
                   " [2:14: /mob/proc/foo is defined here]"}));
}

TEST(Procs, DocCommentsOfADefinition) {
  auto env = parse_env(
      "/// waves\n"
      "/mob/proc/wave()\n"
      "\t//! and waves again\n"
      "\treturn\n");
  const auto& docs = env->proc("/mob", "wave").bodies[0].docs;
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].text, " waves");
  EXPECT_EQ(docs[1].text, " and waves again");
}

TEST(Procs, IndentationNoteOnlyWhereIndentationExplainsTheError) {
  // An indented proc body opens with '{'; a later error elsewhere gets no note.
  auto body = parse_env(
      "/datum/proc/f()\n"
      "\treturn 1\n"
      "=\n");
  ASSERT_EQ(body->context.errors.size(), 1u);
  for (const auto& note : body->context.errors[0].notes) {
    EXPECT_NE(note.description, "check for extra indentation at the start of the next line");
  }

  // A var value followed by a deeper line: the '{' ends no statement.
  auto value = parse_env(
      "/datum\n"
      "\tx = 1\n"
      "\t\ty\n");
  ASSERT_EQ(value->context.errors.size(), 1u);
  const auto& err = value->context.errors[0];
  EXPECT_TRUE(contains(err.description, "got '{', expected one of: ")) << err.description;
  ASSERT_FALSE(err.notes.empty());
  EXPECT_EQ(err.notes[0].description, "check for extra indentation at the start of the next line");
  EXPECT_EQ(err.notes[0].location, at(err.location.line + 1, 1));
}

// Tokens handed to the parser as they are, without the indentation processor.
class TokenList final : public lexer::TokenSource {
 public:
  explicit TokenList(std::vector<lexer::Token> tokens) : tokens_(std::move(tokens)) {}
  std::optional<lexer::LocatedToken> next() override {
    if (next_ >= tokens_.size()) return std::nullopt;
    const auto column = static_cast<std::uint16_t>(next_ + 1);
    return lexer::LocatedToken{at(1, column), std::move(tokens_[next_++])};
  }

 private:
  std::vector<lexer::Token> tokens_;
  std::size_t next_ = 0;
};

TEST(Declarations, BlockLeftOpenAtTheEnd) {
  // The end of the input closes the block; the file level then reads past it.
  using lexer::Punctuation;
  using lexer::Token;
  error::Context context;
  std::vector<Token> tokens = {Token(Punctuation::Slash), Token::ident("mob"), Token(Punctuation::LBrace)};
  parser::Parser p = parser::parse_environment(context, std::make_unique<TokenList>(std::move(tokens)), false);
  EXPECT_TRUE(p.fatal_error);
  ASSERT_EQ(context.errors.size(), 1u);
  // Everything tried since the '{' was read, the end token adding to it.
  EXPECT_EQ(context.errors[0].description, "got EOF, expected one of: '/', contents, '{', newline, '}'");
  EXPECT_TRUE(p.tree().type_by_path("/mob").has_value());
}

}  // namespace
