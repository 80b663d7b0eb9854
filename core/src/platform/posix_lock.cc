/*
 * Takes an exclusive advisory flock on a file, creating it with owner-only permissions if needed.
 * It blocks until any other holder releases the lock and retries waits that a signal interrupts.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/lock.h"
#include "platform/os.h"

namespace pellor::os {

Result<FileLock> lock_file_exclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(last_os_error());
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return fail(last_os_error());
  }
  return lock;
}

}  // namespace pellor::os
