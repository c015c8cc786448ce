#include "tarnwick/file_source.h"

#include <filesystem>
#include <system_error>

#include "tarnwick/lexer.h"

namespace tarnwick::preprocessor {

namespace {

// The table key of a path: "./a.dm" and "a.dm" name one file, as on disk.
std::string memory_key(std::string_view path) {
  while (path.starts_with("./")) {
    path.remove_prefix(2);
    while (path.starts_with("/")) path.remove_prefix(1);
  }
  return error::normalise_path_key(path);
}

}  // namespace

bool DiskFileSource::exists(const std::string& path) const {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

FileReadResult DiskFileSource::read(error::FileId file, const std::string& path) const {
  lexer::FileBytes bytes = lexer::buffer_file(file, path);
  if (auto* err = std::get_if<error::DMError>(&bytes)) {
    FileReadFailure failure;
    failure.stage = err->description == "i/o error opening file" ? FileReadFailure::Stage::Open
                                                                  : FileReadFailure::Stage::Read;
    failure.cause = err->cause.value_or(std::string());
    failure.error = std::move(*err);
    return failure;
  }
  return std::move(std::get<std::string>(bytes));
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
  if (it != files_.end()) return it->second;
  FileReadFailure failure;
  failure.stage = FileReadFailure::Stage::Open;
  failure.cause = exists(path) ? "Permission denied"
                               : "No such file or directory";
  failure.error = error::DMError(error::Location(file, 1, 1), "i/o error opening file")
                      .with_boxed_cause(failure.cause);
  return failure;
}

}  // namespace tarnwick::preprocessor
