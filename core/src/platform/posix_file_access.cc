/*
 * Reads and sets a path's permission bits, owning user and group, following links.
 */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_access.h"
#include "platform/os.h"

namespace pellor::fs {

Result<FileAccess> get_file_access(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os::last_os_error());
  // 07777 keeps the permission, set-id and sticky bits and drops the file type.
  return FileAccess{static_cast<unsigned>(st.st_mode & 07777), static_cast<std::uint32_t>(st.st_uid),
                    static_cast<std::uint32_t>(st.st_gid)};
}

Status set_file_access(const std::string& path, const FileAccess& access) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os::last_os_error());
  // chown runs only on a change, so a caller without that right still succeeds when ownership
  // stays the same.
  if (st.st_uid != access.owner || st.st_gid != access.group) {
    if (::chown(path.c_str(), static_cast<uid_t>(access.owner), static_cast<gid_t>(access.group)) != 0)
      return fail(os::last_os_error());
  }
  // The mode comes after the chown, which may clear set-id bits.
  if (::chmod(path.c_str(), static_cast<mode_t>(access.mode)) != 0) return fail(os::last_os_error());
  return {};
}

}  // namespace pellor::fs
