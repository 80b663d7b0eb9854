// File system access. Paths are UTF-8 text; "/" separates on POSIX.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "platform/file.h"

namespace pellor::fs {

struct DirEntry {
  std::string name;  // file name only, no folder
  bool is_dir = false;
  bool is_file = false;  // regular file
  bool is_link = false;  // the entry itself is a link (is_dir/is_file: what it leads to)
};

struct FileInfo {
  bool is_dir = false;
  bool is_file = false;
  std::uint64_t size = 0;
  std::int64_t mtime_unix = 0;
  std::uint32_t mtime_nanos = 0;  // within that second
};

// A name itself (a link is not followed), as the rules for the service's own
// folders and files look at it.
struct PathFacts {
  bool is_link = false;
  bool is_dir = false;
  bool is_file = false;  // regular file
  bool has_owner = true;  // false where files carry no owner id and mode bits (Windows)
  std::uint32_t owner = 0;
  unsigned mode = 0;  // permission bits
  std::uint64_t links = 1;
  std::uint64_t size = 0;
  std::uint64_t allocated = 0;  // bytes of storage the file holds
};

// Whole-file read. A folder is an error (InvalidInput). Links::Refuse for the
// service's own files (Env::open_own).
[[nodiscard]] Result<std::string> read_file(const std::string& path, Links links = Links::Follow);

// Longest file name (one component) the file systems we run on accept.
inline constexpr size_t kMaxNameBytes = 255;

// The one write operation of Env::Default() (platform/file.h tells the ways).
[[nodiscard]] Status write_file(const std::string& path, std::string_view data, const WriteOptions& options = {});
[[nodiscard]] Status write_file(const std::string& path, const ByteProducer& produce,
                                const WriteOptions& options = {});

// The file a path names once every link on the way is followed (absolute).
[[nodiscard]] Result<std::string> resolve_links(const std::string& path);
// Whether `path` is `folder` or lies below it, compared as text: both as
// resolve_links gives them.
bool is_within(std::string_view path, std::string_view folder);

// Opens for appending (creating the file when absent) and writes `data` with
// one write call, so concurrent appenders never interleave inside a line
// (Env::append_file).
[[nodiscard]] Status append_file(const std::string& path, std::string_view data, const AppendOptions& options = {});

// Creates the folder and every missing parent; an existing folder is fine.
// `mode` applies to folders this call creates.
[[nodiscard]] Status create_dirs(const std::string& path, unsigned mode = 0755);

// Entries of a folder without "." and "..", in no particular order. A folder that
// cannot be opened or read to its end is an error, never a shorter listing.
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
