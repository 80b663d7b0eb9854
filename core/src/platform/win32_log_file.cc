/*
 * Wraps an append-only file handle for log output. LogFile::open creates the file if it is absent
 * and stores the handle as an int. The handle is closed on destruction or move-assignment, and
 * append writes a string with one WriteFile call.
 */
#include "platform/win32_util.h"

#include "platform/log_file.h"
#include "platform/os.h"

namespace pellor {

Result<LogFile> LogFile::open(const std::string& path) {
  // Append access only: every write lands at the end, also with other appenders.
  HANDLE h = win32::open_file(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return fail(os::last_os_error());
  return LogFile(win32::handle_to_int(h));
}

LogFile::LogFile(LogFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) CloseHandle(win32::int_to_handle(fd_));
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) CloseHandle(win32::int_to_handle(fd_));
}

Status LogFile::append(std::string_view text) {
  DWORD done = 0;
  if (!WriteFile(win32::int_to_handle(fd_), text.data(), static_cast<DWORD>(text.size()), &done, nullptr))
    return fail(os::last_os_error());
  // A short write is reported as an error and is not retried.
  if (done != text.size()) return fail(ErrorKind::Other, "failed to write whole buffer");
  return {};
}

}  // namespace pellor
