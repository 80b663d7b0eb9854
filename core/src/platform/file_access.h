// Who may read and write a file: kept when a file is replaced by a new one, so a
// rewrite through a temporary name does not widen or change its access.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"
#include "platform/fs.h"

namespace pellor::fs {

// Permission bits and owner on POSIX. Windows files carry an ACL instead, and
// `has_mode_bits` is false there: `mode` is then only the default for new files.
struct FileAccess {
  unsigned mode = 0644;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  bool has_mode_bits = true;
  // Windows: the file's access list as a self-relative security descriptor, for
  // WriteOptions::security, so that a replacement or copy has it from its creation on.
  std::string security{};
};

[[nodiscard]] Result<FileAccess> get_file_access(const std::string& path);

// Gives `path` the access of another file: owner first (a change of owner can
// clear set-id bits), then the permission bits. The owner is changed only when
// it differs, so a non-privileged caller replacing its own file succeeds.
[[nodiscard]] Status set_file_access(const std::string& path, const FileAccess& access);

// Limits a secret or its folder to the system, the administrators and the
// account that runs this, with nothing inherited from above (Windows access
// list; a folder's rules pass on to what is made in it). On POSIX the mode
// given at creation already does this, and nothing is changed.
[[nodiscard]] Status make_private(const std::string& path);

// Who beyond the owner may read `path`, as a warning names them: "" for no
// one, "mode 0644" on POSIX (group or other read bits), the groups on Windows
// ("Users", "Everyone", "Authenticated Users").
[[nodiscard]] Result<std::string> readers_beyond_owner(const std::string& path);

// Who beyond the system, the administrators and this account owns `path` or
// may change what is in it: "" for no one, else e.g. "owner uid 1000, mode
// 0777" or "owner HOST\\max, Users may write".
[[nodiscard]] Result<std::string> foreign_control(const std::string& path);

// fs::is_not_permitted (fs.h) tells whether `e` says the caller lacks the
// privilege for a change, as one who is neither root nor the owner does when
// giving a file to its owner.

}  // namespace pellor::fs
