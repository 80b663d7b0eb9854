// Env on POSIX.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/env.h"
#include "platform/os.h"

namespace pellor {
namespace {

using fs::OpenOptions;
using os::last_os_error;

// Owns one descriptor handed over by PosixEnv::open; `regular_` records whether fstat saw a
// regular file at that moment. Dropped without close(), it closes silently; after close() `fd_` is
// -1, so the destructor does nothing.
class PosixFile final : public fs::File {
 public:
  PosixFile(int fd, bool regular) : fd_(fd), regular_(regular) {}
  ~PosixFile() override {
    // Closing the descriptor also frees a flock.
    if (fd_ >= 0) ::close(fd_);
  }

  // Retries only on EINTR. Fewer than `n` bytes may come back, and 0 means end of file, which is
  // what ends the loop in Env::read_file.
  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return fail(last_os_error());
    }
  }

  // pread leaves the descriptor's offset untouched, so it does not disturb reads made with read().
  Result<size_t> read_at(std::uint64_t offset, char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return fail(last_os_error());
    }
  }

  // Exactly one write call that may write less than asked. Env::append_file relies on this single
  // call, with O_APPEND, to put its line whole at the end, and handles the short case itself.
  Result<size_t> write_some(std::string_view data) override {
    for (;;) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(last_os_error());
    }
  }

  // Loops until every byte is written at consecutive offsets.
  Status write_at(std::uint64_t offset, std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error());
      }
      // A pwrite that writes nothing would make the loop spin forever; it is turned into an error
      // instead.
      if (n == 0) return fail(ErrorKind::Other, "failed to write whole buffer");
      data.remove_prefix(static_cast<size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  // Measured through the open descriptor, so a rename of the path meanwhile does not change which
  // file is measured.
  Result<std::uint64_t> size() override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return fail(last_os_error());
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Env::append_file uses this to take back the bytes of a short write it could not complete.
  Status truncate(std::uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(last_os_error());
    return {};
  }

  Status sync() override {
    while (::fsync(fd_) != 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    return {};
  }

  Status give_owner(std::uint32_t user, std::uint32_t group, unsigned mode) override {
    // A change of owner clears set-id bits, so the mode is given again after it.
    if (::fchown(fd_, static_cast<uid_t>(user), static_cast<gid_t>(group)) != 0 ||
        ::fchmod(fd_, static_cast<mode_t>(mode)) != 0)
      return fail(last_os_error());
    return {};
  }

  Status lock_exclusive() override {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    return {};
  }

  // With LOCK_NB a lock held elsewhere gives EWOULDBLOCK, reported as false; wait_for_lock in
  // env.cc then sleeps and tries again. Any other error is a failure.
  Result<bool> try_lock_exclusive() override {
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      return fail(last_os_error());
    }
    return true;
  }

  bool is_regular() const override { return regular_; }

  // Device and inode, plus the link count, taken from the open descriptor rather than a name that
  // may have changed since.
  Result<fs::FileIdentity> identity() override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return fail(last_os_error());
    return fs::FileIdentity{{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                            static_cast<std::uint64_t>(st.st_nlink)};
  }

  Status close() override {
    // `fd_` is cleared before the close call, so the destructor never closes a number the system
    // may already have handed to another open.
    int fd = fd_;
    fd_ = -1;
    // close() can report a late write error; it must not go unnoticed. After
    // EINTR the descriptor is gone on Linux and nothing is lost.
    if (::close(fd) != 0 && errno != EINTR) return fail(last_os_error());
    return {};
  }

 private:
  int fd_;
  bool regular_;
};

// Default() hands out one static instance of this class.
class PosixEnv final : public Env {
 public:
  // Turns OpenOptions into open flags, then checks with fstat what was actually opened. For
  // example, open_own with Append and Create::New gives
  // O_WRONLY|O_APPEND|O_CREAT|O_EXCL|O_NOFOLLOW|O_NONBLOCK besides O_CLOEXEC|O_NOCTTY. O_NONBLOCK
  // is there because open_own sets regular_only.
  Result<std::unique_ptr<fs::File>> open(const std::string& path, const OpenOptions& o) override {
    // The name would end at the NUL and open some other file.
    if (path.find('\0') != std::string::npos) return fail(os::os_error(EINVAL));
    // O_CLOEXEC keeps the descriptor out of programs this process starts. O_NOCTTY keeps a
    // terminal opened here from becoming the controlling terminal.
    int flags = O_CLOEXEC | O_NOCTTY;
    switch (o.access) {
      case OpenOptions::Access::Read:
      // sync_dir opens a folder with Flush, and a folder can only be opened read-only.
      case OpenOptions::Access::Flush:
      case OpenOptions::Access::Query:
        flags |= O_RDONLY;
        break;
      case OpenOptions::Access::Write:
        flags |= O_WRONLY;
        break;
      case OpenOptions::Access::ReadWrite:
        flags |= O_RDWR;
        break;
      case OpenOptions::Access::Append:
        flags |= O_WRONLY | O_APPEND;
        break;
    }
    if (o.create == OpenOptions::Create::OrCreate) flags |= O_CREAT;
    // O_EXCL never follows a link either.
    if (o.create == OpenOptions::Create::New) flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
    if (o.truncate) flags |= O_TRUNC;
    // O_NOFOLLOW refuses a link only as the last name; links earlier on the path are still
    // followed.
    if (o.refuse_links) flags |= O_NOFOLLOW;
    if (o.folder) flags |= O_DIRECTORY;
    // A FIFO planted under a file's name cannot hang the open.
    const bool no_wait = o.no_wait || o.regular_only;
    if (no_wait) flags |= O_NONBLOCK;
    // The umask cuts into `mode` when the file is made, which is why exact_mode sets the mode
    // again below.
    int fd = ::open(path.c_str(), flags, static_cast<mode_t>(o.mode));
    if (fd < 0) {
      Error e = last_os_error();
      struct stat link{};
      // ELOOP under O_NOFOLLOW is confirmed by lstat before it is reported as a link. The message
      // has no path; open_own adds "path: " to InvalidInput errors.
      if (o.refuse_links && e.os_code == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        return fail(ErrorKind::InvalidInput, "a link, not followed");
      return fail(std::move(e));
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      Error e = last_os_error();
      ::close(fd);
      return fail(std::move(e));
    }
    // A regular file with a second name could be changed through that other name. Only regular
    // files are checked, so folders, whose link count is 2 or more, pass.
    if (o.single_link && S_ISREG(st.st_mode) && st.st_nlink > 1) {
      ::close(fd);
      return fail(ErrorKind::InvalidInput, std::string(fs::kMoreThanOneLink));
    }
    // Made before the regular_only checks, so their early returns close the descriptor through the
    // destructor.
    auto file = std::make_unique<PosixFile>(fd, S_ISREG(st.st_mode));
    if (o.regular_only) {
      // EISDIR rather than InvalidInput: open_own stats the path after any other error and reports
      // "a folder, not a regular file".
      if (S_ISDIR(st.st_mode)) return fail(os::os_error(EISDIR));
      // A FIFO could hang the reader and a device such as /dev/zero never ends.
      if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, "not a regular file");
    }
    // Create::New means the name was made by this call, so on a failed fchmod it is unlinked and
    // no file with a umask-cut mode stays behind.
    if (o.create == OpenOptions::Create::New && o.exact_mode) {
      if (::fchmod(fd, static_cast<mode_t>(o.mode)) != 0) {
        Error e = last_os_error();
        file.reset();
        ::unlink(path.c_str());
        return fail(std::move(e));
      }
    }
    // O_NONBLOCK was needed only to open a FIFO without hanging. It is cleared so later reads and
    // writes block as usual.
    if (no_wait) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Read once, front to back: let the kernel read ahead generously.
    if (o.sequential) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::unique_ptr<fs::File>(std::move(file));
  }

  // Recurses up to the first existing ancestor, then makes each folder on the way back down. stat
  // follows links, so a link to a folder counts as existing. Example: for "a/b/c" with only "a"
  // present, it makes "a/b" and flushes "a", then makes "a/b/c" and flushes "a/b".
  Status create_dirs(const std::string& path, unsigned mode) override {
    if (path.empty()) return {};
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return fail(os::os_error(EEXIST));
    }
    std::string parent = fs::parent_path(path);
    // Stops where parent_path gives no parent or gives back the same path.
    if (!parent.empty() && parent != path) {
      if (auto s = create_dirs(parent, mode); !s) return s;
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      // EEXIST here means another process made the name between the stat and the mkdir.
      if (errno == EEXIST) return {};
      return fail(last_os_error());
    }
    // A new folder's own entry must survive a power cut too, or a file made
    // durable inside it (an object, a spool record) vanishes with it. A parent
    // we may enter but not read cannot be flushed by us; that is no failure.
    if (auto s = sync_dir(parent.empty() ? std::string(".") : parent); !s && s.error().os_code != EACCES) return s;
    return {};
  }

  Result<std::vector<fs::DirEntry>> list_dir(const std::string& path) override {
    DIR* d = ::opendir(path.empty() ? "." : path.c_str());
    if (d == nullptr) return fail(last_os_error());
    std::vector<fs::DirEntry> out;
    // A listing that cannot be read to its end is an error, never a shorter listing:
    // callers would take the missing names for removed or absent ones.
    for (;;) {
      // readdir returns null both at the end and on an error; only errno, reset before each call,
      // tells them apart.
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno == 0) break;
        Error error = last_os_error();
        ::closedir(d);
        return fail(std::move(error));
      }
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      fs::DirEntry entry{name, false, false};
      // d_type comes from the folder entry without a stat and is DT_UNKNOWN on some file systems.
      entry.is_link = e->d_type == DT_LNK;
      if (e->d_type == DT_DIR) {
        entry.is_dir = true;
      } else if (e->d_type == DT_REG) {
        entry.is_file = true;
      } else {
        struct stat st{};
        if (e->d_type == DT_UNKNOWN && ::lstat(fs::join_path(path, name).c_str(), &st) == 0)
          entry.is_link = S_ISLNK(st.st_mode);
        if (::stat(fs::join_path(path, name).c_str(), &st) == 0) {
          entry.is_dir = S_ISDIR(st.st_mode);
          entry.is_file = S_ISREG(st.st_mode);
        }
      }
      out.push_back(std::move(entry));
    }
    ::closedir(d);
    return out;
  }

  Result<fs::FileInfo> stat_path(const std::string& path) override {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(last_os_error());
    fs::FileInfo info;
    info.is_dir = S_ISDIR(st.st_mode);
    info.is_file = S_ISREG(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mtime_unix = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    info.mtime_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    return info;
  }

  bool exists(const std::string& path) override {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
  }

  // lstat, so a dangling link counts as a name here while exists() says false.
  bool name_exists(const std::string& path) override {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
  }

  bool is_dir(const std::string& path) override {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  Status remove_file(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return fail(last_os_error());
    return {};
  }

  Status rename_path(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error());
    return {};
  }

  Status link_new(const std::string& from, const std::string& to) override {
    // link() only adds a name and never replaces; the private one then goes.
    if (::link(from.c_str(), to.c_str()) != 0) return fail(last_os_error());
    ::unlink(from.c_str());
    return {};
  }

  Status check_name_free(const std::string& path) override {
    struct stat existing{};
    if (::lstat(path.c_str(), &existing) == 0) return fail(os::os_error(EEXIST));
    return {};
  }

  // lstat judges the name itself, so a link is refused and never followed. Any group or other bit
  // triggers the chmod: 0755 becomes 0700, and 0700 is left alone.
  Status check_own_folder(const std::string& path) override {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail(last_os_error());
    if (S_ISLNK(st.st_mode)) return fail(ErrorKind::InvalidInput, path + ": a link, not followed");
    if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::InvalidInput, path + ": not a folder");
    if (st.st_uid != ::geteuid())
      return fail(ErrorKind::InvalidInput,
                  path + ": owned by another account (uid " + std::to_string(st.st_uid) + ")");
    // Ours: whoever else could write here could swap what we put in it.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return fail(last_os_error());
    return {};
  }

  // Walks from "/" holding one descriptor at a time, making and opening each name relative to the
  // folder already held. Example: "/srv//a/./b" yields the names "srv", "", "a", ".", "b"; the
  // empty name and "." are skipped.
  Result<fs::PinnedFolder> make_pinned_folder(const std::string& real_path, unsigned mode) override {
    if (real_path.empty() || real_path[0] != '/' || real_path.find('\0') != std::string::npos)
      return fail(ErrorKind::InvalidInput, real_path + ": not an absolute path");
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error());
    size_t pos = 1;
    while (pos < real_path.size()) {
      size_t slash = real_path.find('/', pos);
      if (slash == std::string::npos) slash = real_path.size();
      const std::string name = real_path.substr(pos, slash - pos);
      pos = slash + 1;
      if (name.empty() || name == ".") continue;
      bool made = false;
      // An existing name is not an error here; the openat below decides whether it is a folder
      // that may be entered.
      if (::mkdirat(fd, name.c_str(), static_cast<mode_t>(mode)) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        Error e = last_os_error();
        ::close(fd);
        return fail(std::move(e));
      }
      // O_NOFOLLOW turns a link into ELOOP and O_DIRECTORY turns a file into ENOTDIR; both are
      // reported below.
      int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        Error e = last_os_error();
        ::close(fd);
        if (e.os_code == ELOOP) return fail(ErrorKind::InvalidInput, real_path + ": a link on the way, not followed");
        // A file bears the name, as create_dirs reports it.
        if (e.os_code == ENOTDIR) return fail(os::os_error(EEXIST));
        return fail(std::move(e));
      }
      // A folder made here must survive a power cut with what is put in it.
      if (made) ::fsync(fd);
      ::close(fd);
      fd = next;
    }
    // The deepest descriptor stays open and is owned by the PinnedFolder, which release() closes.
    // For real_path "/" the loop does not run and "/" itself is pinned.
    return fs::PinnedFolder("/proc/self/fd/" + std::to_string(fd), fd);
  }

  // lstat, so a link is reported as a link. The mask drops the file-type bits from the mode, and
  // st_blocks is counted in 512-byte units.
  Result<fs::PathFacts> path_facts(const std::string& path) override {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail(last_os_error());
    fs::PathFacts f;
    f.is_link = S_ISLNK(st.st_mode);
    f.is_dir = S_ISDIR(st.st_mode);
    f.is_file = S_ISREG(st.st_mode);
    f.owner = static_cast<std::uint32_t>(st.st_uid);
    f.mode = static_cast<unsigned>(st.st_mode & 07777);
    f.links = static_cast<std::uint64_t>(st.st_nlink);
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512u;
    return f;
  }

  // The file takes the folder's mode bits through its own: nothing to adopt.
  Status adopt_folder_access(const std::string&) override { return {}; }

  Status set_mode(const std::string& path, unsigned mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail(last_os_error());
    return {};
  }

  Result<std::string> resolve_links(const std::string& path) override {
    // With a null buffer realpath allocates the result with malloc, hence the free below.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return fail(last_os_error());
    std::string out(resolved);
    ::free(resolved);
    return out;
  }

  // An empty path stands for the current folder, as in list_dir.
  Result<fs::FileId> file_id(const std::string& path) override {
    struct stat st{};
    if (::stat(path.empty() ? "." : path.c_str(), &st) != 0) return fail(last_os_error());
    return fs::FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }

  Result<fs::FileAccess> get_file_access(const std::string& path) override {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(last_os_error());
    return fs::FileAccess{static_cast<unsigned>(st.st_mode & 07777), static_cast<std::uint32_t>(st.st_uid),
                          static_cast<std::uint32_t>(st.st_gid)};
  }

  // chown only when owner or group differ, so a caller without the right to change owners is not
  // refused when nothing changes. chmod comes after it because a change of owner can clear set-id
  // bits.
  Status set_file_access(const std::string& path, const fs::FileAccess& access) override {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(last_os_error());
    if (st.st_uid != access.owner || st.st_gid != access.group) {
      if (::chown(path.c_str(), static_cast<uid_t>(access.owner), static_cast<gid_t>(access.group)) != 0)
        return fail(last_os_error());
    }
    if (::chmod(path.c_str(), static_cast<mode_t>(access.mode)) != 0) return fail(last_os_error());
    return {};
  }

  bool is_not_permitted(const Error& e) override { return e.os_code == EPERM; }

  // The mode given when the secret was made is its protection here.
  Status make_private(const std::string& path) override {
    // Only checks that the name can be stat'ed; nothing is changed.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(last_os_error());
    return {};
  }

  Result<std::string> readers_beyond_owner(const std::string& path) override {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(last_os_error());
    // 044 are the group and other read bits. An empty string means no one else can read; 0640
    // gives "mode 0640".
    if ((st.st_mode & 044) == 0) return std::string();
    char text[32];
    std::snprintf(text, sizeof text, "mode %04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string(text);
  }

  Result<std::string> foreign_control(const std::string& path) override {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(last_os_error());
    std::string who;
    // Root and this process's own account are not counted as foreign. Example: uid 1001 with mode
    // 0775, seen by euid 1000, gives "owner uid 1001, mode 0775".
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) who = "owner uid " + std::to_string(st.st_uid);
    if (st.st_mode & 022) {
      char text[32];
      std::snprintf(text, sizeof text, "mode %04o", static_cast<unsigned>(st.st_mode & 07777));
      who += (who.empty() ? "" : ", ") + std::string(text);
    }
    return who;
  }

  std::uint32_t process_id() override { return static_cast<std::uint32_t>(getpid()); }
  std::optional<std::uint32_t> effective_user() override { return static_cast<std::uint32_t>(::geteuid()); }

  std::string account_name(std::uint32_t id) override {
    passwd entry{};
    passwd* found = nullptr;
    std::string buf(4096, '\0');
    // A failed lookup, a missing entry and an empty name all fall back to "uid N".
    if (::getpwuid_r(static_cast<uid_t>(id), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0')
      return found->pw_name;
    return "uid " + std::to_string(id);
  }

  bool process_alive(std::uint32_t pid) override {
    // kill with pid 0 would address the caller's process group, and a value above INT32_MAX would
    // turn negative and address a group too; both are answered false. EPERM means the process
    // exists but belongs to another account.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  }

  std::optional<std::string> get_env(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  std::optional<std::string> executable_path() override {
    std::string buf(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink neither ends the text with a NUL nor says when it cut it; a result that fills the
    // buffer may be cut, so none is returned.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  std::uint64_t unix_time_nanos() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // A clock set before 1970 gives 0, since the unsigned result cannot hold a negative time.
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
  }

  std::uint64_t monotonic_nanos() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
  }

  void sleep_millis(std::uint64_t ms) override {
    // Zero yields the processor instead of sleeping. Otherwise 1500 ms becomes {1 s, 500000000
    // ns}, and after a signal nanosleep is resumed with the time remaining.
    if (ms == 0) {
      sched_yield();
      return;
    }
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
  }

  Status random_bytes(std::span<unsigned char> out) override {
    size_t done = 0;
    while (done < out.size()) {
      // getrandom may return fewer bytes than asked, so it is called until the span is full.
      ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error("getrandom: "));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }
};

}  // namespace

namespace fs {
void PinnedFolder::release() {
  // Setting -1 afterwards makes a second release, or one after the handle was already given up, do
  // nothing.
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}
}  // namespace fs

Env& Env::Default() {
  // A function-local static: made on the first call, with its construction safe against concurrent
  // first calls in C++11 and later.
  static PosixEnv env;
  return env;
}

}  // namespace pellor
