// The buffering of PendingFile; the platform layer writes, publishes and discards.
#include "platform/fs.h"

namespace pellor::fs {
namespace {
// 1 MiB (1 << 20 bytes): appends gather up to this much before one write, and a piece this large
// or larger skips the buffer.
constexpr size_t kPendingBuffer = 1 << 20;
}

Result<PendingFile> PendingFile::create(const std::string& near_path, unsigned mode) {
  PELLOR_TRY(temp, create_temp_file(near_path, mode));
  PendingFile file(temp.fd, std::move(temp.path));
  // Reserved once so that appends within the bound do not reallocate.
  file.buffer_.reserve(kPendingBuffer);
  return file;
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(other.fd_), tmp_(std::move(other.tmp_)), buffer_(std::move(other.buffer_)) {
  other.fd_ = -1;
  other.tmp_.clear();
}

PendingFile::~PendingFile() { discard(); }

Status PendingFile::flush() {
  // The bytes are swapped out, written, then cleared and swapped back, so buffer_ keeps its
  // reserved capacity; they are dropped even when the write fails.
  std::string pending;
  pending.swap(buffer_);
  Status s = write_raw(pending);
  pending.clear();
  buffer_.swap(pending);
  return s;
}

Status PendingFile::append(std::string_view data) {
  // Flushes first to keep the bytes in order: with 900 KiB held and 200 KiB coming, 1100 KiB
  // exceeds 1 MiB, so the 900 go out and the 200 are buffered.
  if (buffer_.size() + data.size() > kPendingBuffer && !buffer_.empty()) {
    if (auto s = flush(); !s) return s;
  }
  if (data.size() >= kPendingBuffer) return write_raw(data);
  buffer_.append(data);
  return {};
}

Status PendingFile::publish(const std::string& path) {
  // Any failure, of the flush or of move_in, discards the temporary file.
  Status s = flush();
  if (s) s = move_in(path);
  if (!s) discard();
  return s;
}

}  // namespace pellor::fs
