#include "tarnwick/file_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "tarnwick/lexer.h"

namespace tarnwick::preprocessor {

using error::DMError;

namespace {

// The table key of a path: "./a.dm" and "a.dm" name one file, as on disk.
std::string memory_key(std::string_view path) {
  while (path.starts_with("./")) {
    path.remove_prefix(2);
    while (path.starts_with("/")) path.remove_prefix(1);
  }
  return error::normalise_path_key(path);
}

// The failure of a whole-file read, split into its stage and cause.
FileReadFailure failure_of(DMError err) {
  FileReadFailure failure;
  failure.stage = err.description == "i/o error opening file" ? FileReadFailure::Stage::Open
                                                              : FileReadFailure::Stage::Read;
  failure.cause = err.cause.value_or(std::string());
  failure.error = std::move(err);
  return failure;
}

FileReadResult result_of(lexer::FileBytes bytes) {
  if (auto* err = std::get_if<DMError>(&bytes)) return failure_of(std::move(*err));
  return std::move(std::get<lexer::FileText>(bytes));
}

}  // namespace

std::optional<FileReadResult> FileSource::read_if_exists(error::FileId file,
                                                         const std::string& path) const {
  if (!exists(path)) return std::nullopt;
  return read(file, path);
}

bool DiskFileSource::exists(const std::string& path) const {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

int DiskFileSource::open_for_reading(const std::string& path) const {
  // Reading a file would also write its access time back to the disk; the
  // tool only reads its sources, so it asks the kernel to leave that alone.
  if (!atime_refused_.load(std::memory_order_relaxed)) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd >= 0 || errno != EPERM) return fd;
    // Refused: a file of someone else's (or a file system that never
    // allows it). The plain open below tells the real outcome.
    atime_refused_.store(true, std::memory_order_relaxed);
  }
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

FileReadResult DiskFileSource::read(error::FileId file, const std::string& path) const {
  const int fd = open_for_reading(path);
  if (fd < 0) return failure_of(lexer::open_error(file, errno));
  return result_of(lexer::read_whole(file, fd));
}

std::optional<FileReadResult> DiskFileSource::read_if_exists(error::FileId file,
                                                             const std::string& path) const {
  const int fd = open_for_reading(path);
  if (fd < 0) {
    const int err = errno;
    // A missing file or directory on the way: `exists` would say the same.
    // Any other failure (no permission to read the file, or to search a
    // directory on the way, a loop of links ...) may or may not mean that
    // something is there, which only `exists` can tell.
    if (err == ENOENT || err == ENOTDIR || !exists(path)) return std::nullopt;
    return failure_of(lexer::open_error(file, err));
  }
  return result_of(lexer::read_whole(file, fd));
}

void MemoryFileSource::add(std::string_view path, std::string bytes) {
  std::string key = memory_key(path);
  unreadable_.erase(key);
  files_.insert_or_assign(std::move(key), std::move(bytes));
}

void MemoryFileSource::add_unreadable(std::string_view path) {
  std::string key = memory_key(path);
  files_.erase(key);
  unreadable_.insert(std::move(key));
}

bool MemoryFileSource::exists(const std::string& path) const {
  std::string key = memory_key(path);
  return files_.contains(key) || unreadable_.contains(key);
}

FileReadResult MemoryFileSource::read(error::FileId file, const std::string& path) const {
  auto it = files_.find(memory_key(path));
  if (it != files_.end()) return lexer::FileText(it->second);
  FileReadFailure failure;
  failure.stage = FileReadFailure::Stage::Open;
  failure.cause = exists(path) ? "Permission denied"
                               : "No such file or directory";
  failure.error = error::DMError(error::Location(file, 1, 1), "i/o error opening file")
                      .with_boxed_cause(failure.cause);
  return failure;
}

}  // namespace tarnwick::preprocessor
