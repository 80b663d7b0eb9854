// The one door to the operating system for files, folders, locks, the process
// and the clock. Env::Default() is the platform's own; a test may hand code
// that takes an Env& one that fails where it wants. The free functions of
// fs.h, os.h and the other platform headers go to Env::Default().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/file.h"
#include "platform/file_access.h"
#include "platform/file_id.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/pinned_folder.h"

namespace pellor {

class Env {
 public:
  // The platform's one instance.
  static Env& Default();
  virtual ~Env() = default;

  // ---- files: every open of a file goes through here
  [[nodiscard]] virtual Result<std::unique_ptr<fs::File>> open(const std::string& path,
                                                               const fs::OpenOptions& options) = 0;

  // The one write operation (fs::WriteOptions tells the ways): a file
  // written piece by piece, published once whole ...
  [[nodiscard]] Result<fs::WritableFile> begin_write(const std::string& path, const fs::WriteOptions& options);
  // ... or whole at once, from bytes or from a producer (a throw from it also
  // removes the private file).
  [[nodiscard]] Status write_file(const std::string& path, std::string_view data, const fs::WriteOptions& options);
  [[nodiscard]] Status write_file(const std::string& path, const fs::ByteProducer& produce,
                                  const fs::WriteOptions& options);

  // A file of the service's own folders (fs::Links::Refuse): `options` with
  // links refused and only a regular file taken, never waiting on a FIFO. A
  // refusal names the path: "<path>: a link, not followed", "<path>: a folder,
  // not a regular file", "<path>: not a regular file" (InvalidInput).
  [[nodiscard]] Result<std::unique_ptr<fs::File>> open_own(const std::string& path, fs::OpenOptions options);

  // Opens for appending (creating the file, mode 0600, when absent) and writes
  // `data` with one write call, so concurrent appenders never interleave inside
  // a line; a short write that cannot be completed is taken back. Durable: see
  // AppendOptions. The file is closed in every case. Appends go only to the
  // service's own files: opened as open_own does.
  [[nodiscard]] Status append_file(const std::string& path, std::string_view data, const fs::AppendOptions& options);

  // Whole-file read of a regular file; Links::Refuse opens as open_own does.
  [[nodiscard]] Result<std::string> read_file(const std::string& path, fs::Links links = fs::Links::Follow);
  // The exclusive lock on `path` (created, mode 0600, when absent; opened as
  // open_own does). While another process holds it, it is tried again until
  // `wait_millis` have passed, then TimedOut "<path>: held by another process".
  [[nodiscard]] Result<os::FileLock> lock_file(const std::string& path, std::uint64_t wait_millis = os::kLockWaitMillis);
  // As lock_file, but none at once when another holder has the lock.
  [[nodiscard]] Result<std::optional<os::FileLock>> try_lock_file(const std::string& path);
  [[nodiscard]] Status sync_dir(const std::string& path);
  [[nodiscard]] Status sync_file(const std::string& path);

  // ---- folders and names
  [[nodiscard]] virtual Status create_dirs(const std::string& path, unsigned mode) = 0;
  // Every entry but "." and ".."; a folder that cannot be read to its end is the error.
  [[nodiscard]] virtual Result<std::vector<fs::DirEntry>> list_dir(const std::string& path) = 0;
  [[nodiscard]] virtual Result<fs::FileInfo> stat_path(const std::string& path) = 0;
  virtual bool exists(const std::string& path) = 0;
  virtual bool name_exists(const std::string& path) = 0;
  virtual bool is_dir(const std::string& path) = 0;
  [[nodiscard]] virtual Status remove_file(const std::string& path) = 0;
  // Replaces `to`.
  [[nodiscard]] virtual Status rename_path(const std::string& from, const std::string& to) = 0;
  // Gives the file `from` the name `to` without ever replacing (AlreadyExists);
  // the name `from` is gone afterwards.
  [[nodiscard]] virtual Status link_new(const std::string& from, const std::string& to) = 0;
  // AlreadyExists when the name exists, a dangling link included.
  [[nodiscard]] virtual Status check_name_free(const std::string& path) = 0;
  // Whether `path` itself is a folder of this process's account, no link to
  // one: InvalidInput "<path>: a link, not followed", "<path>: not a folder",
  // "<path>: owned by another account" otherwise. A folder whose owner lets
  // no one else in; its mode is tightened to 0700 here when it is wider.
  [[nodiscard]] virtual Status check_own_folder(const std::string& path) = 0;
  // Makes the folder `real_path` (a path without links, as resolve_links
  // gives it) and its missing parents (`mode`), one name at a time from the
  // root, never through a link: one swapped in on the way is refused
  // (InvalidInput "<path>: a link on the way, not followed"). The folder stays
  // held open, and names joined to the result's path() lead into it whatever
  // happens on the path meanwhile (Linux: through /proc/self/fd).
  [[nodiscard]] virtual Result<fs::PinnedFolder> make_pinned_folder(const std::string& real_path, unsigned mode) = 0;
  // The name itself, not followed; a missing name is NotFound.
  [[nodiscard]] virtual Result<fs::PathFacts> path_facts(const std::string& path) = 0;
  // A file moved in from another folder takes the access rules of its new one.
  [[nodiscard]] virtual Status adopt_folder_access(const std::string& path) = 0;
  [[nodiscard]] virtual Status set_mode(const std::string& path, unsigned mode) = 0;
  [[nodiscard]] virtual Result<std::string> resolve_links(const std::string& path) = 0;
  [[nodiscard]] virtual Result<fs::FileId> file_id(const std::string& path) = 0;
  [[nodiscard]] virtual Result<fs::FileAccess> get_file_access(const std::string& path) = 0;
  [[nodiscard]] virtual Status set_file_access(const std::string& path, const fs::FileAccess& access) = 0;
  virtual bool is_not_permitted(const Error& e) = 0;
  // See file_access.h.
  [[nodiscard]] virtual Status make_private(const std::string& path) = 0;
  [[nodiscard]] virtual Result<std::string> readers_beyond_owner(const std::string& path) = 0;
  [[nodiscard]] virtual Result<std::string> foreign_control(const std::string& path) = 0;

  // ---- process and clock
  virtual std::uint32_t process_id() = 0;
  // The account whose rights this process uses; none where files carry no owner id (Windows).
  virtual std::optional<std::uint32_t> effective_user() = 0;
  // The account's name ("keepd"), or "uid 1000" when it has none.
  virtual std::string account_name(std::uint32_t id) = 0;
  // Whether a process with this id runs now (one of another account too).
  virtual bool process_alive(std::uint32_t pid) = 0;
  virtual std::optional<std::string> get_env(const std::string& name) = 0;
  virtual std::optional<std::string> executable_path() = 0;
  virtual std::uint64_t unix_time_nanos() = 0;
  virtual std::uint64_t monotonic_nanos() = 0;
  virtual void sleep_millis(std::uint64_t ms) = 0;
  [[nodiscard]] virtual Status random_bytes(std::span<unsigned char> out) = 0;

 private:
  // A new, empty private file beside `near` (see WriteOptions).
  struct TempFile {
    std::unique_ptr<fs::File> file;
    std::string path;
  };
  [[nodiscard]] Result<TempFile> create_temp_file(const std::string& near, const fs::WriteOptions& write);
};

}  // namespace pellor
