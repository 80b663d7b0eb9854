// A file written front to back in pieces and put in place only once whole, for
// files too large to build in memory before a write_file_atomic.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace pellor::fs {

class ReplacingFileWriter {
 public:
  // A private temporary file beside `path` (create_temp_file); `path` itself is
  // not touched until publish().
  [[nodiscard]] static Result<ReplacingFileWriter> open(const std::string& path, unsigned mode);
  ReplacingFileWriter(ReplacingFileWriter&& other) noexcept;
  ReplacingFileWriter& operator=(ReplacingFileWriter&& other) = delete;
  ReplacingFileWriter(const ReplacingFileWriter&) = delete;
  ReplacingFileWriter& operator=(const ReplacingFileWriter&) = delete;
  // Removes the temporary file unless it was published.
  ~ReplacingFileWriter();

  // Bytes are gathered and written in large pieces, each whole.
  [[nodiscard]] Status write(std::string_view data);
  // Writes what is gathered, flushes the file to disk and closes it.
  [[nodiscard]] Status finish();
  // After finish(): renames the temporary file over `path`, then flushes the folder.
  [[nodiscard]] Status publish();

 private:
  ReplacingFileWriter(int fd, std::string path, std::string tmp)
      : fd_(fd), path_(std::move(path)), tmp_(std::move(tmp)) {}
  // Platform part: the error of a closed file, writing what is gathered, and
  // flushing the file to disk before closing it.
  static Error closed_error();
  Status flush_buffer();
  Status close_durably();

  int fd_ = -1;
  std::string path_;
  std::string tmp_;  // empty once published
  std::string buffer_;
};

}  // namespace pellor::fs
