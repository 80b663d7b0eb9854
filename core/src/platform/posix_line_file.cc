/*
 * Removes a trailing partial line from a text file, so a file left ending mid-line ends again on
 * its last complete line. OpenFile closes the descriptor on every return path. read_at retries
 * pread when a signal interrupts it. The file is scanned backwards in 64 KiB blocks from its end
 * until a newline is found, and the file is then truncated just after that newline.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/line_file.h"
#include "platform/os.h"

namespace pellor::fs {
namespace {

// Owns one descriptor and closes it at scope exit. A negative value means there is nothing to
// close, so a failed open needs no special case.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<ssize_t> read_at(int fd, char* buf, size_t n, off_t at) {
  for (;;) {
    ssize_t got = ::pread(fd, buf, n, at);
    if (got >= 0) return got;
    if (errno != EINTR) return fail(os::last_os_error());
  }
}

}  // namespace

Status drop_unterminated_last_line(const std::string& path) {
  OpenFile file(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    if (errno == ENOENT) return {};
    return fail(os::last_os_error());
  }
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return fail(os::last_os_error());
  // A missing, non-regular or empty file is left as it is, and this counts as success.
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return {};

  char buf[65536];
  off_t end = st.st_size;
  PELLOR_TRY(last, read_at(file.get(), buf, 1, end - 1));
  if (last == 1 && buf[0] == '\n') return {};
  // Walk back to the last LF; everything after it is the cut line.
  off_t keep = 0;
  while (end > 0) {
    off_t start = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    PELLOR_TRY(got, read_at(file.get(), buf, static_cast<size_t>(end - start), start));
    bool found = false;
    // Example: for "a\nbc" (size 4) one block is read and the scan stops at index 2, so keep is 2
    // and the file becomes "a\n". With no newline anywhere, keep stays 0 and the file is emptied.
    for (ssize_t i = got; i > 0; --i) {
      if (buf[i - 1] == '\n') {
        keep = start + i;
        found = true;
        break;
      }
    }
    if (found) break;
    end = start;
  }
  if (::ftruncate(file.get(), keep) != 0) return fail(os::last_os_error());
  return {};
}

}  // namespace pellor::fs
