// Advisory exclusive file locks: one holder at a time, across threads and processes,
// because every holder opens the lock file itself.
#pragma once

#include <string>

#include "error.h"

namespace pellor::os {

class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  int fd_ = -1;
};

// Blocks until the exclusive lock on `path` (created when absent) is held.
[[nodiscard]] Result<FileLock> lock_file_exclusive(const std::string& path);

}  // namespace pellor::os
