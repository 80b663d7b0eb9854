/*
 * Takes and releases an exclusive lock on a whole file. lock_file_exclusive opens the file,
 * creating it if needed, and locks the full 64-bit byte range. FileLock keeps the handle as an int
 * and unlocks and closes it on destruction or move-assignment.
 */
#include "platform/win32_util.h"

#include "platform/lock.h"
#include "platform/os.h"

namespace pellor::os {
namespace {

void unlock_and_close(int fd) {
  if (fd < 0) return;
  HANDLE h = win32::int_to_handle(fd);
  // Closing alone frees the range only some time later; unlock first.
  OVERLAPPED ov{};
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
  CloseHandle(h);
}

}  // namespace

Result<FileLock> lock_file_exclusive(const std::string& path) {
  HANDLE h = win32::open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
  OVERLAPPED ov{};
  // Without LOCKFILE_FAIL_IMMEDIATELY this call waits until any other holder releases the range.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) {
    Error e = last_os_error();
    CloseHandle(h);
    return fail(std::move(e));
  }
  return FileLock(win32::handle_to_int(h));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock_and_close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { unlock_and_close(fd_); }

}  // namespace pellor::os
