// Advisory exclusive file locks: one holder at a time, across threads and processes,
// because every holder opens the lock file itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "platform/file.h"

namespace pellor::os {

class FileLock {
 public:
  FileLock() = default;
  // Holds the lock that `file` took; closing it frees the lock.
  explicit FileLock(std::unique_ptr<fs::File> file) : file_(std::move(file)) {}

 private:
  std::unique_ptr<fs::File> file_;
};

// How long a lock another process holds is waited for before giving up.
inline constexpr std::uint64_t kLockWaitMillis = 30000;

// The exclusive lock on `path` (created when absent), waited for at most
// kLockWaitMillis (Env::lock_file).
[[nodiscard]] Result<FileLock> lock_file_exclusive(const std::string& path);
// The lock when no one else holds it, else none, without waiting (Env::try_lock_file).
[[nodiscard]] Result<std::optional<FileLock>> try_lock_file_exclusive(const std::string& path);

}  // namespace pellor::os
