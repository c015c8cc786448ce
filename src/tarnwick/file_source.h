// Where the preprocessor gets its source files from. The tool reads the disk;
// tests and fuzzers hand it a table of in-memory files, so that whole
// multi-file environments run without touching the file system.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "tarnwick/error.h"
#include "tarnwick/lexer.h"

namespace tarnwick::preprocessor {

/// Why a file could not be read, and how far reading got.
struct FileReadFailure {
  enum class Stage : std::uint8_t { Open, Read };
  Stage stage = Stage::Open;
  /// The diagnostic as whole-file reading reports it ("i/o error opening
  /// file" at line 1, column 1, or "i/o error reading file" at the position
  /// reached), located in the file number given to `read`.
  error::DMError error;
  /// The text of the underlying i/o error.
  std::string cause;
};

/// Bytes of a whole file, or why they could not be read.
using FileReadResult = std::variant<lexer::FileText, FileReadFailure>;

/// The file-system operations the preprocessor needs: existence and reading
/// whole files.
class FileSource {
 public:
  virtual ~FileSource() = default;
  /// True when something exists at `path`.
  virtual bool exists(const std::string& path) const = 0;
  /// The bytes of the file at `path`; diagnostics are located in `file`.
  virtual FileReadResult read(error::FileId file, const std::string& path) const = 0;
  /// `exists` and then `read` in one step: none when nothing exists at
  /// `path`, else what `read` gives.
  virtual std::optional<FileReadResult> read_if_exists(error::FileId file,
                                                       const std::string& path) const;
};

/// Reads the real file system.
class DiskFileSource final : public FileSource {
 public:
  bool exists(const std::string& path) const override;
  FileReadResult read(error::FileId file, const std::string& path) const override;
  /// Opens the file at once, so a file that is there costs no separate
  /// look-up by path; only an open that fails for a reason other than a
  /// missing file or directory asks `exists` which failure it was.
  std::optional<FileReadResult> read_if_exists(error::FileId file,
                                               const std::string& path) const override;

 private:
  // Opens `path` for reading, or -1 with `errno` set.
  int open_for_reading(const std::string& path) const;

  // Set once the kernel refused to leave a file's access time alone (it
  // does for files the caller does not own): later opens stop asking.
  mutable std::atomic<bool> atime_refused_{false};
};

/// A table of files held in memory, keyed by path compared component by
/// component ("./a//b.dm" names the same file as "a/b.dm").
class MemoryFileSource final : public FileSource {
 public:
  /// Adds or replaces the file at `path`.
  void add(std::string_view path, std::string bytes);
  /// Makes `path` exist but fail to open, as an unreadable file would.
  void add_unreadable(std::string_view path);
  bool exists(const std::string& path) const override;
  FileReadResult read(error::FileId file, const std::string& path) const override;

 private:
  std::map<std::string, std::string> files_;  // keyed by normalise_path_key
  std::set<std::string> unreadable_;
};

}  // namespace tarnwick::preprocessor
