/*
 * Pins the behaviour of locations, the file list, diagnostic formatting and the context that
 * collects diagnostics. The cases build on one another: file numbers given out by FileList are
 * what Location carries, format_diagnostic turns them back into paths, and Context decides which
 * diagnostics to keep and which to print. Tests whose output depends on colour fix the environment
 * through ScopedEnv first. Tests that read stderr start the capture before registering anything.
 */
#include "tarnwick/error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tarnwick::error {
namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string because the pointer from getenv may stop being valid
  // once the variable changes. The name is kept as a bare pointer, so it must outlive the object;
  // the callers pass literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    // Null removes the variable, while an empty string sets it to empty. The NO_COLOR cases need
    // that difference.
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was absent before is removed again rather than left empty.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Location, OrderedByFileLineColumn) {
  EXPECT_LT(Location(1, 100, 1), Location(2, 1, 1));
  EXPECT_LT(Location(2, 1, 5), Location(2, 2, 1));
  EXPECT_LT(Location(2, 2, 1), Location(2, 2, 2));
  EXPECT_EQ(Location(4, 5, 6), Location(4, 5, 6));
  EXPECT_LT(Location::builtins(), Location(1, 0, 0));
  // The file number is compared first, so the highest line and column in file 65534 still sort
  // before the unknown location.
  EXPECT_LT(Location(65534, 4294967295u, 65535), Location::unknown());
}

TEST(Location, PredStepsBackAcrossColumnLineAndFile) {
  struct Row {
    Location from, want;
  };
  // A step back from column 0 borrows from the line and gives column 65535, so 10:0 becomes
  // 9:65535. With line and column both 0 it borrows from the file instead, and the line becomes
  // 4294967295.
  for (const Row& row : {
           Row{{2, 10, 1}, {2, 10, 0}},
           Row{{2, 10, 0}, {2, 9, 65535}},
           Row{{2, 0, 0}, {1, 4294967295u, 65535}},
           Row{{0, 1, 1}, {0, 1, 0}},
       }) {
    EXPECT_EQ(row.from.pred(), row.want) << row.from.debug_text();
    EXPECT_LT(row.from.pred(), row.from);
  }
}

TEST(LocationDeathTest, PredOfLowestPositionAborts) {
  // The second argument is a regular expression matched against the child process's stderr, so the
  // parentheses are escaped.
  EXPECT_DEATH(Location(0, 0, 0).pred(), "cannot take pred\\(\\) of lowest possible Location");
}

TEST(Location, DebugForm) {
  EXPECT_EQ(Location(3, 12, 5).debug_text(), "Location { file: FileId(3), line: 12, column: 5 }");
}

TEST(FileList, PathsCompareComponentByComponent) {
  struct Row {
    const char* first;
    const char* second;
    bool same;
  };
  // Repeated slashes, trailing slashes and inner "." parts do not count, but a leading "./" does,
  // so "code/a.dm" and "./code/a.dm" are two files. ".." is not resolved and letter case matters.
  for (const Row& row : {
           Row{"code/a.dm", "code//a.dm", true},
           Row{"code/a.dm", "code/./a.dm", true},
           Row{"code/a.dm", "code/a.dm/", true},
           Row{"code/a.dm", "code/a.dm/.", true},
           Row{"/x/y.dm", "//x///y.dm", true},
           Row{"/x/y.dm", "/./x/y.dm", true},
           Row{"./code/a.dm", ".//code/a.dm", true},
           Row{"code/a.dm", "./code/a.dm", false},
           Row{"code/a.dm", "code/../code/a.dm", false},
           Row{"code/a.dm", "Code/a.dm", false},
           Row{"code/a.dm", "/code/a.dm", false},
           Row{"code/a.dm", "code/a", false},
       }) {
    // A new list for each row makes the first path number 1 and keeps earlier rows from adding to
    // the size.
    FileList files;
    FileId a = files.register_file(row.first).value();
    FileId b = files.register_file(row.second).value();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(a == b, row.same) << row.first << " vs " << row.second;
    EXPECT_EQ(files.size(), row.same ? 1u : 2u);
    EXPECT_EQ(files.get_path(a), row.first);  // the first registration's text is kept
  }
}

TEST(FileList, GetPathOfReservedAndUnknownNumbers) {
  FileList files;
  files.register_file("a.dm");
  files.register_file("b.dm");
  // Numbers follow the order of registration from 1, as 0 stands for the builtins.
  EXPECT_EQ(files.register_file("c.dm"), 3);
  EXPECT_EQ(files.get_path(0), "(builtins)");
  EXPECT_EQ(files.get_path(3), "c.dm");
  EXPECT_EQ(files.get_path(4), "(unknown)");
  EXPECT_EQ(files.get_path(kUnknownFile), "(unknown)");
}

TEST(FileList, RefusesNewFilesAtTheLimitButKeepsOldNumbers) {
  FileList files;
  // Fills the list to 65534 entries. ASSERT stops at the first wrong number instead of reporting
  // thousands of failures.
  for (std::size_t i = 1; i <= kMaxFiles; ++i) {
    ASSERT_EQ(files.register_file(fmt::format("f{}", i)), static_cast<FileId>(i));
  }
  // A path already registered is still found in a full list. "./f7" differs from "f7" by its
  // leading part, so it would need a new number and is refused.
  EXPECT_EQ(files.register_file("f7"), 7);
  EXPECT_EQ(files.register_file("./f7"), std::nullopt);
  EXPECT_EQ(files.register_file("new.dm"), std::nullopt);
  EXPECT_EQ(files.size(), kMaxFiles);
  EXPECT_EQ(files.get_path(65534), "f65534");
  EXPECT_EQ(files.get_path(65535), "(unknown)");
}

// The order matters: code/a.dm becomes file 1 and code/b.dm file 2, the numbers used in the
// locations below.
FileList two_files() {
  FileList files;
  files.register_file("code/a.dm");
  files.register_file("code/b.dm");
  return files;
}

TEST(Diagnostic, PrintsEachNoteFormWithoutColour) {
  DMError err(Location(1, 3, 7), "bad thing");
  // A note's prefix shrinks with its distance from the error: none at the same location, line and
  // column in the same file, and the path as well in another file.
  err.add_note(Location(1, 3, 7), "the first note's text");
  err.add_note(Location(1, 9, 1), "the second note's text");
  err.add_note(Location(2, 4, 2), "over there");
  err.add_note(Location::builtins(), "built in");
  EXPECT_EQ(format_diagnostic(err, two_files(), false),
            "code/a.dm, line 3, column 7:\n"
            "error: bad thing\n"
            "- the first note's text\n"
            "- 9:1: the second note's text\n"
            "- code/b.dm:4:2: over there\n"
            "- (builtins):1:1: built in\n"
            "\n");
}

TEST(Diagnostic, PrintsUnregisteredFilesByPlaceholder) {
  DMError err(Location::unknown(), "no file");
  EXPECT_EQ(format_diagnostic(err, FileList{}, false), "(unknown), line 0, column 0:\nerror: no file\n\n");
}

TEST(Diagnostic, ColourWrapsOnlyTheSeverityWord) {
  struct Row {
    Severity severity;
    const char* line;
  };
  // The severity word is preceded by a reset in each row. Hint has no colour code of its own, so
  // it sits between two resets.
  for (const Row& row : {
           Row{Severity::Error, "\x1b[0m\x1b[31merror\x1b[0m: d\n"},
           Row{Severity::Warning, "\x1b[0m\x1b[33mwarning\x1b[0m: d\n"},
           Row{Severity::Info, "\x1b[0m\x1b[38;5;15minfo\x1b[0m: d\n"},
           Row{Severity::Hint, "\x1b[0mhint\x1b[0m: d\n"},
       }) {
    DMError err(Location(1, 1, 2), "d");
    err.set_severity(row.severity);
    err.add_note(Location(1, 1, 2), "n");
    EXPECT_EQ(format_diagnostic(err, two_files(), true),
              std::string("code/a.dm, line 1, column 2:\n") + row.line + "- n\n\n");
  }
}

TEST(Diagnostic, ColourRuleReadsTermAndNoColor) {
  struct Row {
    const char* term;
    const char* no_color;
    bool colour;
  };
  // TERM turns colour off when it is unset or exactly "dumb"; an empty value or "dumber" does not.
  // NO_COLOR turns it off by being set at all, even to an empty string.
  for (const Row& row : {
           Row{nullptr, nullptr, false},
           Row{"dumb", nullptr, false},
           Row{"xterm", "", false},
           Row{"xterm", "1", false},
           Row{"xterm", nullptr, true},
           Row{"", nullptr, true},
           Row{"dumber", nullptr, true},
       }) {
    // Both objects live for one pass of the loop, so the variables are put back before the next
    // row sets them.
    ScopedEnv term("TERM", row.term);
    ScopedEnv no_color("NO_COLOR", row.no_color);
    EXPECT_EQ(colour_enabled(), row.colour)
        << "TERM=" << (row.term ? row.term : "(unset)")
        << " NO_COLOR=" << (row.no_color ? row.no_color : "(unset)");
  }
}

TEST(Diagnostic, ShortFormAndBoxedCause) {
  DMError err(Location(5, 1, 1), "i/o error opening file");
  // The short form has line, column and description but no file, as it is given no FileList to
  // look up a path.
  EXPECT_EQ(err.display(), "1:1:i/o error opening file");

  err.add_note(Location(5, 2, 2), "earlier");
  // A boxed cause is stored twice: in the cause field and as a note at the error's own location,
  // placed after the notes already there.
  err.with_boxed_cause("No such file or directory (os error 2)");
  ASSERT_EQ(err.notes.size(), 2u);
  EXPECT_EQ(err.notes[1].location, err.location);
  EXPECT_EQ(err.notes[1].description, "No such file or directory (os error 2)");
  EXPECT_EQ(err.cause, "No such file or directory (os error 2)");

  // A second cause replaces the field but adds another note, which brings the count from 2 to 3.
  err.with_boxed_cause("second");
  EXPECT_EQ(err.cause, "second");
  EXPECT_EQ(err.notes.size(), 3u);
}

TEST(Diagnostic, DebugFormListsFieldsInOrder) {
  DMError err(Location(1, 2, 3), "say \"hi\"\n");
  err.set_severity(Severity::Hint).set_errortype("tmp_no_effect");
  err.add_note(Location(1, 2, 4), "n");
  EXPECT_EQ(err.debug_text(),
            "DMError { location: Location { file: FileId(1), line: 2, column: 3 }, severity: Hint, "
            "component: Unspecified, description: \"say \\\"hi\\\"\\n\", notes: [DiagnosticNote { "
            "location: Location { file: FileId(1), line: 2, column: 4 }, description: \"n\" }], "
            "cause: None, errortype: Some(\"tmp_no_effect\") }");
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quote("a\"b\\c\td\x01\x7f\xc3\xa9"), "\"a\\\"b\\\\c\\td\\u{1}\\u{7f}\xc3\xa9\"");
}

// A context with one configured kind and display level, printing errors.
Context printing_context() {
  Context ctx = Context::make_default();
  ctx.file_list.register_file("code/a.dm");
  // This threshold governs what reaches stderr; less severe diagnostics are still stored in
  // errors.
  ctx.print_severity = Severity::Error;
  return ctx;
}

TEST(Context, PrintsOnlyAtLeastThresholdButKeepsAll) {
  // With TERM unset colour is off, so the expected text needs no escape codes.
  ScopedEnv term("TERM", nullptr);
  Context ctx = printing_context();
  testing::internal::CaptureStderr();
  ctx.register_error(DMError(Location(1, 1, 1), "a warning").set_severity(Severity::Warning));
  ctx.register_error(DMError(Location(1, 2, 1), "an error"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "code/a.dm, line 2, column 1:\nerror: an error\n\n");
  ASSERT_EQ(ctx.errors.size(), 2u);
  EXPECT_EQ(ctx.errors[0].description, "a warning");
  EXPECT_TRUE(ctx.has_errors());
}

TEST(Context, DefaultContextPrintsNothing) {
  Context ctx = Context::make_default();
  testing::internal::CaptureStderr();
  ctx.register_error(DMError(Location(1, 1, 1), "quiet"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ctx.errors.size(), 1u);
}

TEST(Context, RelevelsByKindBeforePrinting) {
  ScopedEnv term("TERM", nullptr);
  struct Row {
    config::WarningLevel configured;
    std::optional<Severity> kept_as;  // none: dropped
    bool printed;
  };
  // The configured level replaces the diagnostic's own before the print threshold is checked. Info
  // raised to Error is therefore printed, Unset leaves it at Info, and Disabled drops it from the
  // stored list too.
  for (const Row& row : {
           Row{config::WarningLevel::Error, Severity::Error, true},
           Row{config::WarningLevel::Warning, Severity::Warning, false},
           Row{config::WarningLevel::Hint, Severity::Hint, false},
           Row{config::WarningLevel::Disabled, std::nullopt, false},
           Row{config::WarningLevel::Unset, Severity::Info, false},
       }) {
    Context ctx = printing_context();
    ctx.config.diagnostics["integer_precision_loss"] = row.configured;
    testing::internal::CaptureStderr();
    ctx.register_error(DMError(Location(1, 1, 1), "precision")
                           .set_severity(Severity::Info)
                           .set_errortype("integer_precision_loss"));
    // Another kind, and no kind at all, are left alone.
    ctx.register_error(DMError(Location(1, 2, 1), "other kind")
                           .set_severity(Severity::Info)
                           .set_errortype("integer_precision_loss_"));
    ctx.register_error(DMError(Location(1, 3, 1), "no kind").set_severity(Severity::Warning));
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, row.printed ? "code/a.dm, line 1, column 1:\nerror: precision\n\n" : "");
    ASSERT_EQ(ctx.errors.size(), row.kept_as ? 3u : 2u);
    if (row.kept_as) {
      EXPECT_EQ(ctx.errors[0].severity, *row.kept_as);
    }
    // When the first diagnostic was dropped, the one of the other kind moves from index 1 to index
    // 0.
    EXPECT_EQ(ctx.errors[row.kept_as ? 1 : 0].severity, Severity::Info);
    EXPECT_EQ(ctx.errors.back().severity, Severity::Warning);
  }
}

TEST(Context, DisplayLevelFiltersAfterRelevelling) {
  using config::WarningLevel;
  struct Row {
    WarningLevel level;
    std::size_t kept;  // of: error, warning, info, hint, and a hint raised to error
  };
  // The filter sees the new level: the hint raised to error survives at level Error, giving 2
  // kept, and Warning adds the plain warning for 3. Disabled drops even errors.
  for (const Row& row : {
           Row{WarningLevel::Unset, 5},
           Row{WarningLevel::Hint, 5},
           Row{WarningLevel::Info, 4},
           Row{WarningLevel::Warning, 3},
           Row{WarningLevel::Error, 2},
           Row{WarningLevel::Disabled, 0},
       }) {
    Context ctx = Context::make_default();
    ctx.config.display.error_level = row.level;
    ctx.config.diagnostics["as_local_var"] = WarningLevel::Error;
    for (Severity s : {Severity::Error, Severity::Warning, Severity::Info, Severity::Hint}) {
      ctx.register_error(DMError(Location(1, 1, 1), "x").set_severity(s));
    }
    ctx.register_error(
        DMError(Location(1, 1, 1), "raised").set_severity(Severity::Hint).set_errortype("as_local_var"));
    EXPECT_EQ(ctx.errors.size(), row.kept) << static_cast<int>(row.level);
    // Skips the Disabled row, where errors is empty and back() would be undefined.
    if (row.kept >= 2) {
      EXPECT_EQ(ctx.errors.back().description, "raised");
    }
  }
}

}  // namespace
}  // namespace tarnwick::error
