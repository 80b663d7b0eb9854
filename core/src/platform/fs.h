// File system access. Paths are UTF-8 text; "/" separates on POSIX.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace pellor::fs {

struct DirEntry {
  std::string name;  // file name only, no folder
  bool is_dir = false;
  bool is_file = false;  // regular file
};

struct FileInfo {
  bool is_dir = false;
  bool is_file = false;
  std::uint64_t size = 0;
  std::int64_t mtime_unix = 0;
};

// Whole-file read. A folder is an error (InvalidInput).
[[nodiscard]] Result<std::string> read_file(const std::string& path);

// Longest file name (one component) the file systems we run on accept.
inline constexpr size_t kMaxNameBytes = 255;

// A new, empty temporary file beside `path`: "<name>.<pid>-<16 hex>.tmp" (the
// name part shortened to fit), created exclusively and never through a link,
// with exactly `mode`. The caller owns `fd` (close it) and removes `path` on failure.
struct TempFile {
  int fd = -1;
  std::string path;
};
[[nodiscard]] Result<TempFile> create_temp_file(const std::string& path, unsigned mode);

// The one way to write a file that must never be seen half-written: the bytes
// go to a private temporary file (create_temp_file), are flushed to disk, and
// the file is renamed over `path`; the folder is then flushed so the rename
// survives a power cut. On failure the temporary file is removed and `path`
// is left as it was.
[[nodiscard]] Status write_file_atomic(const std::string& path, std::string_view data, unsigned mode = 0644);
// Older form: `tmp_path` is ignored, a private temporary name is used.
[[nodiscard]] Status write_file_atomic(const std::string& path, const std::string& tmp_path,
                                       std::string_view data);

// As above, and the new file is given `owner` before it takes the name, so the
// name never shows a file of the wrong owner. Fails (EPERM, the name left as it
// was) when this process may not give a file away.
struct FileOwner {
  std::uint32_t user = 0;
  std::uint32_t group = 0;
};
[[nodiscard]] Status write_file_atomic(const std::string& path, std::string_view data, unsigned mode,
                                       const FileOwner& owner);

// Writes `path` itself: opened through links, created with `mode` when absent,
// else truncated and keeping its owner and mode; a device stays a device. A
// regular file is flushed to disk. A FIFO without a reader is an error, not a
// wait. A failure part-way leaves the file short.
[[nodiscard]] Status write_file_in_place(const std::string& path, std::string_view data, unsigned mode = 0644);

// The file a path names once every link on the way is followed (absolute).
[[nodiscard]] Result<std::string> resolve_links(const std::string& path);

// Receives the next piece of a file's bytes; an error ends the write.
using ByteSink = std::function<Status(std::string_view)>;
// Hands a file's bytes to the sink piece by piece; its error ends the write.
using ByteProducer = std::function<Status(const ByteSink&)>;

// write_file_atomic for a new file whose bytes come piece by piece, so that a
// large file is never held whole: private temporary file, every piece, fsync,
// checked close, rename to `path`, fsync of the folder. `path` must be a fresh
// name: when the folder flush after the rename fails, the file is removed
// again, so that a failure leaves nothing under either name; when that removal
// fails too, `not_removed` receives its error. An exception from `produce`
// also removes the temporary file.
[[nodiscard]] Status write_new_file_streamed(const std::string& path, const ByteProducer& produce, unsigned mode,
                                             std::optional<Error>& not_removed);

// Creates `path` only when it does not exist (AlreadyExists otherwise), with
// the given POSIX-style mode, holding all bytes flushed to disk. The file
// appears whole or not at all, even when the process is killed half-way.
[[nodiscard]] Status create_file_exclusive(const std::string& path, std::string_view data,
                                           unsigned mode);

// A file too large to build in memory, written front to back into a private
// temporary file (create_temp_file beside `near_path`) and brought under its
// final name only by publish(), which flushes it to disk and links it there
// without replacing (as create_file_exclusive). Destroyed unpublished, it
// removes its temporary file: no final name ever holds a partial file.
class PendingFile {
 public:
  [[nodiscard]] static Result<PendingFile> create(const std::string& near_path, unsigned mode);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Buffered; errors may surface at a later call.
  [[nodiscard]] Status append(std::string_view data);
  // Overwrites bytes already appended, from `offset`.
  [[nodiscard]] Status write_at(std::uint64_t offset, std::string_view data);
  // AlreadyExists-style error (EEXIST) when `path` exists; the file is then discarded.
  [[nodiscard]] Status publish(const std::string& path);

 private:
  PendingFile(int fd, std::string tmp) : fd_(fd), tmp_(std::move(tmp)) {}
  [[nodiscard]] Status flush();
  // Platform part: unbuffered write at the end; flushing, closing and giving the
  // final name (never replacing); closing and removing the file.
  [[nodiscard]] Status write_raw(std::string_view data);
  [[nodiscard]] Status move_in(const std::string& path);
  void discard();
  int fd_ = -1;
  std::string tmp_;
  std::string buffer_;
};

// Creates `path` only when it does not exist (AlreadyExists otherwise), without
// renaming anything in its folder: the bytes go to a private temporary file in
// `staging_dir` (same file system), are flushed, and get their final name by
// link(). Works in an append-only folder. The caller flushes the folder of `path`.
[[nodiscard]] Status create_file_via_staging(const std::string& path, const std::string& staging_dir,
                                             std::string_view data, unsigned mode);

// Opens for appending (creating the file when absent) and writes `data` with
// one write call, so concurrent appenders never interleave inside a line.
[[nodiscard]] Status append_file(const std::string& path, std::string_view data);

// Creates the folder and every missing parent; an existing folder is fine.
// `mode` applies to folders this call creates.
[[nodiscard]] Status create_dirs(const std::string& path, unsigned mode = 0755);

// Entries of a folder without "." and "..", in no particular order. An entry that
// cannot be read is left out; only a folder that cannot be opened is an error.
[[nodiscard]] Result<std::vector<DirEntry>> list_dir(const std::string& path);

[[nodiscard]] Result<FileInfo> stat_path(const std::string& path);
bool exists(const std::string& path);
// Whether the name itself exists, a dangling link included.
bool name_exists(const std::string& path);
bool is_dir(const std::string& path);

[[nodiscard]] Status remove_file(const std::string& path);
// The system refused the operation whatever the permissions (EPERM): an
// append-only or immutable file or folder, or a change of owner by one who is
// neither root nor the owner.
bool is_not_permitted(const Error& e);
[[nodiscard]] Status rename_path(const std::string& from, const std::string& to);
// Flushes a folder's entries (after a rename or create that must be durable).
[[nodiscard]] Status sync_dir(const std::string& path);
// Flushes a file's bytes (or a folder's entries) to disk.
[[nodiscard]] Status sync_file(const std::string& path);
// Copies a file's bytes to a new file `to` (which must not exist), flushed to disk.
[[nodiscard]] Status copy_file(const std::string& from, const std::string& to);
[[nodiscard]] Status set_mode(const std::string& path, unsigned mode);

// Path text helpers for this platform's separator: "/" on POSIX; on Windows "\"
// is inserted and both "\" and "/" separate.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif
bool is_separator(char c);
// a joined with b by one separator (none added when a is empty or ends with one).
std::string join_path(std::string_view a, std::string_view b);
// Parent folder text, or "" when the path has none (a bare name, "", "/").
std::string parent_path(std::string_view p);
// Last component of a path.
std::string file_name(std::string_view p);
// Whether the path is absolute on this platform.
bool is_absolute(std::string_view p);
// A root and nothing else: "/" (any number of them); on Windows "C:\", "\\server\share\".
bool is_bare_root(std::string_view p);
// `path` read against the folder `base`: an absolute path stays, a relative one goes
// below `base` (on Windows also the drive rules of winpath::resolve_path).
std::string resolve_path(std::string_view base, std::string_view path);

}  // namespace pellor::fs
