// A file read front to back in pieces of the caller's size, for files too large
// to hold whole. Errors are those of fs::read_file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "error.h"
#include "platform/file.h"

namespace pellor::fs {

class FileReader {
 public:
  // Opens for reading; a folder is an error, as for read_file.
  [[nodiscard]] static Result<FileReader> open(const std::string& path, Links links = Links::Follow);

  // Reads up to `size` bytes into `buffer`; 0 at the end of the file.
  [[nodiscard]] Result<size_t> read(char* buffer, size_t size);

  [[nodiscard]] Result<FileIdentity> identity() { return file_->identity(); }

 private:
  explicit FileReader(std::unique_ptr<File> file) : file_(std::move(file)) {}
  std::unique_ptr<File> file_;
};

}  // namespace pellor::fs
