/*
 * Appends bytes to a file durably: it opens for appending, writes until all bytes are taken,
 * fsyncs and closes, and when this call created the file it also flushes the parent folder so the
 * new name survives a power cut.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/durable_append.h"
#include "platform/fs.h"
#include "platform/os.h"

namespace pellor::fs {

Status append_file_durable(const std::string& path, std::string_view data) {
  bool created = false;
  // Opening without O_CREAT first tells whether this call is the one that makes the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    created = fd >= 0;
  }
  if (fd < 0) return fail(os::last_os_error());
  Status result;
  // O_APPEND puts every write at the end; the first one normally takes it all.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = fail(os::last_os_error());
      break;
    }
    // A write that takes nothing is an error, so the loop cannot spin forever.
    if (n == 0) {
      result = fail(ErrorKind::Other, "failed to write whole buffer");
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (result && ::fsync(fd) != 0) result = fail(os::last_os_error());
  // An EINTR from close does not count as failure, since fsync has already succeeded.
  if (::close(fd) != 0 && result && errno != EINTR) result = fail(os::last_os_error());
  if (!result) return result;
  if (created) {
    std::string folder = parent_path(path);
    // A bare file name has an empty parent, meaning the current folder.
    return sync_dir(folder.empty() ? "." : folder);
  }
  return {};
}

}  // namespace pellor::fs
