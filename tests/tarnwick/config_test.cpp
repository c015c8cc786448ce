/*
 * Checks how TOML text becomes a Config and how problems in it are worded and placed. One group of
 * tests hands text straight to from_bytes, which returns either a Config or a ReaderError, and
 * compares loaded fields or the displayed message. The fixture tests go through the file system
 * instead: they write a file, run load_config_file on the path of an environment file beside it,
 * and compare standard error with the errors and configuration left in the context. A ReaderError
 * counts lines and columns from 0, while its displayed text and error::Location count from 1, so
 * the expected numbers depend on which of them is checked.
 */
#include "tarnwick/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tarnwick/error.h"

namespace tarnwick::config {
namespace {

// Turns both outcomes into a string, so a table row can be compared in one step. Text that loads
// gives "(loaded)", which shows up plainly in the failure output of a row that expected an error,
// and lets tests of acceptable text use the same helper.
std::string failure_of(std::string_view text) {
  auto result = from_bytes(text);
  if (auto* err = std::get_if<ReaderError>(&result)) return err->display();
  return "(loaded)";
}

// Reports an error without ending the test, since the fatal gtest macros cannot be used in a
// function that returns a value. The default Config returned then lets the caller's checks run on.
Config loaded(std::string_view text) {
  auto result = from_bytes(text);
  if (auto* err = std::get_if<ReaderError>(&result)) {
    ADD_FAILURE() << "did not load: " << err->display() << "\n" << text;
    return Config{};
  }
  return std::get<Config>(result);
}

// The tail of every unknown-variant message expected here. It lists one spelling per level,
// although further words such as `errors` and `off` are accepted, as LevelWords shows.
constexpr const char* kLevels =
    "expected one of `error`, `warning`, `info`, `hint`, `disabled`, `unset`";

TEST(ConfigFile, RecordLevelMessagesWithKeyAndPosition) {
  struct Row {
    const char* text;
    std::string message;
  };
  // Level words match exactly, with no change of case and no trimming, so `Error` and ` warning`
  // are both refused. A whole float keeps its point in the message (`2.0`), which tells it from an
  // integer, and a string is quoted with its escapes.
  const Row rows[] = {
      {"[display]\nerror_level = \"Error\"",
       std::string("unknown variant `Error`, ") + kLevels +
           " for key `display.error_level` at line 2 column 15"},
      {"display.error_level = \" warning\"",
       std::string("unknown variant ` warning`, ") + kLevels +
           " for key `display.error_level` at line 1 column 23"},
      {"[diagnostics]\nmacro_redefined = \"loud\"",
       std::string("unknown variant `loud`, ") + kLevels +
           " for key `diagnostics.macro_redefined` at line 2 column 19"},
      {"[diagnostics]\nmacro_redefined = 3",
       "invalid type: integer `3`, expected enum WarningLevel for key "
       "`diagnostics.macro_redefined` at line 2 column 19"},
      {"display = { error_level = false }",
       "invalid type: boolean `false`, expected enum WarningLevel for key `display.error_level` "
       "at line 1 column 27"},
      {"[tellurio]\n", "missing field `quorry` for key `tellurio` at line 1 column 1"},
      {"x = 1\n\n  [scrivlet]\n  other = 2\n",
       "missing field `use_typepath_names` for key `scrivlet` at line 3 column 3"},
      {"tellurio = {}", "missing field `quorry` for key `tellurio` at line 1 column 12"},
      {"environment = 5",
       "invalid type: integer `5`, expected path string for key `environment` at line 1 column 15"},
      {"environment = -2.5",
       "invalid type: floating point `-2.5`, expected path string for key `environment` at line "
       "1 column 15"},
      {"environment = 2.0",
       "invalid type: floating point `2.0`, expected path string for key `environment` at line "
       "1 column 15"},
      {"environment = [\"a\"]",
       "invalid type: sequence, expected path string for key `environment` at line 1 column 15"},
      {"code_standards = true",
       "invalid type: boolean `true`, expected struct CodeStandards for key `code_standards` at "
       "line 1 column 18"},
      {"display = \"a\\\"b\\n\"",
       "invalid type: string \"a\\\"b\\n\", expected struct WarningDisplay for key `display` at "
       "line 1 column 11"},
      {"tellurio = 7",
       "invalid type: integer `7`, expected struct Tellurio for key `tellurio` at line 1 column 12"},
      {"scrivlet = 1.5",
       "invalid type: floating point `1.5`, expected struct Scrivlet for key `scrivlet` at line 1 "
       "column 12"},
      {"[tellurio]\nquorry = \"yes\"",
       "invalid type: string \"yes\", expected a boolean for key `tellurio.quorry` at line 2 "
       "column 10"},
      {"[scrivlet]\nuse_typepath_names = { a = 1 }",
       "invalid type: map, expected a boolean for key `scrivlet.use_typepath_names` at line 2 "
       "column 22"},
      {"code_standards.disallow_relative_proc_definitions = 1",
       "invalid type: integer `1`, expected a boolean for key "
       "`code_standards.disallow_relative_proc_definitions` at line 1 column 53"},
      {"diagnostics = [1]",
       "invalid type: sequence, expected a map for key `diagnostics` at line 1 column 15"},
      {"diagnostics = \"off\"",
       "invalid type: string \"off\", expected a map for key `diagnostics` at line 1 column 15"},
  };
  for (const Row& row : rows) EXPECT_EQ(failure_of(row.text), row.message) << row.text;
}

// A record may also be written as an array that gives its fields in order. Too few elements are
// reported against the struct, too many against the sequence, so the two wordings differ.
TEST(ConfigFile, RecordsAsSequences) {
  struct Row {
    const char* text;
    const char* message;
  };
  // Length errors point at the opening bracket, column 18 for `code_standards = [`. A bad element
  // is placed at itself, column 19, but the key path still names only the record, without an
  // index.
  const Row rows[] = {
      {"code_standards = [true]",
       "invalid length 1, expected struct CodeStandards with 2 elements for key `code_standards` "
       "at line 1 column 18"},
      {"tellurio = []",
       "invalid length 0, expected struct Tellurio with 1 element for key `tellurio` at line 1 "
       "column 12"},
      {"scrivlet = []",
       "invalid length 0, expected struct Scrivlet with 1 element for key `scrivlet` at line 1 "
       "column 12"},
      {"scrivlet = [true, false]",
       "invalid length 2, expected 1 element in sequence for key `scrivlet` at line 1 column 12"},
      {"code_standards = [true, false, true]",
       "invalid length 3, expected 2 elements in sequence for key `code_standards` at line 1 "
       "column 18"},
      {"display = [\"hint\", \"hint\"]",
       "invalid length 2, expected 1 element in sequence for key `display` at line 1 column 11"},
      // A bad value is found before a bad length.
      {"code_standards = [\"no\"]",
       "invalid type: string \"no\", expected a boolean for key `code_standards` at line 1 column "
       "19"},
  };
  for (const Row& row : rows) EXPECT_EQ(failure_of(row.text), row.message) << row.text;

  // The two flags get different values, so swapping the order of the fields would show.
  Config c = loaded("display = [\"warnings\"]\ncode_standards = [false, true]\ntellurio = [true]");
  EXPECT_EQ(c.display.error_level, WarningLevel::Warning);
  EXPECT_FALSE(c.code_standards.disallow_relative_proc_definitions);
  EXPECT_TRUE(c.code_standards.disallow_relative_type_definitions);
  EXPECT_TRUE(c.tellurio.quorry);
  // An empty array is enough for `display`, whose level falls back to Unset, while the empty
  // arrays for `tellurio` and `scrivlet` above are errors.
  EXPECT_EQ(loaded("display = []").display.error_level, WarningLevel::Unset);
}

TEST(ConfigFile, FirstProblemInDocumentOrderIsReported) {
  // Both tables are wrong; whichever stands first in the file is reported,
  // whatever the alphabetical order of their names.
  EXPECT_EQ(failure_of("[tellurio]\n[display]\nerror_level = \"x\""),
            "missing field `quorry` for key `tellurio` at line 1 column 1");
  // The same two tables the other way round: now the bad level is met first and the missing field
  // goes unreported.
  EXPECT_EQ(failure_of("[display]\nerror_level = \"x\"\n[tellurio]\n"),
            std::string("unknown variant `x`, ") + kLevels +
                " for key `display.error_level` at line 2 column 15");
  EXPECT_EQ(failure_of("[diagnostics]\nb = \"bad\"\na = \"worse\""),
            std::string("unknown variant `bad`, ") + kLevels +
                " for key `diagnostics.b` at line 2 column 5");
}

// The syntax error comes from the reader, so its wording is not pinned, only that there is some.
// No key path is set, unlike the errors found while mapping values to fields.
TEST(ConfigFile, MalformedTomlCarriesReaderPosition) {
  auto result = from_bytes("[display]\nerror_level = \n");
  ASSERT_TRUE(std::holds_alternative<ReaderError>(result));
  const ReaderError& err = std::get<ReaderError>(result);
  EXPECT_FALSE(err.message.empty());
  EXPECT_TRUE(err.key_path.empty());
  ASSERT_TRUE(err.line && err.column);
  EXPECT_EQ(*err.line, 1u);
  // Built from the column the reader gave, so this checks that display() adds one to it and leaves
  // the column itself open. The line is fixed: 1 in the struct, 2 in the text.
  std::string suffix = " at line 2 column " + std::to_string(*err.column + 1);
  EXPECT_TRUE(err.display().ends_with(suffix)) << err.display();

  // A repeated key is refused by the reader itself, at the repetition.
  auto repeated = from_bytes("[display]\nerror_level = \"info\"\n\n[display]\n");
  ASSERT_TRUE(std::holds_alternative<ReaderError>(repeated));
  // Counted from 0, so 3 is the fourth line, where the second `[display]` stands.
  EXPECT_EQ(std::get<ReaderError>(repeated).line, 3u);
}

TEST(ConfigFile, DeepKeyNestingIsRefusedBeforeParsing) {
  // Joins `n` copies of `part` with `sep`: chain("a", 3, ".") is "a.a.a".
  auto chain = [](const char* part, int n, const char* sep) {
    std::string out = part;
    for (int i = 1; i < n; ++i) out += std::string(sep) + part;
    return out;
  };
  // Nesting can come from dotted keys, table headers, arrays and inline tables, and each is tried.
  // The third text has 200 parts in its header and 100 in the key below it, 300 together, while
  // 201 parts (`[t0]` with a 200-part key) load further down.
  for (const std::string& text : {
           chain("a", 100000, ".") + " = 1",
           "[" + chain("a", 100000, ".") + "]",
           "[[" + chain("a", 200, ".") + "]]\n" + chain("b", 100, ".") + " = 1",
           "x = " + std::string(50000, '[') + std::string(50000, ']'),
           "x = " + chain("{a =", 50000, " ") + " 1" + std::string(50000, '}'),
       }) {
    auto result = from_bytes(text);
    ASSERT_TRUE(std::holds_alternative<ReaderError>(result)) << text.substr(0, 40);
    // A refusal made before parsing still has to say where the nesting is.
    EXPECT_TRUE(std::get<ReaderError>(result).line.has_value());
  }
  // Dots inside strings and comments, and many shallow tables, are fine.
  std::string fine = "a = \"" + std::string(1000, '.') + "\"\nb = '''\n" + chain("k", 500, ".") +
                     " = 1\n'''\n# " + chain("c", 500, ".") + "\n";
  // Each header starts its depth afresh. If depth were carried from table to table, the second one
  // would already stand at 402 parts and the text would be refused.
  for (int i = 0; i < 300; ++i) {
    fine += "[t" + std::to_string(i) + "]\n" + chain("k", 200, ".") + " = 1\n";
  }
  EXPECT_EQ(failure_of(fine), "(loaded)");
}

// Text that is not UTF-8 gives a message with no position suffix, unlike the errors of the reader.
// The rows cover a stray byte, an overlong form, a surrogate, a cut sequence and a value past the
// last code point.
TEST(ConfigFile, DecodingStep) {
  EXPECT_EQ(failure_of("a = \"\xff\""), "stream did not contain valid UTF-8");
  EXPECT_EQ(failure_of("# \xc0\x80 overlong"), "stream did not contain valid UTF-8");
  EXPECT_EQ(failure_of("# \xed\xa0\x80 surrogate"), "stream did not contain valid UTF-8");
  // The space after the escape matters: a hex escape takes in every hex digit that follows, so the
  // `c` of `cut` would become part of it.
  EXPECT_EQ(failure_of("# \xe2\x82 cut short"), "stream did not contain valid UTF-8");
  EXPECT_EQ(failure_of("# \xf4\x90\x80\x80 above U+10FFFF"), "stream did not contain valid UTF-8");
  EXPECT_EQ(failure_of("# \xf0\x9f\x98\x80 \xc3\xa9 fine"), "(loaded)");
  // A byte order mark alone counts as an empty file. In the next check it must be skipped before
  // parsing, or the header after it would not be read as `[display]`.
  EXPECT_EQ(loaded("\xef\xbb\xbf").display.error_level, WarningLevel::Unset);
  EXPECT_EQ(loaded("\xef\xbb\xbf[display]\nerror_level = \"info\"").display.error_level,
            WarningLevel::Info);
}

// Unknown keys are ignored at the top level, in unknown tables and inside known records. A record
// left out altogether takes its defaults, so `quorry` is false here, whereas an empty `[tellurio]`
// table is an error.
TEST(ConfigFile, DefaultsAndIgnoredKeys) {
  for (const char* text : {"", "# only a comment\n\n", "unknown = [1, {a = 2}]\n[other.table]\nx = 1",
                           "[display]\ncolour = 3", "[code_standards]\nsomething = \"else\""}) {
    Config c = loaded(text);
    EXPECT_FALSE(c.environment) << text;
    EXPECT_EQ(c.display.error_level, WarningLevel::Unset) << text;
    EXPECT_TRUE(c.diagnostics.empty()) << text;
    EXPECT_FALSE(c.code_standards.disallow_relative_proc_definitions) << text;
    EXPECT_FALSE(c.code_standards.disallow_relative_type_definitions) << text;
    EXPECT_FALSE(c.tellurio.quorry) << text;
    EXPECT_FALSE(c.scrivlet.use_typepath_names) << text;
  }
}

// Inline table, dotted key and header forms are mixed on purpose. The root keys have to come
// before the first header, since TOML would otherwise place them in that header's table.
TEST(ConfigFile, EveryFieldLoads) {
  Config c = loaded(
      "environment = \"game/kelpford.dme\"\n"
      "tellurio = { quorry = true }\n"
      "scrivlet.use_typepath_names = true\n"
      "[display]\nerror_level = \"warnings\"\n"
      "[code_standards]\ndisallow_relative_proc_definitions = true\n"
      "[diagnostics]\n"
      "macro_redefined = \"off\"\n"
      "var_in_proc_paramater = \"errors\"\n"
      "no_such_kind = \"hints\"\n"
      "tmp_no_effect = \"unset\"\n"
      "\"duplicate_include\" = \"false\"\n"
      "as_local_var = \"infos\"\n");
  EXPECT_EQ(c.environment, "game/kelpford.dme");
  EXPECT_TRUE(c.tellurio.quorry);
  EXPECT_TRUE(c.scrivlet.use_typepath_names);
  EXPECT_EQ(c.display.error_level, WarningLevel::Warning);
  EXPECT_TRUE(c.code_standards.disallow_relative_proc_definitions);
  EXPECT_FALSE(c.code_standards.disallow_relative_type_definitions);
  // Names under `[diagnostics]` are not checked against a list, so `no_such_kind` is kept, and
  // `unset` is stored as an entry rather than dropped. The comparator is spelled out because it is
  // part of the map's type, and == needs two maps of one type.
  const std::map<std::string, WarningLevel, std::less<>> want = {
      {"macro_redefined", WarningLevel::Disabled}, {"var_in_proc_paramater", WarningLevel::Error},
      {"no_such_kind", WarningLevel::Hint},        {"tmp_no_effect", WarningLevel::Unset},
      {"duplicate_include", WarningLevel::Disabled}, {"as_local_var", WarningLevel::Info},
  };
  EXPECT_EQ(c.diagnostics, want);
}

// The quoted word "false" means Disabled, but a bare boolean `false` is refused, as the message
// table at the top shows.
TEST(ConfigFile, LevelWords) {
  struct Row {
    const char* word;
    WarningLevel level;
  };
  for (const Row& row : {Row{"error", WarningLevel::Error}, Row{"errors", WarningLevel::Error},
                         Row{"warning", WarningLevel::Warning},
                         Row{"warnings", WarningLevel::Warning}, Row{"info", WarningLevel::Info},
                         Row{"infos", WarningLevel::Info}, Row{"hint", WarningLevel::Hint},
                         Row{"hints", WarningLevel::Hint}, Row{"disabled", WarningLevel::Disabled},
                         Row{"false", WarningLevel::Disabled}, Row{"off", WarningLevel::Disabled},
                         Row{"unset", WarningLevel::Unset}}) {
    EXPECT_EQ(loaded(std::string("display.error_level = \"") + row.word + "\"").display.error_level,
              row.level)
        << row.word;
  }
}

TEST(ConfigFile, ReaderErrorSuffixes) {
  EXPECT_EQ((ReaderError{"m", "", std::nullopt, std::nullopt}).display(), "m");
  EXPECT_EQ((ReaderError{"m", "a.b", std::nullopt, std::nullopt}).display(), "m for key `a.b`");
  EXPECT_EQ((ReaderError{"m", "", 2, 0}).display(), "m at line 3 column 1");
}

// The last component of the path is replaced and the rest kept as written. A path with no file
// name, empty or just "/", gives no result.
TEST(ConfigFile, PathBesideEnvironment) {
  EXPECT_EQ(config_path_for("kelpford.dme"), "Vondrel.toml");
  EXPECT_EQ(config_path_for("game/kelpford.dme"), "game/Vondrel.toml");
  EXPECT_EQ(config_path_for("/srv/game/kelpford.dme"), "/srv/game/Vondrel.toml");
  EXPECT_EQ(config_path_for("/kelpford.dme"), "/Vondrel.toml");
  EXPECT_EQ(config_path_for(""), std::nullopt);
  EXPECT_EQ(config_path_for("/"), std::nullopt);
}

// A scratch directory holding an environment file; removed afterwards.
class LoadConfigFile : public testing::Test {
 protected:
  // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable array
  // and not a pointer to a literal. The paths are built only after that call has filled it in.
  void SetUp() override {
    char pattern[] = "/tmp/tessarine-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    env_ = (dir_ / "kelpford.dme").string();
    config_ = (dir_ / "Vondrel.toml").string();
    ctx_.print_severity = error::Severity::Error;
    unsetenv("TERM");
  }
  // Gives the owner access back first, as one test takes all permissions away from the file. The
  // overloads with an error code do not throw when the configuration file was never made.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(config_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  // Binary mode keeps the bytes as given. The stream is a temporary, so it is flushed and closed
  // by the end of the statement, before load() reads the file.
  void write_config(std::string_view bytes) {
    std::ofstream(config_, std::ios::binary) << bytes;
  }
  // Loads and returns what was printed on standard error.
  std::string load() {
    testing::internal::CaptureStderr();
    load_config_file(ctx_, env_);
    return testing::internal::GetCapturedStderr();
  }
  // The expected output, down to the final blank line. For a mapping error `note` carries its own
  // "at line ... column ..." suffix, so the position appears twice.
  std::string diagnostic_at(int line, int column, std::string_view note) {
    return config_ + ", line " + std::to_string(line) + ", column " + std::to_string(column) +
           ":\nerror: Error reading configuration file\n- " + std::string(note) + "\n\n";
  }

  std::filesystem::path dir_;
  // No test creates this file: only its path is handed to load_config_file, to find the
  // configuration beside it.
  std::string env_;
  std::string config_;
  error::Context ctx_;
};

TEST_F(LoadConfigFile, MissingFileIsSilent) {
  EXPECT_EQ(load(), "");
  EXPECT_TRUE(ctx_.errors.empty());
  EXPECT_EQ(ctx_.file_list.size(), 0u);
}

TEST_F(LoadConfigFile, ValidFileReplacesConfiguration) {
  write_config("[display]\nerror_level = \"disabled\"\n[diagnostics]\nmacro_redefined = \"error\"");
  EXPECT_EQ(load(), "");
  EXPECT_TRUE(ctx_.errors.empty());
  // The path enters the file list only when there is something to report: a clean load leaves the
  // list empty.
  EXPECT_EQ(ctx_.file_list.size(), 0u);
  EXPECT_EQ(ctx_.config.display.error_level, WarningLevel::Disabled);
  EXPECT_EQ(ctx_.config.diagnostics.at("macro_redefined"), WarningLevel::Error);
}

TEST_F(LoadConfigFile, MappingErrorIsOneDiagnosticAtReaderPosition) {
  write_config("[diagnostics]\nmacro_redefined = \"off\"\n[display]\nerror_level = \"Error\"\n");
  std::string note = std::string("unknown variant `Error`, ") + kLevels +
                     " for key `display.error_level` at line 4 column 15";
  EXPECT_EQ(load(), diagnostic_at(4, 15, note));
  ASSERT_EQ(ctx_.errors.size(), 1u);
  // File 1 is the index that get_path takes below. Line and column count from 1 here, as in the
  // printed note.
  EXPECT_EQ(ctx_.errors[0].location, error::Location(1, 4, 15));
  EXPECT_EQ(ctx_.errors[0].cause, note);
  EXPECT_EQ(ctx_.file_list.get_path(1), config_);
  // The valid part of the file is not applied.
  EXPECT_TRUE(ctx_.config.diagnostics.empty());
}

TEST_F(LoadConfigFile, NotUtf8IsReportedAtFirstPosition) {
  write_config("# caf\xe9\n");
  EXPECT_EQ(load(), diagnostic_at(1, 1, "stream did not contain valid UTF-8"));
}

// On Linux a directory can be opened for reading and only the read fails, with EISDIR, number 21.
// Checking the open alone would miss it.
TEST_F(LoadConfigFile, DirectoryInPlaceOfFileIsReportedWithSystemError) {
  std::filesystem::create_directory(config_);
  EXPECT_EQ(load(), diagnostic_at(1, 1, "Is a directory (os error 21)"));
  EXPECT_EQ(ctx_.errors.size(), 1u);
}

TEST_F(LoadConfigFile, UnreadableFileIsReportedWithSystemError) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  write_config("[display]\n");
  // Taken away only after the content is written. The path can still be found, so this is not the
  // silent missing-file case but EACCES, number 13.
  ASSERT_EQ(chmod(config_.c_str(), 0), 0);
  EXPECT_EQ(load(), diagnostic_at(1, 1, "Permission denied (os error 13)"));
}

TEST_F(LoadConfigFile, ConfigurationDiagnosticIsJudgedByDefaults) {
  // The failure is registered while the defaults are in place, and they stay.
  write_config("[tellurio]\n");
  EXPECT_EQ(load(), diagnostic_at(1, 1, "missing field `quorry` for key `tellurio` at line 1 column 1"));
  EXPECT_TRUE(ctx_.has_errors());
  EXPECT_EQ(ctx_.config.display.error_level, WarningLevel::Unset);
}

}  // namespace
}  // namespace tarnwick::config
