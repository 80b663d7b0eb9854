/*
 * Identifies a file by its device and inode numbers.
 */
#include <sys/stat.h>

#include "platform/file_id.h"
#include "platform/os.h"

namespace pellor::fs {

Result<FileId> file_id(const std::string& path) {
  struct stat st{};
  // An empty path stands for the current folder.
  if (::stat(path.empty() ? "." : path.c_str(), &st) != 0) return fail(os::last_os_error());
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace pellor::fs
