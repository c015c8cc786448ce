/*
 * Runs the preprocessor from source text to token stream and diagnostics: includes, conditional
 * regions, macro definition and use, expansion limits, doc comments and #if conditions. Most tests
 * put files into a Pipeline's memory table, then compare the tokens as words and the diagnostics
 * as strings, while two include tests work in real directories. Files are opened and diagnostics
 * made while tokens are pulled, so a stream has to be read to its end before the context is
 * examined. Tests that need the define table, the histories or the lists of noted files open the
 * preprocessor themselves and keep it alive.
 */
#include "tarnwick/preprocessor.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pp_fixture.h"

namespace tarnwick::testing {
namespace {

using Diags = std::vector<std::string>;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Writes `text` to a new file at `path`.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::FILE* f = std::fopen(path.string().c_str(), "wb");
  // A failed ASSERT leaves only this function, so the calling test goes on without the file.
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Every token `pp` gives but the newlines.
std::vector<LocatedToken> tokens_but_newlines(preprocessor::Preprocessor& pp) {
  std::vector<LocatedToken> kept;
  // Reading to the end matters even to callers that want just the diagnostics, since later
  // includes are not opened until the stream reaches them.
  while (auto t = pp.next()) {
    if (!t->token.is_punct(Punctuation::Newline)) kept.push_back(std::move(*t));
  }
  return kept;
}

// ---------------------------------------------------------------------------
// Includes

TEST(PreprocessorInclude, IncludedTokensFollowOneNewlineAndBackslashesBecomeSlashes) {
  // The name is written with a backslash, but both `__FILE__` and the file list give it with a
  // slash. The two newlines after the string are the line's own and one for the end of the
  // included file, and `b` is followed by the same pair.
  Pipeline p;
  p.add("env.dme", "#include \"sub\\a.dm\"\nb\n");
  p.add("sub/a.dm", "a __FILE__\n");
  auto tokens = p.preprocess();
  EXPECT_EQ(words(tokens), "NL a \"sub/a.dm\" NL NL b NL NL");
  EXPECT_EQ(p.diagnostics(), Diags{});
  // Tokens of the included file carry its own number.
  ASSERT_GE(tokens.size(), 2u);
  EXPECT_EQ(p.context.file_list.get_path(tokens[1].location.file), "sub/a.dm");
}

// Two names exist for each file. `__FILE__` gives the path it was opened by, such as
// game/code/a.dm, while the file list holds it relative to the environment's directory, code/a.dm.
// b.dm exists in both directories so that the search order shows, and c.dm only beside the
// environment so that the fallback is used.
TEST(PreprocessorInclude, FilesRegisterRelativeToTheEnvironmentButKeepTheirOpenedPath) {
  Pipeline p;
  p.add("game/env.dme", "#include \"code/a.dm\"\n__FILE__\n");
  p.add("game/code/a.dm", "__FILE__\n#include \"b.dm\"\n#include \"c.dm\"\n");
  p.add("game/code/b.dm", "inner_b\n");
  p.add("game/b.dm", "outer_b\n");
  p.add("game/c.dm", "outer_c\n");
  std::vector<LocatedToken> kept;
  for (auto& t : p.preprocess("game/env.dme")) {
    if (!t.token.is_punct(Punctuation::Newline)) kept.push_back(std::move(t));
  }
  // The including file's directory is searched first, then the environment's.
  EXPECT_EQ(words(kept), "\"game/code/a.dm\" inner_b outer_c \"game/env.dme\"");
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(p.context.file_list.get_path(kept[0].location.file), "code/a.dm");
  EXPECT_EQ(p.context.file_list.get_path(kept[1].location.file), "code/b.dm");
  EXPECT_EQ(p.context.file_list.get_path(kept[2].location.file), "c.dm");
  EXPECT_EQ(p.diagnostics(), Diags{});
}

// The second spelling uses a backslash, so the match has to be made on the converted path. The
// warning stands at the repeated line and its note at the first include. `x` comes out once.
TEST(PreprocessorInclude, DuplicateIsReportedWithThePreviousSiteAndNotReadAgain) {
  Pipeline p;
  p.add("sub/a.dm", "x\n");
  EXPECT_EQ(p.content("#include \"sub/a.dm\"\n\n#include \"sub\\a.dm\"\n"), "x");
  ASSERT_EQ(p.context.errors.size(), 1u);
  EXPECT_EQ(p.context.errors[0].errortype, "duplicate_include");
  EXPECT_EQ(p.diagnostics(),
            Diags{"3:1 warning: duplicate #include \"sub/a.dm\" [note 1:1 previously included here]"});
}

// Map, interface and script files are noted in their own lists without a diagnostic and without
// being read. Extensions are matched by case, so A.DM is unknown, and a name whose only dot is its
// first character counts as having no extension.
TEST(PreprocessorInclude, FilesThatAreNotReadAreNotedOrReported) {
  struct Case {
    std::string file;
    std::vector<std::string> diags;
  };
  const std::vector<Case> cases = {
      {"maps/x.dmm", {}},
      {"ui.dmf", {}},
      {"script.dms", {}},
      {"readme", {"1:1 error: filename has no extension"}},
      {".hidden", {"1:1 error: filename has no extension"}},
      {"notes.txt", {"1:1 error: unknown extension \"txt\""}},
      {"A.DM", {"1:1 error: unknown extension \"DM\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Pipeline p;
    p.add(c.file, "never read\n");
    p.add("env.dme", "#include \"" + c.file + "\"\n");
    auto pp = p.open();
    std::vector<LocatedToken> tokens;
    while (auto t = pp->next()) tokens.push_back(std::move(*t));
    // No newline is passed on for a file that is not read.
    EXPECT_EQ(words(tokens), "NL");
    EXPECT_EQ(p.diagnostics(), c.diags);
    // For "readme" rfind gives npos, and adding 1 wraps it to 0, so `ext` becomes the whole name.
    // That matches none of the three lists, which is what the checks below expect of it.
    const std::string ext = c.file.substr(c.file.rfind('.') + 1);
    const std::vector<std::string> noted = {c.file};
    EXPECT_EQ(pp->dmm_files(), ext == "dmm" ? noted : std::vector<std::string>{});
    EXPECT_EQ(pp->dmf_files(), ext == "dmf" ? noted : std::vector<std::string>{});
    EXPECT_EQ(pp->dms_files(), ext == "dms" ? noted : std::vector<std::string>{});
  }
}

TEST(PreprocessorInclude, MissingAndUnreadableFiles) {
  Pipeline p;
  // This name is found but cannot be opened, which is another outcome than a name the table lacks.
  // Only the unopenable file carries the system's reason as a note.
  p.files->add_unreadable("locked.dm");
  // Only the malformed line's own newline gets through.
  EXPECT_EQ(p.run("#include \"gone\\x.dm\"\n#include \"locked.dm\"\n#include 5\n"), "NL NL");
  EXPECT_EQ(p.diagnostics(),
            (Diags{"1:1 error: failed to find #include \"gone/x.dm\"",
                   "2:1 error: failed to open file: #include \"locked.dm\" "
                   "[note 2:1 Permission denied]",
                   "3:11 error: unexpected token Int(5), expecting Token::String(path)"}));
}

// Without an environment file there is no preprocessor to return, so the variant holds the error
// instead. The path is already in the file list at that point, which lets the error's location
// name it.
TEST(PreprocessorInclude, UnreadableEnvironmentIsTheCreationError) {
  Pipeline p;
  auto created = preprocessor::Preprocessor::for_environment(p.context, "absent.dme", {}, p.files);
  ASSERT_TRUE(std::holds_alternative<error::DMError>(created));
  const auto& err = std::get<error::DMError>(created);
  EXPECT_EQ(err.description, "i/o error opening file");
  EXPECT_EQ(at(err.location), "1:1");
  EXPECT_EQ(p.context.file_list.get_path(err.location.file), "absent.dme");
}

TEST(PreprocessorInclude, DiskSourceReadsIncludesAndReportsMissingOnes) {
  namespace fs = std::filesystem;
  // The process id keeps test runs that share a temporary directory out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("pp_disk_" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  write_file(dir / "env.dme", "#include \"sub\\a.dm\"\n#include \"none.dm\"\nDM_BUILD\n");
  write_file(dir / "sub" / "a.dm", "a\n");

  error::Context context;
  // Called with only a context and a path, for_environment reads from disk and supplies the
  // predefined macros itself, which is why DM_BUILD comes out as 1514 below.
  auto created = preprocessor::Preprocessor::for_environment(context, (dir / "env.dme").string());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<preprocessor::Preprocessor>>(created));
  auto& pp = std::get<std::unique_ptr<preprocessor::Preprocessor>>(created);
  std::vector<LocatedToken> kept = tokens_but_newlines(*pp);
  EXPECT_EQ(words(kept), "a 1514");
  ASSERT_EQ(context.errors.size(), 1u);
  EXPECT_EQ(context.errors[0].description, "failed to find #include \"none.dm\"");
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(context.file_list.get_path(kept[0].location.file), "sub/a.dm");
  fs::remove_all(dir);

  // The directory was removed just above, so the same path now stands for a missing environment.
  auto missing = preprocessor::Preprocessor::for_environment(context, (dir / "env.dme").string());
  ASSERT_TRUE(std::holds_alternative<error::DMError>(missing));
  EXPECT_EQ(std::get<error::DMError>(missing).description, "i/o error opening file");
}

// Sets up each way an include can fail on disk, among includes that succeed, to show that the
// reader tells them apart and carries on to `end` after each of them.
TEST(PreprocessorInclude, DiskSourceTellsMissingFromUnopenableAndUnreadableFiles) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("pp_outcomes_" + std::to_string(::getpid()));
  // A leftover from an earlier process with the same id has to go first, because bind fails when
  // the socket's path already exists.
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  fs::create_directories(dir / "dir.dm");
  // A socket exists but cannot be opened, whoever runs the test.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock.dm").string();
  // sun_path is a short fixed array, so a long temporary directory stops the test here and does
  // not overrun the copy. The copy's extra byte is the terminating zero.
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  // sub/a.dm finds its "b.dm" beside itself and "top.dm" only beside the
  // environment; the environment's own "b.dm" after it is its neighbour.
  write_file(dir / "env.dme",
        "#include \"sub/a.dm\"\n#include \"b.dm\"\n#include \"dir.dm\"\n"
        "#include \"b.dm/c.dm\"\n#include \"sock.dm\"\n#include \"gone.dm\"\n"
        "#include \"sub/a.dm\"\nend\n");
  write_file(dir / "sub" / "a.dm", "#include \"b.dm\"\n#include \"top.dm\"\na\n");
  write_file(dir / "sub" / "b.dm", "sub_b\n");
  write_file(dir / "b.dm", "root_b\n");
  write_file(dir / "top.dm", "top\n");

  error::Context context;
  auto created = preprocessor::Preprocessor::for_environment(context, (dir / "env.dme").string());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<preprocessor::Preprocessor>>(created));
  auto& pp = std::get<std::unique_ptr<preprocessor::Preprocessor>>(created);
  // The includes are opened while the tokens are pulled, so the socket and the directory have to
  // stay until this call returns.
  std::vector<LocatedToken> kept = tokens_but_newlines(*pp);
  ::close(sock);
  fs::remove_all(dir);

  EXPECT_EQ(words(kept), "sub_b top a root_b end");
  std::vector<std::string> diags;
  for (const auto& e : context.errors) {
    // Not every error has a system reason, and "-" stands for its absence.
    diags.push_back(fmt::format("{} {}: {} ({})", context.file_list.get_path(e.location.file),
                                at(e.location), e.description, e.cause.value_or("-")));
  }
  const std::string env = (dir / "env.dme").string();
  // A directory can be opened but not read, so its error belongs to dir.dm itself, at 1:0, and not
  // to the include line. The socket fails on opening and is reported at the include. A path that
  // runs through a plain file, b.dm/c.dm, counts as not found. The two b.dm files have different
  // paths, so neither is a duplicate.
  EXPECT_EQ(diags, (Diags{
                       "dir.dm 1:0: i/o error reading file (Is a directory)",
                       env + " 4:1: failed to find #include \"b.dm/c.dm\" (-)",
                       env + " 5:1: failed to open file: #include \"" + sock_path +
                           "\" (No such device or address)",
                       env + " 6:1: failed to find #include \"gone.dm\" (-)",
                       env + " 7:1: duplicate #include \"" + (dir / "sub/a.dm").string() + "\" (-)",
                   }));
}

// ---------------------------------------------------------------------------
// Conditional regions

TEST(PreprocessorConditional, BranchesPassOnlyTheirDirectiveNewlinesWhenInactive) {
  // The same two branches are tried under #ifdef and #ifndef, so each of them is once the one left
  // out.
  Pipeline p;
  EXPECT_EQ(p.run("#ifdef DM_VERSION\na\n#else\nb\n#endif\n"), "NL a NL NL NL NL NL");
  Pipeline q;
  EXPECT_EQ(q.content("#ifndef DM_VERSION\na\n#else\nb\n#endif\n"), "b");
  EXPECT_EQ(p.diagnostics(), Diags{});
  EXPECT_EQ(q.diagnostics(), Diags{});
}

TEST(PreprocessorConditional, InactiveRegionsIgnoreDirectivesButTrackNesting) {
  Pipeline p;
  // DM_VERSION-like success is impossible for NOPE, so all before #else is skipped. The `# endif`
  // inside the skipped #define must not close the region, and the last `X` stays as it is because
  // that #define had no effect. The newline count fits one for each directive line, a second for
  // each #endif and none for skipped text: 10 directives and 2 #endifs make 12.
  EXPECT_EQ(p.run("#ifdef NOPE\n"
                  "#include \"missing.dm\"\n"
                  "#define X # endif\n"
                  "#undef Y\n"
                  "#warn hi\n"
                  "#error hi\n"
                  "#ifndef NOPE\n"
                  "inner\n"
                  "#endif\n"
                  "#else\n"
                  "#endif\n"
                  "X\n"),
            repeat("NL ", 12) + "X NL NL");
  EXPECT_EQ(p.diagnostics(), Diags{});
}

TEST(PreprocessorConditional, UnknownDirectivesAreReportedEvenWhenInactive) {
  struct Case {
    std::string line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"#ifdefined X", "unknown directive: #ifdefined, did you mean #ifdef"},
      {"#elsewhere", "unknown directive: #elsewhere, did you mean #else"},
      {"#iff", "unknown directive: #iff, did you mean #if"},
      {"#endiff", "unknown directive: #endiff, did you mean #endif"},
      {"#includes \"x\"", "unknown directive: #includes, did you mean #include"},
      {"#errors", "unknown directive: #errors, did you mean #error"},
      {"#pragma once", "unknown directive: #pragma"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Pipeline p;
    p.run("#ifdef NOPE\n" + c.line + "\n#endif\n" + c.line + "\n");
    EXPECT_EQ(p.diagnostics(), (Diags{"2:1 error: " + c.message, "4:1 error: " + c.message}));
  }
}

// Regions still open at the end are reported from the innermost outwards, so 4:3 comes before 3:1.
// An unmatched #endif or #else leaves nothing open and reading continues.
TEST(PreprocessorConditional, UnmatchedAndUnterminatedRegions) {
  Pipeline p;
  p.run("#endif\n#else\n#ifdef A\n  #ifndef B\n");
  EXPECT_EQ(p.diagnostics(),
            (Diags{"1:1 error: unmatched #endif", "2:1 error: unmatched #else",
                   "4:3 error: unterminated #if/#ifdef", "3:1 error: unterminated #if/#ifdef"}));
}

// "start-end=value" for every value of an interval tree, in key order.
template <class V, class F>
void walk(const std::unique_ptr<interval_tree::node::Node<error::Location, V>>& node,
          std::vector<std::string>& out, F show) {
  // Going left, node, right gives ascending keys in a search tree, and a missing child ends the
  // recursion. One node may hold several values for the same range, and each gets its own entry.
  if (!node) return;
  walk(node->left, out, show);
  for (const V& v : node->values) {
    out.push_back(at(node->key.start) + "-" + at(node->key.end) + "=" + show(v));
  }
  walk(node->right, out, show);
}

TEST(PreprocessorConditional, ClosedBranchesAndRemovedDefinitionsAreRecorded) {
  Pipeline p;
  p.add("env.dme", "#ifdef A\n#else\n#endif\n#define X 1\n#undef X\n#ifdef B\n");
  auto pp = p.open();
  // The loop has no body because the histories fill as a side effect of reading. They belong to
  // `pp`, which has to outlive the walks below.
  while (pp->next()) {
  }
  std::vector<std::string> ifdefs, undefs;
  walk(pp->ifdef_history().root, ifdefs, [](bool b) { return std::string(b ? "on" : "off"); });
  walk(pp->define_history().root, undefs,
       [](const std::pair<std::string, preprocessor::Define>& d) { return d.first; });
  // The region left open at the end runs to the last token read.
  EXPECT_EQ(ifdefs, (std::vector<std::string>{"1:1-2:1=off", "2:1-3:1=on", "6:1-7:1=off"}));
  EXPECT_EQ(undefs, std::vector<std::string>{"4:9-5:1=X"});
}

// Both files test the same name, and the included one has to take its #ifndef branch, so the macro
// depends on the file being read and is not simply in the table for all of them.
TEST(PreprocessorConditional, MainIsDefinedOnlyInTheEnvironmentFile) {
  Pipeline p;
  p.add("a.dm", "#ifdef __MAIN__\nin_a\n#endif\n#ifndef __MAIN__\nnot_main\n#endif\n");
  EXPECT_EQ(p.content("#ifdef __MAIN__\nmain\n#endif\n#include \"a.dm\"\n"), "main not_main");
}

TEST(PreprocessorConditional, MalformedIfdefLines) {
  Pipeline p;
  p.run("#ifdef\n#ifndef A B\n#\n");
  EXPECT_EQ(p.diagnostics(),
            (Diags{"1:7 error: unexpected token Punct(Newline), expecting "
                   "Token::Ident(define_name, _)",
                   "2:12 error: unexpected token Ident(\"B\", false), expecting "
                   "Token::Punct(Punctuation::Newline)",
                   "3:2 error: unexpected token Punct(Newline), expecting Token::Ident(ident, _)"}));
}

// ---------------------------------------------------------------------------
// Macro definitions

TEST(PreprocessorDefine, ObjectAndFunctionLikeForms) {
  struct Case {
    std::string source;
    std::string expected;
  };
  // Parentheses inside an argument protect their commas, so P((1, 2), 3) has two arguments. The
  // variadic parameter takes what is left, commas included: V(1, 2, 3) puts `2 , 3` in its place,
  // and V(1) or V() leaves it empty. `__LINE__` in a body gives the line of the use, 3, and not
  // that of the definition.
  const std::vector<Case> cases = {
      {"#define A 1 + 2\nA\n", "1 + 2"},
      {"#define E\n[E]\n", "[ ]"},
      {"#define F(x) (x*2)\nF(3)\n", "( 3 * 2 )"},
      {"#define G (x)\nG\n", "( x )"},  // a space before "(" makes it object-like
      {"#define M(x) <x>\nM()\n", "< >"},
      {"#define P(a, b) a|b\nP((1, 2), 3)\n", "( 1 , 2 ) | 3"},
      {"#define V(a, ...) [a|__VA_ARGS__]\nV(1)\n", "[ 1 | ]"},
      {"#define V(a, ...) [a|__VA_ARGS__]\nV(1, 2, 3)\n", "[ 1 | 2 , 3 ]"},
      {"#define V(a, ...) [a|__VA_ARGS__]\nV()\n", "[ | ]"},
      {"#define N(rest...) <rest>\nN(1, 2)\n", "< 1 , 2 >"},
      {"#define F(x) x\n#define A 9\nF A\n", "F A"},  // no "(": both passed on unexpanded
      {"#define A B\n#define B 7\nA\n", "7"},          // rescanning
      {"#define L __LINE__\n\nL\n", "3"},
      {"#define NAME __FILE__\nNAME\n", "\"env.dme\""},
      {"#define H a ## b\n[H]\n", "[ a ## b ]"},  // object-like bodies are not walked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Pipeline p;
    EXPECT_EQ(p.content(c.source), c.expected);
    EXPECT_EQ(p.diagnostics(), Diags{});
  }
}

TEST(PreprocessorDefine, StringifyAndPaste) {
  struct Case {
    std::string source;
    std::string expected;
  };
  // Pasting joins an identifier on the left with the first token of the argument, so `pre ## a`
  // with `x y` gives `prex y`. A number can be joined on the right, as in pre3, but a string
  // cannot, and a number on the left is not joined at all. A parameter on the left is not joined
  // either: `a ## 2` with x gives `x 2`. The operator itself is dropped in each case.
  const std::vector<Case> cases = {
      {"#define S(x) #x\nS(a + 1)\n", "\"a + 1\""},
      {"#define S(x) #x\nS()\n", "\"\""},
      {"#define P(a) pre ## a\nP(fix)\n", "prefix"},
      {"#define P(a) pre ## a\nP(3)\n", "pre3"},
      {"#define P(a) pre ## a\nP(x y)\n", "prex y"},
      {"#define P(a) pre ## a\nP(\"s\")\n", "pre \"s\""},
      {"#define P(a) [pre ## a]\nP()\n", "[ ]"},  // an empty argument drops the left side too
      {"#define Q(a) pre ## post\nQ(1)\n", "prepost"},
      {"#define R(a) 1 ## a\nR(x y)\n", "1 x y"},
      {"#define U(a) a ## 2\nU(x)\n", "x 2"},
      {"#define W(a) ## a\nW(x)\n", "x"},
      {"#define Z(a) a ##\nZ(x)\n", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Pipeline p;
    EXPECT_EQ(p.content(c.source), c.expected);
    EXPECT_EQ(p.diagnostics(), Diags{});
  }
}

TEST(PreprocessorDefine, BadDefinitionsAndUses) {
  struct Case {
    std::string source;
    std::string diag;
  };
  const std::vector<Case> cases = {
      {"#define F() x\n", "1:11 error: malformed macro parameters, expected name"},
      {"#define F(a b) x\n", "1:14 error: malformed macro parameters, expected comma"},
      {"#define F(..., b) x\n", "1:14 error: only the last parameter of a macro may be variadic"},
      {"#define F(a... b) x\n", "1:17 error: only the last parameter of a macro may be variadic"},
      {"#define 5\n", "1:10 error: unexpected token Int(5), expecting Token::Ident(define_name, ws)"},
      {"#define T(a, b) a\nT(x)\n", "2:4 error: wrong number of arguments to macro call"},
      {"#define S(x) #y\nS(1)\n", "2:1 error: can't stringify non-argument ident \"y\""},
      {"#define S(x) #1\nS(1)\n", "2:1 error: can't stringify non-ident '1'"},
      {"#define S(x) x #\nS(1)\n", "2:1 error: can't stringify EOF"},
      {"#define F(x) x\nF(", "0:0 error: unexpected EOF"},
      {"#undef\n", "1:7 error: unexpected token Punct(Newline), expecting "
                   "Token::Ident(define_name, _)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Pipeline p;
    p.run(c.source);
    EXPECT_EQ(p.diagnostics(), Diags{c.diag});
  }
}

TEST(PreprocessorDefine, HashFromAnObjectLikeBodyStartsADirective) {
  // The body of an object-like macro is not searched for `#`, so the hash reaches the reader as if
  // it had been typed there.
  Pipeline p;
  // The directive takes the "]" as its text, finds no string and drops it.
  EXPECT_EQ(p.content("#define H # warn\n[H]\n"), "[");
  EXPECT_EQ(p.diagnostics(),
            Diags{"2:3 error: unexpected token Punct(RBracket), expecting Token::String(text)"});
}

// A call with the wrong number of arguments is dropped together with its arguments, while the
// tokens around it are kept.
TEST(PreprocessorDefine, FailedUsesVanish) {
  Pipeline p;
  EXPECT_EQ(p.content("#define T(a, b) a\n<T(x)>\n"), "< >");
}

// Each #define lays a new entry over the old one and each #undef takes one off. A is therefore 2,
// then 1, then an ordinary identifier, and the third #undef finds nothing to remove and warns.
TEST(PreprocessorDefine, RedefinitionStacksAndUndefUncovers) {
  Pipeline p;
  EXPECT_EQ(p.content("#define A 1\n#define A 2\nA\n#undef A\nA\n#undef A\nA\n#undef A\n"),
            "2 1 A");
  EXPECT_EQ(p.diagnostics(),
            (Diags{"2:9 warning: macro redefined: A [note 1:9 previous definition of A]",
                   "8:8 warning: macro undefined while not defined: A"}));
  EXPECT_EQ(p.context.errors[0].errortype, "macro_redefined");
  EXPECT_EQ(p.context.errors[1].errortype, "macro_undefined_no_definition");
}

// The table answers through a filter that grows with it; names alike in
// their ends and length, names of every short length and thousands of names
// must all still be found, and names never defined must not be.
TEST(PreprocessorDefine, TableFindsEveryNameAsItGrows) {
  preprocessor::DefineMap defines;
  std::vector<std::string> names = {"", "a", "b", "ab", "ba", "abc", "acc", "abcd", "abce"};
  for (int i = 0; i < 3000; ++i) {
    names.push_back(fmt::format("M{}", i));
    names.push_back(fmt::format("PREFIX_{}_SUFFIX", i));  // same ends and, per width, length
    names.push_back(fmt::format("abcd{:04}wxyz", i));
  }
  // Each name is stored with line i + 1, so the checks below can tell its entry from that of
  // another name and not just that something was found.
  auto define = [](std::size_t line) {
    return preprocessor::Define(preprocessor::Define::ObjectLike{
        {Token(Token::Int{static_cast<std::int32_t>(line)})}, {}});
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    defines.insert(names[i], error::Location(1, static_cast<std::uint32_t>(i + 1), 1), define(i));
    // Checking everything after each insertion would take about 40 million lookups for the 9009
    // names. Ten passes, at i = 0, 1000 and so on to 9000, need about 45,000 and still fall at
    // many sizes of the table.
    if (i % 1000 != 0) continue;
    // Everything inserted so far stays visible while the filter grows.
    for (std::size_t j = 0; j <= i; ++j) ASSERT_NE(defines.get(names[j]), nullptr) << names[j];
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const preprocessor::DefineEntry* entry = defines.get(names[i]);
    ASSERT_NE(entry, nullptr) << names[i];
    EXPECT_EQ(entry->location.line, i + 1) << names[i];
  }
  // These lie just past the inserted ranges or differ from a stored name in one character, so a
  // match by length or by ends alone would give a false hit.
  for (std::string_view absent : {"c", "abd", "abcf", "M3000", "PREFIX_3000_SUFFIX",
                                  "abcd3000wxyz", "abcd0000wxyy", "Abcd0000wxyz"}) {
    EXPECT_EQ(defines.get(absent), nullptr) << absent;
  }
  // A popped name is gone even though the filter still holds its bit.
  ASSERT_TRUE(defines.pop("abcd0007wxyz").has_value());
  EXPECT_EQ(defines.get("abcd0007wxyz"), nullptr);
  EXPECT_NE(defines.get("abcd0008wxyz"), nullptr);
}

// FILE_DIR is defined twice without a warning, so the single diagnostic has to be the one for
// DM_VERSION. Its note points at no source line but at the location shared by the predefined
// macros.
TEST(PreprocessorDefine, RedefinedPredefinedMacroPointsAtTheBuiltInLocation) {
  Pipeline p;
  EXPECT_EQ(p.content("#define DM_VERSION 1\nDM_VERSION\n#define FILE_DIR .\n#define FILE_DIR x\n"),
            "1");
  ASSERT_EQ(p.context.errors.size(), 1u);
  const auto& e = p.context.errors[0];
  EXPECT_EQ(e.description, "macro redefined: DM_VERSION");
  ASSERT_EQ(e.notes.size(), 1u);
  EXPECT_EQ(e.notes[0].location, error::Location::builtins());
}

// The #define in a.dm is accepted without a message but leaves DEBUG undefined, so the first
// #ifdef skips `no`. The same line in env.dme does define it.
TEST(PreprocessorDefine, DebugTakesEffectOnlyInTheEnvironmentFile) {
  Pipeline p;
  p.add("a.dm", "#define DEBUG\n");
  EXPECT_EQ(p.content("#include \"a.dm\"\n#ifdef DEBUG\nno\n#endif\n"
                      "#define DEBUG\n#ifdef DEBUG\nyes\n#endif\n"),
            "yes");
  EXPECT_EQ(p.diagnostics(), Diags{});
}

// The warning points at the use inside the string, 1:7 or 3:8, and not at the directive that
// follows. Z was not used before its #define, so that line gives no warning.
TEST(PreprocessorDefine, NameUsedInAStringJustBeforeDefineOrUndef) {
  Pipeline p;
  p.run("x = \"[X]\"\n#undef X\ny = \"a[Y]b\"\n#define Y 1\nY\n#define Z 2\n");
  EXPECT_EQ(p.diagnostics(),
            (Diags{"1:7 warning: macro \"X\" used immediately before being undefined:",
                   "2:8 warning: macro undefined while not defined: X",
                   "3:8 warning: macro \"Y\" used immediately before being defined:"}));
}

// Comments before, inside and after the definition all go to A, in source order, and so none of
// them appears among the tokens. The body must hold just the `1`, since a comment left in it would
// come out at each use.
TEST(PreprocessorDefine, DocCommentsGoIntoTheDefinition) {
  Pipeline p;
  p.add("env.dme", "/// about A\n#define A /** inline */ 1 //! tail\nA\n");
  auto pp = p.open();
  std::vector<LocatedToken> tokens;
  while (auto t = pp->next()) tokens.push_back(std::move(*t));
  EXPECT_EQ(words(tokens), "NL NL 1 NL NL");
  const auto* a = pp->defines().get("A");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->define.docs().size(), 3u);
  EXPECT_EQ(a->define.docs()[0].text, " about A");
  EXPECT_EQ(a->define.docs()[2].text, " tail");
  EXPECT_EQ(a->define.subst().size(), 1u);
}

// ---------------------------------------------------------------------------
// Expansion limits

TEST(PreprocessorExpansion, SelfReferenceStopsAtTheDepthLimitOnce) {
  // Each level puts out one `+` and expands the X after it. After 32 levels the last X is passed
  // on unexpanded, with a single message.
  Pipeline p;
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += "+ ";
  EXPECT_EQ(p.content("#define X + X\nX\n"), expected + "X");
  EXPECT_EQ(p.diagnostics(),
            Diags{"2:1 error: expanding \"X\" would exceed max recursion depth of 32 levels"});

  // Every include level counts towards the limit.
  Pipeline q;
  // The two nested includes take up two levels, which leaves 32 - 2 = 30 for the macro.
  q.add("a.dm", "#include \"b.dm\"\n");
  q.add("b.dm", "X\n");
  std::string shallower;
  for (int i = 0; i < 30; ++i) shallower += "+ ";
  EXPECT_EQ(q.content("#define X + X\n#include \"a.dm\"\n"), shallower + "X");
  EXPECT_EQ(q.context.errors.size(), 1u);
}

// The depth limit cannot contain macros that double at each level: 18 doublings already make
// 262144 tokens, and 32 would make over four billion. The nested calls of D reach such sizes
// without any self-reference, since each call doubles its argument. Hence the separate count of
// tokens for one macro use.
TEST(PreprocessorExpansion, ExponentialSelfReferenceIsCutByTheTokenBudget) {
  struct Case {
    std::string source;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"#define X X X\nX\n", "X"},
      {"#define A B B\n#define B A A\nA\n", "A"},
      // Bodies handed straight to the output still count.
      {"#define BIG 1 2 3 4 5 6 7 8\n#define R BIG R R\nR\n", "R"},
      {"#define D(x) x x\nD(D(D(D(D(D(D(D(D(D(D(D(D(D(D(D(D(D(D(D(D(D(D(D(1))))))))))))))))))))))))\n",
       "D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Pipeline p;
    p.add("env.dme", c.source + "after\n");
    auto pp = p.open();
    std::size_t count = 0;
    std::string last;
    while (auto t = pp->next()) {
      ++count;
      // The stream ends in newlines, so they are left out of `last`, though they do count towards
      // the total.
      if (!t->token.is_punct(Punctuation::Newline)) last = word(t->token);
    }
    EXPECT_EQ(last, "after");  // the rest of the file is still read
    // The margin of 16 leaves room for the tokens outside the macro use, such as newlines and
    // `after`.
    EXPECT_LE(count, preprocessor::kMaxExpansionTokens + 16);
    std::size_t budget = 0, depth = 0;
    for (const auto& e : p.context.errors) {
      if (e.description.find("tokens for one macro use") != std::string::npos) ++budget;
      if (e.description.find("max recursion depth") != std::string::npos) ++depth;
    }
    // Once the budget is spent the whole use is given up, so the message comes once and not for
    // each pending expansion. The depth limit may be met on the way there, and a few messages from
    // it are accepted.
    EXPECT_EQ(budget, 1u);
    EXPECT_LE(depth, 2u);
  }
}

TEST(PreprocessorExpansion, BudgetMessage) {
  Pipeline p;
  p.run("#define X X X\nX\n");
  ASSERT_FALSE(p.context.errors.empty());
  // The depth limit may have reported first, so only the last diagnostic is compared.
  EXPECT_EQ(p.diagnostics().back(),
            "2:1 error: expanding \"X\" would exceed the limit of 262144 tokens for one macro use");
}

// ---------------------------------------------------------------------------
// Doc comments and interpolation

TEST(PreprocessorDocs, HeldBackUntilTheNextPrintableToken) {
  // Newlines and spaces overtake the comment, which comes out directly before `foo` but keeps its
  // own location, 1:1.
  Pipeline p;
  p.add("env.dme", "/// doc\n\n  \nfoo\n");
  auto tokens = p.preprocess();
  EXPECT_EQ(words(tokens), "NL NL SP SP NL DOC( doc) foo NL NL");
  ASSERT_GE(tokens.size(), 6u);
  EXPECT_EQ(at(tokens[5].location), "1:1");
}

TEST(PreprocessorInterp, StrayStringEndDoesNotWrapTheDepth) {
  // The "[" of a #warn line ends the text early; the rest of the line holds
  // the string's end. Afterwards identifiers are outside any string again.
  Pipeline p;
  // FOO is used right before its #define. Were it taken to be inside a string, a second diagnostic
  // would warn of that use, so the single one expected below shows that the string depth is back
  // at zero.
  EXPECT_EQ(p.content("#warn text [x]\nFOO\n#define FOO 1\n"), "x ]\" FOO");
  EXPECT_EQ(p.diagnostics(),
            Diags{"1:12 error: unexpected token InterpStringBegin(\"text \"), expecting "
                  "Token::String(text)"});
}

TEST(PreprocessorMessages, WarnAndError) {
  Pipeline p;
  EXPECT_EQ(p.run("#warn careful now\n#error stop\n"), "NL NL NL");
  EXPECT_EQ(p.diagnostics(),
            (Diags{"1:1 warning: #warn careful now", "2:1 error: #error stop"}));
}

}  // namespace
}  // namespace tarnwick::testing

namespace tarnwick::testing {
namespace {

using Diags = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Conditions

TEST(PreprocessorIf, TruthOfFoldedConditions) {
  struct Case {
    std::string condition;
    bool taken;
  };
  // A string that contains a zero is still true, as is a resource name, while zero is false in
  // each of its spellings. The condition stands on the first line of the source, which is why
  // `__LINE__ == 1` holds.
  const std::vector<Case> cases = {
      {"0", false},
      {"0.0", false},
      {"\"\"", false},
      {"\"0\"", true},
      {"2", true},
      {"0x0", false},
      {"0x10", true},
      {"1.#IND", true},
      {"DM_VERSION >= 513", true},
      {"DM_VERSION > 513", false},
      {"defined(VONDREL)", true},
      {"defined(NOT_A_MACRO)", false},
      {"!defined(NOT_A_MACRO) && DM_BUILD == 1514", true},
      {"(1 + 2) * 3 == 9", true},
      {"__LINE__ == 1", true},
      {"'icon.dmi'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    Pipeline p;
    EXPECT_EQ(p.content("#if " + c.condition + "\nyes\n#else\nno\n#endif\n"),
              c.taken ? "yes" : "no");
    EXPECT_EQ(p.diagnostics(), Diags{});
  }
}

TEST(PreprocessorIf, IntegerConditionsBindAndFoldAsExpressionsDo) {
  struct Case {
    std::string condition;
    bool taken;
    std::string error;  // the start of the one diagnostic, if any
  };
  // 1 << (3 < 2) is 1 << 0, which is 1 and true; grouped the other way, 8 < 2 would be false.
  // Powers group from the left: (2 ** 3) ** 2 is 64, where the other order gives 512. 2147483647 +
  // 1 wraps to a negative number, and division of integers drops the fraction. In the last case
  // the `2` left over after a complete expression is ignored without a message.
  const std::vector<Case> cases = {
      // Comparisons bind more tightly than shifts: 1 << (3 < 2).
      {"1 << 3 < 2", true, ""},
      {"2 + 3 * 4 == 14", true, ""},
      {"10 - 4 - 3 == 3", true, ""},
      {"2 ** 3 ** 2 == 64", true, ""},
      {"7 / 2 == 3 && 7 % 4 == 3", true, ""},
      {"2147483647 + 1 < 0", true, ""},
      {"0 || 0 && 1", false, ""},
      // `||` gives the operand that decided it.
      {"(2 || 0) == 2", true, ""},
      {"((((((((((1))))))))))", true, ""},
      {"1 / 0", false, "1:1 error: non-constant"},
      {"100 [ 15", false, "1:1 error: got EOF"},
      {"(1 + 2", false, "1:1 error: got EOF"},
      {"1 2", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    Pipeline p;
    EXPECT_EQ(p.content("#if " + c.condition + "\nyes\n#else\nno\n#endif\n"),
              c.taken ? "yes" : "no");
    const Diags diags = p.diagnostics();
    if (c.error.empty()) {
      EXPECT_EQ(diags, Diags{});
    } else {
      ASSERT_EQ(diags.size(), 1u);
      // Only the start is compared, so the table fixes the place and kind of the error and leaves
      // the rest of its wording open.
      EXPECT_TRUE(diags[0].starts_with(c.error)) << diags[0];
    }
  }
}

TEST(PreprocessorIf, FlagMacrosHoldingOneNumber) {
  struct Case {
    std::string body;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"1", true}, {"0", false}, {"-1", true}, {"0 + 0", false}, {"(0)", false}, {"00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Pipeline p;
    // The flag is read plainly and then negated. Exactly one of the two must hold for a single
    // word to come out, so a body that is misread in one of the forms shows up.
    EXPECT_EQ(p.content("#define FLAG " + c.body + "\n#if FLAG\nyes\n#elif !FLAG\nno\n#endif\n"),
              c.taken ? "yes" : "no");
    EXPECT_EQ(p.diagnostics(), Diags{});
  }
}

// ZERO is defined although its value is false, so the two conditions differ. If the argument were
// expanded first, the call would become defined(0), which is malformed.
TEST(PreprocessorIf, DefinedLooksAtTheTableWithoutExpanding) {
  Pipeline p;
  EXPECT_EQ(p.content("#define ZERO 0\n#if defined(ZERO)\na\n#endif\n#if ZERO\nb\n#endif\n"),
            "a");
  EXPECT_EQ(p.diagnostics(), Diags{});
}

// Each faulty #if still opens a region, so its #endif matches, its text is skipped and `c` after
// it is read as usual.
TEST(PreprocessorIf, BadConditionsAreReportedAndCountAsFalse) {
  Pipeline p;
  EXPECT_EQ(p.content("#if\na\n#endif\n#if defined(1)\nb\n#endif\nc\n"), "c");
  ASSERT_EQ(p.context.errors.size(), 2u);
  // An empty condition gets the parser's expected-token diagnostic.
  EXPECT_TRUE(p.diagnostics()[0].starts_with("1:1 error: got ")) << p.diagnostics()[0];
  EXPECT_EQ(p.context.errors[1].description,
            "malformed defined() call, argument given isn't an Ident.");
  EXPECT_EQ(at(p.context.errors[1].location), "4:1");
}

TEST(PreprocessorIf, ElifAndElseChains) {
  struct Case {
    std::string source;
    std::string expected;
  };
  // At most one branch of a chain is taken, even when a later #elif is true or a second #else
  // follows. In the last case the inner region closes on its own #endif, and the outer #else still
  // belongs to the #if that was taken.
  const std::vector<Case> cases = {
      {"#if 0\na\n#elif 0\nb\n#elif 1\nc\n#elif 1\nd\n#else\ne\n#endif\n", "c"},
      {"#if 0\na\n#elif 0\nb\n#else\ne\n#endif\n", "e"},
      {"#if 0\na\n#else\nb\n#else\nc\n#endif\n", "b"},
      {"#if 1\n#if 0\na\n#endif\nb\n#else\nc\n#endif\n", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Pipeline p;
    EXPECT_EQ(p.content(c.source), c.expected);
    EXPECT_EQ(p.diagnostics(), Diags{});
  }
}

// The second condition cannot change the outcome, as `a` is already taken, but a fault in it is
// still reported.
TEST(PreprocessorIf, ElifAfterATakenBranchIsStillEvaluated) {
  Pipeline p;
  EXPECT_EQ(p.content("#if 1\na\n#elif defined(2)\nb\n#endif\n"), "a");
  EXPECT_EQ(p.diagnostics(),
            Diags{"3:1 error: malformed defined() call, argument given isn't an Ident."});
}

TEST(PreprocessorIf, ConditionsInsideInactiveRegionsAreNotEvaluated) {
  Pipeline p;
  // Here the enclosing region is inactive, so the malformed defined() calls give no diagnostics.
  // The inner #if must still be counted, or its #endif would close the outer region.
  EXPECT_EQ(p.content("#ifdef NOPE\n#if defined(2)\na\n#elif defined(3)\n#endif\n#endif\nz\n"),
            "z");
  EXPECT_EQ(p.diagnostics(), Diags{});
  Pipeline q;
  EXPECT_EQ(q.content("#elif 1\n"), "1");  // the rest of the line is ordinary input
  EXPECT_EQ(q.diagnostics(), Diags{"1:1 error: unmatched #elif"});
}

// The comment is held until a printable token is read. DM_VERSION in the condition is such a
// token, so the comment comes out before the newline of the #if line and not before `x`.
TEST(PreprocessorIf, IdentifierOnTheLineReleasesPendingDocs) {
  Pipeline p;
  p.add("env.dme", "/// d\n#if DM_VERSION\n#endif\nx\n");
  EXPECT_EQ(words(p.preprocess()), "NL DOC( d) NL NL NL x NL NL");
}

TEST(PreprocessorIf, DirectivesNestedInAConditionAreBounded) {
  Pipeline p;
  std::string line = "#if";
  // Each `# if` inside a condition starts another directive while the outer one is still being
  // read, so 200 of them would nest that deep without a bound.
  for (int i = 0; i < 200; ++i) line += " # if";
  p.run(line + "\nx\n");
  bool limited = false;
  for (const auto& e : p.context.errors) {
    // Other errors may come with this one, so the test looks for its message anywhere in the list.
    limited |= e.description == "too many directives nested in one #if condition";
  }
  EXPECT_TRUE(limited);
}

}  // namespace
}  // namespace tarnwick::testing
