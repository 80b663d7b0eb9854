#include "platform/file_reader.h"

#include "platform/env.h"

namespace pellor::fs {

Result<FileReader> FileReader::open(const std::string& path) {
  // As read_file: a FIFO must not hang the open, and only regular files are read.
  PELLOR_TRY(file, Env::Default().open(path, {.regular_only = true, .sequential = true}));
  return FileReader(std::move(file));
}

Result<size_t> FileReader::read(char* buffer, size_t size) { return file_->read(buffer, size); }

}  // namespace pellor::fs
