/*
 * Appends text to a log file opened in append mode, creating the file if it is missing. LogFile
 * owns the descriptor: a move leaves -1 in the source, and the destructor closes what is left.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log_file.h"
#include "platform/os.h"

namespace pellor {

Result<LogFile> LogFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os::last_os_error());
  return LogFile(fd);
}

LogFile::LogFile(LogFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status LogFile::append(std::string_view text) {
  // One write, so a line from another appender never lands inside ours.
  ssize_t n;
  do {
    n = ::write(fd_, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(os::last_os_error());
  // A short write is reported as an error rather than finished with a second write, which could
  // interleave with another appender.
  if (static_cast<size_t>(n) != text.size()) return fail(ErrorKind::Other, "failed to write whole buffer");
  return {};
}

}  // namespace pellor
