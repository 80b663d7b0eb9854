// An open file, and the options of the one open and the one write of Env
// (platform/env.h). Paths are UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/file_id.h"

namespace pellor {
class Env;
}

namespace pellor::fs {

// How Env::open opens a file.
struct OpenOptions {
  enum class Access {
    Read,
    Write,
    ReadWrite,
    // Every write lands whole at the end, also with other appenders.
    Append,
    // Only to flush it to disk; a folder opens too.
    Flush,
    // Only to ask what it is; a folder opens too.
    Query,
  };
  enum class Create {
    Existing,  // NotFound when absent
    OrCreate,  // created with `mode` when absent
    New,       // AlreadyExists when the name exists; never through a link
  };
  Access access = Access::Read;
  Create create = Create::Existing;
  // Emptied on open; a device or pipe is left as it is.
  bool truncate = false;
  unsigned mode = 0644;
  // `mode` exactly, whatever the umask (POSIX only).
  bool exact_mode = false;
  // A link as the last component is refused instead of followed.
  bool refuse_links = false;
  // Anything but a regular file is refused: a folder (EISDIR-style error) or
  // else InvalidInput "not a regular file". Implies no_wait.
  bool regular_only = false;
  // A regular file with more than one link is refused (InvalidInput
  // kMoreThanOneLink); nothing is checked where the system tells no link count.
  bool single_link = false;
  // A FIFO without a peer does not block the open; reads and writes block as usual.
  bool no_wait = false;
  // Read once, front to back.
  bool sequential = false;
  // Must be a folder.
  bool folder = false;
  // A secret's new file: on Windows created with the private access list (see
  // make_private) in the creating call itself, and no one may read it while it is
  // open; on POSIX `mode` does the same.
  bool secret = false;
  // Windows: a new file's security descriptor (self-relative, as FileAccess holds
  // one), given in the creating call; empty: the folder's inherited rules.
  std::string_view security{};
};

// An open file; closed when destroyed (unchecked: use close() where a late
// write error matters).
class File {
 public:
  virtual ~File() = default;
  // Up to `n` bytes; 0 at the end.
  [[nodiscard]] virtual Result<size_t> read(char* buf, size_t n) = 0;
  [[nodiscard]] virtual Result<size_t> read_at(std::uint64_t offset, char* buf, size_t n) = 0;
  // One write call; how many bytes it took.
  [[nodiscard]] virtual Result<size_t> write_some(std::string_view data) = 0;
  // Overwrites from `offset`; later writes still go where they went before.
  [[nodiscard]] virtual Status write_at(std::uint64_t offset, std::string_view data) = 0;
  [[nodiscard]] virtual Result<std::uint64_t> size() = 0;
  [[nodiscard]] virtual Status truncate(std::uint64_t size) = 0;
  // Bytes to disk; nothing to do for a pipe or device on Windows.
  [[nodiscard]] virtual Status sync() = 0;
  // Gives the file `user`/`group`, then `mode` again (a change of owner clears
  // set-id bits). Windows files take the folder's ACL instead: nothing to do.
  [[nodiscard]] virtual Status give_owner(std::uint32_t user, std::uint32_t group, unsigned mode) = 0;
  // Blocks until this process holds the advisory exclusive lock; freed on close.
  [[nodiscard]] virtual Status lock_exclusive() = 0;
  // The same lock without waiting: false while another holder has it.
  [[nodiscard]] virtual Result<bool> try_lock_exclusive() = 0;
  // Whether a regular file (a file on a disk on Windows).
  virtual bool is_regular() const = 0;
  [[nodiscard]] virtual Result<FileIdentity> identity() = 0;
  // Closes and reports a late write error; the file is closed either way.
  [[nodiscard]] virtual Status close() = 0;

  // Every byte, write call after write call.
  [[nodiscard]] Status write_all(std::string_view data);
};

// Whether a link at a file's name is followed. The files of the service's own
// folders (index and side files, audit log, locks, spool entries, keys and
// tokens) are opened with Refuse: whoever may write in such a folder must not
// turn a link, FIFO, device or folder planted there against the service.
// Single: as Refuse, and a regular file that has further hard links is
// refused too (retention side files, spool entries): another name of it may
// be a file its maker could not otherwise have had read or changed.
enum class Links { Follow, Refuse, Single };

// The refusal of a file with further hard links: "<path>: more than one link, not used".
inline constexpr std::string_view kMoreThanOneLink = "more than one link, not used";

struct FileOwner {
  std::uint32_t user = 0;
  std::uint32_t group = 0;
};

// Receives the next piece of a file's bytes; an error ends the write.
using ByteSink = std::function<Status(std::string_view)>;
// Hands a file's bytes to the sink piece by piece; its error ends the write.
using ByteProducer = std::function<Status(const ByteSink&)>;

// How the one write operation brings bytes under a name. Except in place, the
// bytes go to a private temporary file ("<name>.<pid>-<16 hex>.tmp", created
// exclusively, never through a link, with exactly `mode`), which is flushed to
// disk and closed (close checked) before it takes the name; on any failure up
// to then it is removed and the name is left as it was.
struct WriteOptions {
  enum class How {
    // Renamed over the name; the folder is flushed.
    Replace,
    // Linked to the name, which must be free (AlreadyExists otherwise, the name
    // untouched); the folder is flushed. The name shows the file whole or not at all.
    Exclusive,
    // As Exclusive, with the private file in `staging_dir` (same file system)
    // so nothing is renamed in the name's folder: fine in an append-only
    // folder. The caller flushes the folder (sync_folder is off).
    ViaStaging,
    // The name itself is written: opened through links, created with `mode`
    // when absent, else truncated keeping its owner and mode; a device stays a
    // device and a FIFO without a reader is an error, not a wait. A regular
    // file is flushed to disk. A failure part-way leaves the file short.
    InPlace,
  };
  How how = How::Replace;
  unsigned mode = 0644;
  // Given to the new file before it takes the name (EPERM when this process
  // may not give a file away; the name is then left as it was).
  std::optional<FileOwner> owner;
  std::string staging_dir;  // ViaStaging only
  bool sync_folder = true;
  // When the folder flush after the name was given fails, the name is removed
  // again, so a failure leaves nothing under either name; an error of that
  // removal goes to `not_removed`.
  bool take_back_unsynced = false;
  std::optional<Error>* not_removed = nullptr;
  // Pieces are gathered up to this size before a write call (0: none).
  size_t buffer_bytes = 0;
  // The private file is a secret's (OpenOptions::secret), or gets this access
  // list from its creation on (OpenOptions::security; FileAccess::security).
  bool secret = false;
  std::string security{};

  static WriteOptions replace(unsigned mode = 0644) { return with(How::Replace, mode); }
  static WriteOptions replace(unsigned mode, FileOwner owner) {
    WriteOptions o = with(How::Replace, mode);
    o.owner = owner;
    return o;
  }
  static WriteOptions exclusive(unsigned mode = 0644) { return with(How::Exclusive, mode); }
  // A key or token: Exclusive, mode 0600, private from its first byte.
  static WriteOptions exclusive_secret() {
    WriteOptions o = with(How::Exclusive, 0600);
    o.secret = true;
    return o;
  }
  static WriteOptions via_staging(std::string staging_dir, unsigned mode = 0644) {
    WriteOptions o = with(How::ViaStaging, mode);
    o.staging_dir = std::move(staging_dir);
    o.sync_folder = false;
    return o;
  }
  static WriteOptions in_place(unsigned mode = 0644) { return with(How::InPlace, mode); }
  static WriteOptions with(How how, unsigned mode) {
    WriteOptions o;
    o.how = how;
    o.mode = mode;
    return o;
  }
};

// A file of the one write operation (Env::begin_write) being written front to
// back, for files too large to build in memory; it gets a name only through
// publish(). Destroyed unpublished it is closed and its private file removed
// (in place: closed, the file left as far as it got).
class WritableFile {
 public:
  WritableFile(WritableFile&& other) noexcept;
  WritableFile& operator=(WritableFile&&) = delete;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  ~WritableFile();

  // Buffered as the options say; errors may surface at a later call.
  [[nodiscard]] Status append(std::string_view data);
  // Overwrites bytes already appended, from `offset`.
  [[nodiscard]] Status write_at(std::uint64_t offset, std::string_view data);
  // Writes what is gathered, flushes the file to disk and closes it (checked).
  [[nodiscard]] Status finish();
  // finish() when not done yet, then gives the file the name `path` as the
  // options say and flushes its folder. Any failure discards the private file.
  [[nodiscard]] Status publish(const std::string& path);

 private:
  friend class pellor::Env;
  WritableFile(Env& env, std::unique_ptr<File> file, std::string tmp, WriteOptions options);
  [[nodiscard]] Status flush_buffer();
  [[nodiscard]] Status closed() const;
  void discard();

  Env* env_;
  std::unique_ptr<File> file_;
  std::string tmp_;  // the private name; empty in place and once published
  WriteOptions options_;
  std::string buffer_;
  bool finished_ = false;
  bool published_ = false;
};

struct AppendOptions {
  // The file flushed to disk and, when this append created it, its folder too.
  bool durable = false;
};

}  // namespace pellor::fs
