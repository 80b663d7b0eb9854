// Identity of a file system object, so walks that follow links can tell a
// folder they have already been in.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "error.h"

namespace pellor::fs {

struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  auto operator<=>(const FileId&) const = default;
};

// An open file's identity and how many names (hard links) it has.
struct FileIdentity {
  FileId id;
  std::uint64_t names = 1;
};

// The identity of what `path` names, following links.
[[nodiscard]] Result<FileId> file_id(const std::string& path);

}  // namespace pellor::fs
