#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fs.h"
#include "platform/temp_name.h"
#include "platform/os.h"

namespace pellor::fs {
namespace {

using os::last_os_error;

// Owns a descriptor; close errors are checked where they matter via close_checked.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // close() can report a late write error; it must not go unnoticed.
  Status close_checked() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(last_os_error());
    return {};
  }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) return fail(ErrorKind::Other, "failed to write whole buffer");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return fail(last_os_error());
  }
  return {};
}

std::string dir_of(const std::string& path) {
  std::string parent = parent_path(path);
  return parent.empty() ? std::string(".") : parent;
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  // The name would end at the NUL and open some other file.
  if (path.find('\0') != std::string::npos) return fail(os::os_error(EINVAL));
  // O_NONBLOCK so a FIFO planted under a file's name cannot hang the reader.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return fail(last_os_error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if (S_ISDIR(st.st_mode)) return fail(os::os_error(EISDIR));
  // A FIFO could hang the reader and a device such as /dev/zero never ends.
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, "not a regular file");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<TempFile> create_temp_file(const std::string& path, unsigned mode) {
  // A name no one can predict or hold, created exclusively and never through a
  // link: a file or link planted beside the target is never opened.
  for (int attempt = 0;; ++attempt) {
    PELLOR_TRY(tmp, private_temp_path(path));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
      // The umask must not decide who may read an export or a manifest.
      if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        Error e = last_os_error();
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(std::move(e));
      }
      return TempFile{fd, std::move(tmp)};
    }
    if (errno != EEXIST || attempt >= 16) return fail(last_os_error());
  }
}

namespace {

Status write_atomic(const std::string& path, std::string_view data, unsigned mode, const FileOwner* owner) {
  PELLOR_TRY(temp, create_temp_file(path, mode));
  Fd fd(temp.fd);
  auto cleanup = [&](Error e) -> Status {
    ::unlink(temp.path.c_str());
    return fail(std::move(e));
  };
  if (owner) {
    // A change of owner clears set-id bits, so the mode is given again after it.
    if (::fchown(fd.get(), static_cast<uid_t>(owner->user), static_cast<gid_t>(owner->group)) != 0 ||
        ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
      return cleanup(last_os_error());
  }
  if (auto s = write_all(fd.get(), data); !s) return cleanup(s.error());
  if (auto s = fsync_fd(fd.get()); !s) return cleanup(s.error());
  if (auto s = fd.close_checked(); !s) return cleanup(s.error());
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return cleanup(last_os_error());
  return sync_dir(dir_of(path));
}

}  // namespace

Status write_file_atomic(const std::string& path, std::string_view data, unsigned mode) {
  return write_atomic(path, data, mode, nullptr);
}

Status write_file_atomic(const std::string& path, std::string_view data, unsigned mode, const FileOwner& owner) {
  return write_atomic(path, data, mode, &owner);
}

Status write_file_in_place(const std::string& path, std::string_view data, unsigned mode) {
  if (path.find('\0') != std::string::npos) return fail(os::os_error(EINVAL));
  // O_NONBLOCK: a FIFO without a reader fails at once instead of hanging.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(mode)));
  if (!fd.ok()) return fail(last_os_error());
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if (auto s = write_all(fd.get(), data); !s) return s;
  // Devices and pipes have nothing to flush (and may refuse fsync).
  if (S_ISREG(st.st_mode)) {
    if (auto s = fsync_fd(fd.get()); !s) return s;
  }
  return fd.close_checked();
}

Result<std::string> resolve_links(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(last_os_error());
  std::string out(resolved);
  ::free(resolved);
  return out;
}

Status write_new_file_streamed(const std::string& path, const ByteProducer& produce, unsigned mode,
                               std::optional<Error>& not_removed) {
  PELLOR_TRY(temp, create_temp_file(path, mode));
  Fd fd(temp.fd);
  // Every way out before the rename removes the temporary file, a throw included.
  struct TempRemover {
    const std::string& path;
    bool armed = true;
    ~TempRemover() {
      if (armed) ::unlink(path.c_str());
    }
  } remover{temp.path};
  const ByteSink sink = [&fd](std::string_view piece) { return write_all(fd.get(), piece); };
  if (auto s = produce(sink); !s) return s;
  if (auto s = fsync_fd(fd.get()); !s) return s;
  if (auto s = fd.close_checked(); !s) return s;
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return fail(last_os_error());
  remover.armed = false;
  // Unflushed, the new name may or may not survive a power cut; take it back
  // so that a failure means the file is not there.
  if (auto s = sync_dir(dir_of(path)); !s) {
    if (::unlink(path.c_str()) != 0) not_removed = last_os_error();
    return s;
  }
  return {};
}

Status write_file_atomic(const std::string& path, const std::string& tmp_path, std::string_view data) {
  (void)tmp_path;  // callers still naming their own temporary get a private one
  return write_file_atomic(path, data, 0644);
}

namespace {

// The bytes go to a private file beside `temp_target`, flushed, then get the
// name `path` through link(), which never replaces; the private name goes.
Status write_private_then_link(const std::string& temp_target, const std::string& path, std::string_view data,
                               unsigned mode) {
  PELLOR_TRY(temp, create_temp_file(temp_target, mode));
  const std::string tmp = temp.path;
  Fd fd(temp.fd);
  auto cleanup = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto s = write_all(fd.get(), data); !s) return cleanup(s.error());
  if (auto s = fsync_fd(fd.get()); !s) return cleanup(s.error());
  if (auto s = fd.close_checked(); !s) return cleanup(s.error());
  if (::link(tmp.c_str(), path.c_str()) != 0) return cleanup(last_os_error());
  ::unlink(tmp.c_str());
  return {};
}

}  // namespace

Status create_file_exclusive(const std::string& path, std::string_view data, unsigned mode) {
  // A process killed half-way leaves no empty or short file under the final
  // name for others to trust.
  struct stat existing{};
  if (::lstat(path.c_str(), &existing) == 0) return fail(os::os_error(EEXIST));
  if (auto s = write_private_then_link(path, path, data, mode); !s) return s;
  return sync_dir(dir_of(path));
}

void PendingFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

Status PendingFile::write_raw(std::string_view data) {
  if (fd_ < 0) return fail(os::os_error(EBADF));
  return write_all(fd_, data);
}

Status PendingFile::write_at(std::uint64_t offset, std::string_view data) {
  if (auto s = flush(); !s) return s;
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) return fail(ErrorKind::Other, "failed to write whole buffer");
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status PendingFile::move_in(const std::string& path) {
  struct stat existing{};
  if (::lstat(path.c_str(), &existing) == 0) return fail(os::os_error(EEXIST));
  if (auto s = fsync_fd(fd_); !s) return s;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(last_os_error());
  if (::link(tmp_.c_str(), path.c_str()) != 0) return fail(last_os_error());
  discard();
  return sync_dir(dir_of(path));
}

Status create_file_via_staging(const std::string& path, const std::string& staging_dir, std::string_view data,
                               unsigned mode) {
  // Renaming inside an append-only folder is refused, and a rename replaces; link()
  // only adds the final name, and the private file is removed from the staging
  // folder, which must not carry the attribute. A leftover is only a stray
  // temporary file in the staging folder.
  return write_private_then_link(join_path(staging_dir, file_name(path)), path, data, mode);
}

Status append_file(const std::string& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.ok()) return fail(last_os_error());
  // One write call: O_APPEND makes it land whole at the end, never interleaved.
  ssize_t n;
  do {
    n = ::write(fd.get(), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(last_os_error());
  if (static_cast<size_t>(n) != data.size()) {
    // A short write (full disk, size limit) must not leave a cut line behind for the
    // next append to be glued onto: give the bytes of this write back before failing.
    off_t start = ::lseek(fd.get(), 0, SEEK_CUR) - n;
    if (auto s = write_all(fd.get(), data.substr(static_cast<size_t>(n))); !s) {
      if (start >= 0) (void)::ftruncate(fd.get(), start);
      return s;
    }
  }
  return fd.close_checked();
}

Status create_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os::os_error(EEXIST));
  }
  std::string parent = parent_path(path);
  if (!parent.empty() && parent != path) {
    if (auto s = create_dirs(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    if (errno == EEXIST) return {};
    return fail(last_os_error());
  }
  // A new folder's own entry must survive a power cut too, or a file made
  // durable inside it (an object, a spool record) vanishes with it. A parent
  // we may enter but not read cannot be flushed by us; that is no failure.
  if (auto s = sync_dir(parent.empty() ? std::string(".") : parent); !s && s.error().os_code != EACCES) return s;
  return {};
}

Result<std::vector<DirEntry>> list_dir(const std::string& path) {
  DIR* d = ::opendir(path.empty() ? "." : path.c_str());
  if (d == nullptr) return fail(last_os_error());
  std::vector<DirEntry> out;
  // An entry that cannot be read is skipped alone and the listing goes on; a folder
  // that fails again and again is given up with what was read so far.
  constexpr int kMaxFailuresInARow = 16;
  int failures = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno == 0 || ++failures >= kMaxFailuresInARow) break;
      continue;
    }
    failures = 0;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, false, false};
    if (e->d_type == DT_DIR) {
      entry.is_dir = true;
    } else if (e->d_type == DT_REG) {
      entry.is_file = true;
    } else {
      struct stat st{};
      if (::stat(join_path(path, name).c_str(), &st) == 0) {
        entry.is_dir = S_ISDIR(st.st_mode);
        entry.is_file = S_ISREG(st.st_mode);
      }
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

Result<FileInfo> stat_path(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(last_os_error());
  FileInfo info;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_file = S_ISREG(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime_unix = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return info;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool name_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(last_os_error());
  return {};
}

bool is_not_permitted(const Error& e) { return e.os_code == EPERM; }

Status rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error());
  return {};
}

Status sync_dir(const std::string& path) {
  Fd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return fail(last_os_error());
  if (auto s = fsync_fd(fd.get()); !s) return s;
  return {};
}

Status sync_file(const std::string& path) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the flush.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.ok()) return fail(last_os_error());
  return fsync_fd(fd.get());
}

Status copy_file(const std::string& from, const std::string& to) {
  auto data = read_file(from);
  if (!data) return fail(data.error());
  return create_file_exclusive(to, *data, 0644);
}

Status set_mode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail(last_os_error());
  return {};
}

bool is_separator(char c) { return c == '/'; }

std::string join_path(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && !is_separator(out.back())) out.push_back(kSeparator);
  out.append(b);
  return out;
}

std::string parent_path(std::string_view p) {
  // Trailing separators do not make a component.
  size_t end = p.size();
  while (end > 1 && is_separator(p[end - 1])) --end;
  std::string_view trimmed = p.substr(0, end);
  size_t pos = trimmed.find_last_of('/');
  if (pos == std::string_view::npos) return "";
  if (trimmed == "/") return "";
  // Keep a root as parent of "/x": "/".
  size_t keep = pos;
  while (keep > 0 && is_separator(trimmed[keep - 1])) --keep;
  if (keep == 0) return "/";
  return std::string(trimmed.substr(0, keep));
}

std::string file_name(std::string_view p) {
  size_t end = p.size();
  while (end > 0 && is_separator(p[end - 1])) --end;
  std::string_view trimmed = p.substr(0, end);
  size_t pos = trimmed.find_last_of('/');
  return std::string(pos == std::string_view::npos ? trimmed : trimmed.substr(pos + 1));
}

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

}  // namespace pellor::fs
