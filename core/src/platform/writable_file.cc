// The file of the one write operation: written, flushed, closed, then named.
#include "platform/env.h"

namespace pellor::fs {

Status File::write_all(std::string_view data) {
  while (!data.empty()) {
    PELLOR_TRY(n, write_some(data));
    if (n == 0) return fail(ErrorKind::Other, "failed to write whole buffer");
    data.remove_prefix(n);
  }
  return {};
}

WritableFile::WritableFile(Env& env, std::unique_ptr<File> file, std::string tmp, WriteOptions options)
    : env_(&env), file_(std::move(file)), tmp_(std::move(tmp)), options_(std::move(options)) {
  if (options_.buffer_bytes > 0) buffer_.reserve(options_.buffer_bytes);
}

WritableFile::WritableFile(WritableFile&& other) noexcept
    : env_(other.env_),
      file_(std::move(other.file_)),
      tmp_(std::move(other.tmp_)),
      options_(std::move(other.options_)),
      buffer_(std::move(other.buffer_)),
      finished_(other.finished_),
      published_(other.published_) {
  other.tmp_.clear();
  other.published_ = true;
}

WritableFile::~WritableFile() { discard(); }

void WritableFile::discard() {
  file_.reset();
  if (!tmp_.empty()) (void)env_->remove_file(tmp_);
  tmp_.clear();
}

Status WritableFile::closed() const { return fail(ErrorKind::Other, "file already closed"); }

Status WritableFile::flush_buffer() {
  if (buffer_.empty()) return {};
  Status s = file_->write_all(buffer_);
  buffer_.clear();
  return s;
}

Status WritableFile::append(std::string_view data) {
  if (!file_) return closed();
  const size_t cap = options_.buffer_bytes;
  if (cap == 0) return file_->write_all(data);
  if (buffer_.size() + data.size() > cap && !buffer_.empty()) {
    if (auto s = flush_buffer(); !s) return s;
  }
  if (data.size() >= cap) return file_->write_all(data);
  buffer_.append(data);
  return {};
}

Status WritableFile::write_at(std::uint64_t offset, std::string_view data) {
  if (!file_) return closed();
  if (auto s = flush_buffer(); !s) return s;
  return file_->write_at(offset, data);
}

Status WritableFile::finish() {
  if (!file_) return closed();
  if (auto s = flush_buffer(); !s) return s;
  std::string().swap(buffer_);
  // Devices and pipes written in place have nothing to flush (and may refuse fsync).
  if (options_.how != WriteOptions::How::InPlace || file_->is_regular()) {
    if (auto s = file_->sync(); !s) return s;
  }
  std::unique_ptr<File> file = std::move(file_);
  if (auto s = file->close(); !s) return s;
  finished_ = true;
  return {};
}

Status WritableFile::publish(const std::string& path) {
  if (published_ || (!file_ && !finished_)) return closed();
  Status s = finished_ ? Status{} : finish();
  if (!s) {
    discard();
    return s;
  }
  published_ = true;
  if (options_.how == WriteOptions::How::InPlace) return {};
  if (options_.how == WriteOptions::How::Replace) {
    // On Windows the rename waits out a reader that still holds the old file open.
    s = env_->rename_path(tmp_, path);
  } else {
    // A rename would replace, and is refused in an append-only folder; the
    // private name gives way to the final one only when that is free.
    s = env_->check_name_free(path);
    if (s) s = env_->link_new(tmp_, path);
  }
  if (!s) {
    discard();
    return s;
  }
  tmp_.clear();
  if (options_.how == WriteOptions::How::ViaStaging) {
    // Unprotected by its folder's rules the file must not stay: it is taken back.
    if (auto a = env_->adopt_folder_access(path); !a) {
      (void)env_->remove_file(path);
      return a;
    }
  }
  if (!options_.sync_folder) return {};
  if (auto d = env_->sync_dir(parent_path(path)); !d) {
    // Unflushed, the new name may or may not survive a power cut; take it back
    // so that a failure means the file is not there.
    if (options_.take_back_unsynced) {
      if (auto r = env_->remove_file(path); !r && options_.not_removed) *options_.not_removed = r.error();
    }
    return d;
  }
  return {};
}

}  // namespace pellor::fs
