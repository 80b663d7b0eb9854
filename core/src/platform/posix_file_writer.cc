/*
 * Provides the POSIX parts of ReplacingFileWriter: writing out its buffer, flushing and closing
 * its descriptor, and removing its temporary file when the writer goes while that name is still
 * held.
 */
#include <errno.h>
#include <unistd.h>

#include "platform/file_writer.h"
#include "platform/os.h"

namespace pellor::fs {

ReplacingFileWriter::~ReplacingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  // An abandoned writer leaves no temporary file behind.
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Error ReplacingFileWriter::closed_error() { return os::os_error(EBADF); }

Status ReplacingFileWriter::flush_buffer() {
  std::string_view data = buffer_;
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os::last_os_error());
    }
    if (n == 0) return fail(ErrorKind::Other, "failed to write whole buffer");
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Cleared only once every byte is written; on failure the buffer keeps its bytes.
  buffer_.clear();
  return {};
}

Status ReplacingFileWriter::close_durably() {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return fail(os::last_os_error());
  }
  int fd = fd_;
  // Marked closed before close, so the destructor never closes it again even if close fails.
  fd_ = -1;
  if (::close(fd) != 0) return fail(os::last_os_error());
  return {};
}

}  // namespace pellor::fs
