#include "platform/file_reader.h"

#include "platform/env.h"

namespace pellor::fs {

Result<FileReader> FileReader::open(const std::string& path, Links links) {
  // As read_file: a FIFO must not hang the open, and only regular files are read.
  const OpenOptions options{.regular_only = true, .single_link = links == Links::Single, .sequential = true};
  Env& env = Env::Default();
  PELLOR_TRY(file, links == Links::Follow ? env.open(path, options) : env.open_own(path, options));
  return FileReader(std::move(file));
}

Result<size_t> FileReader::read(char* buffer, size_t size) { return file_->read(buffer, size); }

}  // namespace pellor::fs
