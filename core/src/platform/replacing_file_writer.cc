// The buffering and naming of ReplacingFileWriter; the platform layer writes,
// flushes and closes the file.
#include "platform/file_writer.h"
#include "platform/fs.h"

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

Status ReplacingFileWriter::write(std::string_view data) {
  if (fd_ < 0) return fail(closed_error());
  if (buffer_.size() + data.size() > kPieceBytes && !buffer_.empty()) {
    if (auto s = flush_buffer(); !s) return s;
  }
  buffer_.append(data);
  if (buffer_.size() >= kPieceBytes) return flush_buffer();
  return {};
}

Status ReplacingFileWriter::finish() {
  if (fd_ < 0) return fail(closed_error());
  if (auto s = flush_buffer(); !s) return s;
  std::string().swap(buffer_);
  return close_durably();
}

Status ReplacingFileWriter::publish() {
  if (fd_ >= 0 || tmp_.empty()) return fail(closed_error());
  // On Windows rename_path waits out a reader that still holds the old file open.
  if (auto s = rename_path(tmp_, path_); !s) return s;
  tmp_.clear();
  std::string folder = parent_path(path_);
  return sync_dir(folder.empty() ? std::string(".") : folder);
}

}  // namespace pellor::fs
