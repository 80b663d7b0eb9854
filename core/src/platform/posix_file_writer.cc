#include <errno.h>
#include <unistd.h>

#include "platform/file_writer.h"
#include "platform/fs.h"
#include "platform/os.h"

namespace pellor::fs {
namespace {

// Whole lines gathered up to this size go out with one write call.
constexpr size_t kPieceBytes = 1 << 20;

}  // namespace

Result<ReplacingFileWriter> ReplacingFileWriter::open(const std::string& path, unsigned mode) {
  PELLOR_TRY(temp, create_temp_file(path, mode));
  return ReplacingFileWriter(temp.fd, path, std::move(temp.path));
}

ReplacingFileWriter::ReplacingFileWriter(ReplacingFileWriter&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), tmp_(std::move(other.tmp_)), buffer_(std::move(other.buffer_)) {
  other.fd_ = -1;
  other.tmp_.clear();
}

ReplacingFileWriter::~ReplacingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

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
  buffer_.clear();
  return {};
}

Status ReplacingFileWriter::write(std::string_view data) {
  if (fd_ < 0) return fail(os::os_error(EBADF));
  if (buffer_.size() + data.size() > kPieceBytes && !buffer_.empty()) {
    if (auto s = flush_buffer(); !s) return s;
  }
  buffer_.append(data);
  if (buffer_.size() >= kPieceBytes) return flush_buffer();
  return {};
}

Status ReplacingFileWriter::finish() {
  if (fd_ < 0) return fail(os::os_error(EBADF));
  if (auto s = flush_buffer(); !s) return s;
  std::string().swap(buffer_);
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return fail(os::last_os_error());
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(os::last_os_error());
  return {};
}

Status ReplacingFileWriter::publish() {
  if (fd_ >= 0 || tmp_.empty()) return fail(os::os_error(EBADF));
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return fail(os::last_os_error());
  tmp_.clear();
  std::string folder = parent_path(path_);
  return sync_dir(folder.empty() ? std::string(".") : folder);
}

}  // namespace pellor::fs
