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
};

[[nodiscard]] Result<FileAccess> get_file_access(const std::string& path);

// Gives `path` the access of another file: owner first (a change of owner can
// clear set-id bits), then the permission bits. The owner is changed only when
// it differs, so a non-privileged caller replacing its own file succeeds.
[[nodiscard]] Status set_file_access(const std::string& path, const FileAccess& access);

// fs::is_not_permitted (fs.h) tells whether `e` says the caller lacks the
// privilege for a change, as one who is neither root nor the owner does when
// giving a file to its owner.

}  // namespace pellor::fs
