/*
 * Turns the TOML configuration file that sits beside an environment file into a `Config`, and
 * applies the severities configured there to diagnostics. Loading runs one way: the path is
 * derived, the bytes are read, checked as UTF-8 and stripped of a byte order mark, key nesting is
 * bounded, toml++ parses the text, and the table is mapped section by section. The mapping
 * functions write straight through pointers into the `Config` being built and return a `Failure`
 * that stops the work at the first problem. A configuration reaches the context only when the
 * whole chain succeeds; otherwise the failure becomes one registered diagnostic and the context's
 * configuration stays as it was.
 */
#include "tarnwick/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "tarnwick/error.h"

namespace tarnwick::config {

// Works on its own copy of the error and hands it back, so callers must use the result. An empty
// optional means the error's type is configured as disabled and the error is to be dropped. An
// error without a type, or with one the `diagnostics` map doesn't hold, comes back unchanged.
std::optional<error::DMError> Config::set_configured_severity(error::DMError error) const {
  if (error.errortype.empty()) return error;
  auto it = diagnostics.find(error.errortype);
  if (it == diagnostics.end()) return error;
  switch (it->second) {
    case WarningLevel::Error: error.severity = error::Severity::Error; break;
    case WarningLevel::Warning: error.severity = error::Severity::Warning; break;
    case WarningLevel::Info: error.severity = error::Severity::Info; break;
    case WarningLevel::Hint: error.severity = error::Severity::Hint; break;
    case WarningLevel::Disabled: return std::nullopt;
    // Unset keeps the severity the error came with, the same result as having no entry.
    case WarningLevel::Unset: break;
  }
  return error;
}

std::string ReaderError::display() const {
  std::string out = message;
  if (!key_path.empty()) out += fmt::format(" for key `{}`", key_path);
  if (line && column) out += fmt::format(" at line {} column {}", *line + 1, *column + 1);
  return out;
}

namespace {

constexpr std::string_view kFileName = "Vondrel.toml";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct LevelWord {
  std::string_view word;
  WarningLevel level;
};

// The words a level may be written as; the first word of each level is its
// canonical one, listed in an unknown word's message.
constexpr LevelWord kLevelWords[] = {
    {"error", WarningLevel::Error},       {"errors", WarningLevel::Error},
    {"warning", WarningLevel::Warning},   {"warnings", WarningLevel::Warning},
    {"info", WarningLevel::Info},         {"infos", WarningLevel::Info},
    {"hint", WarningLevel::Hint},         {"hints", WarningLevel::Hint},
    {"disabled", WarningLevel::Disabled}, {"false", WarningLevel::Disabled},
    {"off", WarningLevel::Disabled},      {"unset", WarningLevel::Unset},
};

// Compares each row with the level before it, so rows of one level must stay adjacent in
// `kLevelWords`; a level split in two places would be listed twice. As it stands the list reads
// `error`, `warning`, `info`, `hint`, `disabled`, `unset`.
std::string unknown_level_message(std::string_view word) {
  std::string out = fmt::format("unknown variant `{}`, expected one of ", word);
  std::optional<WarningLevel> previous;
  for (const LevelWord& row : kLevelWords) {
    // An empty optional equals no level, so the first row gets through and is listed without a
    // leading comma.
    if (previous == row.level) continue;
    if (previous) out += ", ";
    out += fmt::format("`{}`", row.word);
    previous = row.level;
  }
  return out;
}

// The outcome of mapping one value: none when it fitted, else the problem
// with the key path and the position of the value concerned.
using Failure = std::optional<ReaderError>;

// toml++ counts lines and columns from one and uses zero for an unknown position. Known positions
// are moved to the zero base of `ReaderError`; unknown ones stay empty instead of wrapping below
// zero.
Failure fail_at(const toml::node& at, std::string message, std::string_view path) {
  ReaderError err{std::move(message), std::string(path), std::nullopt, std::nullopt};
  const toml::source_position& pos = at.source().begin;
  if (pos.line > 0 && pos.column > 0) {
    err.line = pos.line - 1;
    err.column = pos.column - 1;
  }
  return err;
}

// A whole number formats without a point, so 3.0 gives "3" and gets ".0" back, to tell it from an
// integer in a message. Text such as "1e+20" already shows its kind. NaN and the infinities go
// first because they would otherwise gain the suffix too.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", d);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// How an "invalid type" message describes the value it found.
std::string describe(const toml::node& value) {
  // The `as_...` calls below are dereferenced without a null check because the case already fixes
  // the node's type.
  switch (value.type()) {
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", value.as_boolean()->get() ? "true" : "false");
    case toml::node_type::integer: return fmt::format("integer `{}`", value.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(value.as_floating_point()->get()));
    case toml::node_type::string:
      return "string " + error::debug_quote(value.as_string()->get());
    case toml::node_type::array: return "sequence";
    // Tables, and dates and times, which are structured values too.
    default: return "map";
  }
}

// An integer 3 where a flag belongs gives "invalid type: integer `3`, expected a boolean", placed
// at the value itself.
Failure invalid_type(const toml::node& value, std::string_view expected, std::string_view path) {
  return fail_at(value, fmt::format("invalid type: {}, expected {}", describe(value), expected),
                 path);
}

// Extends the path shown in messages: "display" and "error_level" give "display.error_level", and
// an empty path gives the key alone.
std::string join_key(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

// The entries of a table in the order they stand in the document; toml++
// keeps them sorted by key, and the first problem met in reading order is
// the one reported.
std::vector<std::pair<std::string_view, const toml::node*>> in_document_order(
    const toml::table& table) {
  // Pointers are sorted here and views returned, so nothing is copied out of the table, which must
  // outlive the result.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table.size());
  for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    // The pairs compare by line first and by column within a line, which also orders the keys of
    // an inline table. Keys with equal positions keep toml++'s key order, as the sort is stable.
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  out.reserve(entries.size());
  for (const auto& [key, value] : entries) out.emplace_back(key->str(), value);
  return out;
}

// `out` is written only when the value fits, so a failure leaves the caller's default in place.
Failure read_bool(const toml::node& value, bool& out, std::string_view path) {
  const auto* b = value.as_boolean();
  if (!b) return invalid_type(value, "a boolean", path);
  out = b->get();
  return std::nullopt;
}

// The word must match a row exactly, letter case included, and must be a TOML string: the string
// "false" means disabled, while the boolean false is an invalid type. `out` is untouched on
// failure.
Failure read_level(const toml::node& value, WarningLevel& out, std::string_view path) {
  const auto* s = value.as_string();
  if (!s) return invalid_type(value, "enum WarningLevel", path);
  for (const LevelWord& row : kLevelWords) {
    if (row.word == s->get()) {
      out = row.level;
      return std::nullopt;
    }
  }
  return fail_at(value, unknown_level_message(s->get()), path);
}

// One field of a record table, pointing into the record being filled.
struct Field {
  std::string_view key;
  // The alternative held selects the reader in `read_field`, so a field of another type needs a
  // new alternative here and a branch there.
  std::variant<bool*, WarningLevel*> slot;
  bool required;  // as a table; in the sequence form see `Record`
};

// Describes how one section maps onto a struct. It doesn't own the fields: the array behind
// `fields` must live as long as the record is used.
struct Record {
  std::string_view type_name;  // "struct X" in messages
  std::span<const Field> fields;
  bool sequence_defaults = false;  // a short sequence leaves the last fields at default
};

Failure read_field(const Field& field, const toml::node& value, std::string_view path) {
  // `b` points at the stored pointer, hence two dereferences to reach the flag itself.
  if (auto* b = std::get_if<bool*>(&field.slot)) return read_bool(value, **b, path);
  return read_level(value, *std::get<WarningLevel*>(field.slot), path);
}

// Accepts a section in two forms, a table matched by key or an array matched by position in
// `fields`. Values are stored as they are read, so a failure midway leaves the target partly
// filled; `from_toml` then discards the whole `Config`.
Failure read_record(const Record& record, const toml::node& value, std::string_view path) {
  std::string expected = fmt::format("struct {}", record.type_name);
  if (const auto* table = value.as_table()) {
    std::vector<bool> seen(record.fields.size(), false);
    for (const auto& entry : in_document_order(*table)) {
      // Named, not bound: lambdas may not capture structured bindings everywhere.
      std::string_view key = entry.first;
      const toml::node* item = entry.second;
      auto field = std::find_if(record.fields.begin(), record.fields.end(),
                                [&](const Field& f) { return f.key == key; });
      // Unknown keys are skipped without a message.
      if (field == record.fields.end()) continue;
      auto index = static_cast<std::size_t>(field - record.fields.begin());
      // The reader refuses repeated keys itself; this keeps the mapping
      // sound on its own.
      if (seen[index]) return fail_at(*item, fmt::format("duplicate field `{}`", key), path);
      seen[index] = true;
      if (Failure f = read_field(*field, *item, join_key(path, key))) return f;
    }
    // Runs after the whole table is read, so a bad value is reported ahead of a missing field. A
    // missing field has no position of its own, and the message points at the table.
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      if (record.fields[i].required && !seen[i]) {
        return fail_at(value, fmt::format("missing field `{}`", record.fields[i].key), path);
      }
    }
    return std::nullopt;
  }
  if (const auto* array = value.as_array()) {
    std::size_t given = array->size();
    std::size_t wanted = record.fields.size();
    // Elements are read before the length is judged, so a bad element is reported ahead of a wrong
    // count. The bound is the smaller of the two counts, which keeps both indexes in range.
    // Messages carry the section's path, as elements have no key.
    for (std::size_t i = 0; i < std::min(given, wanted); ++i) {
      if (Failure f = read_field(record.fields[i], *array->get(i), path)) return f;
    }
    auto plural = [](std::size_t n) { return n == 1 ? "element" : "elements"; };
    // With two fields wanted, `code_standards = [true]` gives "invalid length 1, expected struct
    // CodeStandards with 2 elements". An empty `display` array passes, because that record lets
    // missing trailing fields keep their defaults.
    if (given < wanted && !record.sequence_defaults) {
      return fail_at(value,
                     fmt::format("invalid length {}, expected {} with {} {}", given, expected,
                                 wanted, plural(wanted)),
                     path);
    }
    if (given > wanted) {
      return fail_at(value,
                     fmt::format("invalid length {}, expected {} {} in sequence", given, wanted,
                                 plural(wanted)),
                     path);
    }
    return std::nullopt;
  }
  return invalid_type(value, expected, path);
}

// The keys here are free-form error types, so unlike a record this section has no unknown keys; a
// misspelt type is stored like the rest. These entries are what `set_configured_severity` looks
// up.
Failure read_diagnostics(const toml::node& value, Config& config, std::string_view path) {
  const auto* table = value.as_table();
  if (!table) return invalid_type(value, "a map", path);
  for (const auto& [key, item] : in_document_order(*table)) {
    WarningLevel level = WarningLevel::Unset;
    if (Failure f = read_level(*item, level, join_key(path, key))) return f;
    config.diagnostics.insert_or_assign(std::string(key), level);
  }
  return std::nullopt;
}

Failure read_config(const toml::table& root, Config& config) {
  // These field arrays must outlive `sections`, whose records hold spans over them. Their slots
  // point into `config`, so it must stay where it is until this function returns.
  const Field display_fields[] = {{"error_level", &config.display.error_level, false}};
  const Field code_standard_fields[] = {
      {"disallow_relative_proc_definitions",
       &config.code_standards.disallow_relative_proc_definitions, false},
      {"disallow_relative_type_definitions",
       &config.code_standards.disallow_relative_type_definitions, false},
  };
  // Required applies once the section is present: a `tellurio` table without `quorry` fails, while
  // a document with no such section is accepted and keeps the defaults.
  const Field tellurio_fields[] = {{"quorry", &config.tellurio.quorry, true}};
  const Field scrivlet_fields[] = {
      {"use_typepath_names", &config.scrivlet.use_typepath_names, true}};

  // Two sections don't fit the fixed list of fields: the environment is a plain string, and
  // diagnostics is a map with open keys.
  enum class Kind { Environment, Diagnostics, Record };
  struct Section {
    std::string_view key;
    Kind kind;
    Record record;  // for `Kind::Record`
  };
  const Section sections[] = {
      {"environment", Kind::Environment, {}},
      {"display", Kind::Record, {"WarningDisplay", display_fields, true}},
      {"diagnostics", Kind::Diagnostics, {}},
      {"code_standards", Kind::Record, {"CodeStandards", code_standard_fields, false}},
      {"tellurio", Kind::Record, {"Tellurio", tellurio_fields, false}},
      {"scrivlet", Kind::Record, {"Scrivlet", scrivlet_fields, false}},
  };

  std::array<bool, std::size(sections)> seen{};
  for (const auto& entry : in_document_order(root)) {
    std::string_view key = entry.first;
    const toml::node* value = entry.second;
    const Section* section = std::find_if(std::begin(sections), std::end(sections),
                                          [&](const Section& s) { return s.key == key; });
    // Unknown sections are ignored as a whole, their contents unread.
    if (section == std::end(sections)) continue;
    auto index = static_cast<std::size_t>(section - std::begin(sections));
    if (seen[index]) return fail_at(*value, fmt::format("duplicate field `{}`", key), "");
    seen[index] = true;

    Failure failure;
    switch (section->kind) {
      case Kind::Record: failure = read_record(section->record, *value, key); break;
      case Kind::Diagnostics: failure = read_diagnostics(*value, config, key); break;
      case Kind::Environment:
        if (const auto* s = value->as_string()) {
          config.environment = s->get();
        } else {
          failure = invalid_type(*value, "path string", key);
        }
        break;
    }
    if (failure) return failure;
  }
  return std::nullopt;
}

// The reader builds nested tables recursively and has no bound of its own on
// the depth that dotted keys and table headers reach; a configuration needs
// two levels, so anything past this is refused before the reader sees it.
constexpr std::size_t kMaxKeyDepth = 256;

// A quick pass over the TOML text that finds every key (table headers, keys
// at the start of a line, keys inside inline tables) and measures how deep
// the tables it names are nested. Malformed text is left to the reader; this
// pass only has to terminate and never under-count.
class NestingGuard {
 public:
  // The guard keeps a view, so the text must outlive it. The scan position and depths are members
  // that aren't reset, so one guard serves one call of `find_too_deep`.
  explicit NestingGuard(std::string_view text) : text_(text) {}

  /// The offset of the first key nested too deep, if any.
  std::optional<std::size_t> find_too_deep() {
    while (i_ < text_.size()) {
      char c = text_[i_];
      if (c == '\n') {
        ++i_;
        // A new line starts a key only outside brackets; inside an array spread over lines, the
        // next line goes on with its values.
        if (stack_.empty()) expect_key_ = true;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
        continue;
      }
      if (c == '#') {
        while (i_ < text_.size() && text_[i_] != '\n') ++i_;
        continue;
      }
      if (expect_key_) {
        // A bracket where a key is expected opens a table header, but only at top level. `[a.b]`
        // counts 2, and `[[a.b]]` counts 3: one for the array of tables and two for the parts.
        if (stack_.empty() && c == '[') {
          header_depth_ = 0;
          while (i_ < text_.size() && text_[i_] == '[') ++i_, ++header_depth_;
          header_depth_ = header_depth_ > 1 ? 1 : 0;  // one array level for [[...]]
          std::size_t start = i_;
          header_depth_ += key_parts();
          if (header_depth_ > kMaxKeyDepth) return start;
          // The header's closing bracket is then met by the main loop with an empty stack, which
          // is why closing brackets test the stack before popping.
          expect_key_ = false;  // the rest of the line is not a key
          continue;
        }
        std::size_t start = i_;
        // Keys count from the table that holds them. Under `[a.b]`, the key in `c.d = {e = 1}`
        // starts from 2 and reaches 4, the brace makes it 5, and `e` reaches 6.
        std::size_t base = stack_.empty() ? header_depth_ : stack_.back();
        std::size_t parts = key_parts();
        if (base + parts > kMaxKeyDepth) return start;
        value_depth_ = base + parts;
        expect_key_ = false;
        if (i_ == start) ++i_;  // not a key at all: let the reader complain
        continue;
      }
      switch (c) {
        case '"':
        case '\'':
          skip_string();
          continue;
        case '[':
        case '{':
          // An array or inline table adds a level even if its contents are never keys, so deeply
          // nested plain arrays are refused as well.
          if (value_depth_ + 1 > kMaxKeyDepth) return i_;
          value_depth_ += 1;
          stack_.push_back(value_depth_);
          kinds_.push_back(c);
          ++i_;
          if (c == '{') expect_key_ = true;
          continue;
        case ']':
        case '}':
          if (!stack_.empty()) {
            stack_.pop_back();
            kinds_.pop_back();
          }
          // Falls back to the depth of the enclosing bracket, or of the header at top level, so
          // siblings count from the same base instead of piling up.
          value_depth_ = stack_.empty() ? header_depth_ : stack_.back();
          ++i_;
          continue;
        case ',':
          // After a comma an inline table goes on with a key and an array with a value. Taking an
          // array's strings for keys would count depth that isn't there.
          if (!kinds_.empty() && kinds_.back() == '{') expect_key_ = true;
          ++i_;
          continue;
        default:
          ++i_;
      }
    }
    return std::nullopt;
  }

 private:
  static bool bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  }

  void skip_blanks() {
    while (i_ < text_.size() && (text_[i_] == ' ' || text_[i_] == '\t')) ++i_;
  }

  // Reads a dotted key; returns its number of parts.
  std::size_t key_parts() {
    // Blanks around the dots are allowed and a quoted part counts once whatever it holds, so `a .
    // "b.c"` has two parts. Zero means no key starts here.
    std::size_t parts = 0;
    for (;;) {
      skip_blanks();
      if (i_ >= text_.size()) break;
      char c = text_[i_];
      if (c == '"' || c == '\'') {
        skip_string();
      } else if (bare_key_char(c)) {
        while (i_ < text_.size() && bare_key_char(text_[i_])) ++i_;
      } else {
        break;
      }
      ++parts;
      skip_blanks();
      if (i_ >= text_.size() || text_[i_] != '.') break;
      ++i_;
    }
    return parts;
  }

  // Skips a basic or literal string, one-line or multi-line.
  void skip_string() {
    char quote = text_[i_];
    // An empty string `""` isn't taken for a multi-line opener, since three quotes in a row are
    // needed; near the end of the text `substr` returns fewer characters and the compare simply
    // fails.
    bool multi = text_.substr(i_, 3) == std::string(3, quote);
    i_ += multi ? 3 : 1;
    while (i_ < text_.size()) {
      char c = text_[i_];
      if (c == '\\' && quote == '"') {
        // Steps over the escaped character so that an escaped quote doesn't end the string. A
        // backslash as the last byte puts `i_` one past the end, so the loops compare with `<` or
        // `>=`, not for equality.
        i_ += 2;
        continue;
      }
      // Leaves `i_` on the newline, so the main loop sees it and can expect a key on the next
      // line.
      if (!multi && c == '\n') return;  // unterminated: the reader reports it
      if (c == quote && (!multi || text_.substr(i_, 3) == std::string(3, quote))) {
        i_ += multi ? 3 : 1;
        return;
      }
      ++i_;
    }
  }

  std::string_view text_;
  std::size_t i_ = 0;
  bool expect_key_ = true;
  std::size_t header_depth_ = 0;  // tables named by the current [header]
  std::size_t value_depth_ = 0;   // depth of the value being read
  std::vector<std::size_t> stack_;  // depth inside each open array or inline table
  std::vector<char> kinds_;         // '[' or '{' for each entry of `stack_`
};

std::optional<ReaderError> check_nesting(std::string_view text) {
  std::optional<std::size_t> at = NestingGuard(text).find_too_deep();
  if (!at) return std::nullopt;
  std::size_t line = 0;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < *at; ++k) {
    if (text[k] == '\n') ++line, line_start = k + 1;
  }
  auto clamp = [](std::size_t v) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(v, std::numeric_limits<std::uint32_t>::max()));
  };
  return ReaderError{fmt::format("keys nested deeper than {} levels", kMaxKeyDepth), "",
                     clamp(line), clamp(*at - line_start)};
}

// Decodes each sequence and then checks the value, since well-formed bytes can still spell a
// forbidden one. The bytes E2 82 AC build up as 0x2, 0x82 and 0x20AC, which passes as at least
// 0x800, the least value that needs three bytes.
bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    std::uint32_t min;
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the input before its continuation bytes are read.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // `min` rejects overlong forms: C0 80 decodes to 0, which fits in one byte. Surrogate halves
    // and values above 0x10FFFF aren't valid in UTF-8 either.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The system's text for an OS error, as the note shows it.
std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::error_code(code, std::generic_category()).message(),
                     code);
}

// Reads the whole file into `bytes`; the error text on failure.
std::optional<std::string> read_whole_file(const std::string& path, std::string& bytes) {
  // The data is appended to `bytes`, so callers pass an empty string; after a read error it may
  // hold the part read so far.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error_text(errno);
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal can interrupt a read before any data arrives; the read is simply tried again.
      if (errno == EINTR) continue;
      // Saved before closing, because `close` may overwrite `errno`.
      int code = errno;
      ::close(fd);
      return os_error_text(code);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return std::nullopt;
}

// The 1-based position a reader error points at, saturated into a `Location`.
error::Location diagnostic_location(error::FileId file, const ReaderError& failure) {
  // A failure without a position, such as an unreadable file, is placed at the file's start. The
  // bounds are tested before adding one, so nothing wraps: column 65534 becomes 65535, and 65535
  // or more also gives 65535.
  if (!failure.line || !failure.column) return {file, 1, 1};
  constexpr std::uint32_t kMaxLine = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint32_t kMaxColumn = std::numeric_limits<std::uint16_t>::max();
  std::uint32_t line = *failure.line < kMaxLine ? *failure.line + 1 : kMaxLine;
  std::uint32_t column = *failure.column < kMaxColumn ? *failure.column + 1 : kMaxColumn;
  return {file, line, static_cast<std::uint16_t>(column)};
}

}  // namespace

std::variant<Config, ReaderError> from_toml(std::string_view text) {
  // Must come before the parse, whose recursion on nested keys this bounds.
  if (std::optional<ReaderError> too_deep = check_nesting(text)) return std::move(*too_deep);
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // Syntax errors carry no key path, since no mapping has begun; the position is converted as in
    // `fail_at`.
    ReaderError err{std::string(e.description()), "", std::nullopt, std::nullopt};
    const toml::source_position& pos = e.source().begin;
    if (pos.line > 0 && pos.column > 0) {
      err.line = pos.line - 1;
      err.column = pos.column - 1;
    }
    return err;
  }
  // Starts from the defaults, so sections the document doesn't name keep them.
  Config config;
  if (Failure f = read_config(root, config)) return std::move(*f);
  return config;
}

std::variant<Config, ReaderError> from_bytes(std::string_view bytes) {
  // Checked before the mark is removed, which works because the mark is itself valid UTF-8. Once
  // it is gone, columns on the first line count from the real text.
  if (!is_utf8(bytes)) return ReaderError{std::string(kNotUtf8), "", std::nullopt, std::nullopt};
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  return from_toml(bytes);
}

// The file is looked for in the environment file's own directory: "proj/world" gives
// "proj/Vondrel.toml", and a bare "world" gives "Vondrel.toml" in the working directory. An empty
// path or a bare root such as "/" gives nothing.
std::optional<std::string> config_path_for(std::string_view environment_path) {
  std::filesystem::path env(environment_path);
  if (env.empty() || !env.has_relative_path()) return std::nullopt;
  std::filesystem::path parent = env.parent_path();
  if (parent.empty()) return std::string(kFileName);
  return (parent / kFileName).string();
}

// Problems with the file are registered in the context instead of being returned, so a broken
// configuration doesn't stop the caller.
void load_config_file(error::Context& context, std::string_view environment_path) {
  std::optional<std::string> path = config_path_for(environment_path);
  if (!path) return;
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) return;  // nothing there: no configuration

  ReaderError failure;
  std::string bytes;
  // Read errors and mapping errors both end up in `failure`, so one report below serves the two; a
  // read error has neither key nor position.
  if (std::optional<std::string> why = read_whole_file(*path, bytes)) {
    failure.message = std::move(*why);
  } else {
    auto mapped = from_bytes(bytes);
    if (auto* config = std::get_if<Config>(&mapped)) {
      context.config = std::move(*config);
      return;
    }
    failure = std::move(std::get<ReaderError>(mapped));
  }

  // If the path can't be registered, the diagnostic is still issued, under the unknown file.
  error::FileId file = context.file_list.register_file(*path).value_or(error::kUnknownFile);
  error::Location location = diagnostic_location(file, failure);
  error::DMError diagnostic(location, "Error reading configuration file");
  // The headline is fixed; the actual reason, with its key and position, travels as the cause.
  diagnostic.with_boxed_cause(failure.display());
  context.register_error(std::move(diagnostic));
}

}  // namespace tarnwick::config
