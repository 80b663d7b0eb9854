#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_reader.h"
#include "platform/os.h"

namespace pellor::fs {

Result<FileReader> FileReader::open(const std::string& path) {
  // As read_file: the name would end at a NUL and open some other file.
  if (path.find('\0') != std::string::npos) return fail(os::os_error(EINVAL));
  // As read_file: a FIFO must not hang the open, and only regular files are read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os::last_os_error());
  FileReader reader(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(os::last_os_error());
  if (S_ISDIR(st.st_mode)) return fail(os::os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, "not a regular file");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Read once, front to back: let the kernel read ahead generously.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return reader;
}

FileReader::FileReader(FileReader&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileReader::read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(os::last_os_error());
  }
}

}  // namespace pellor::fs
