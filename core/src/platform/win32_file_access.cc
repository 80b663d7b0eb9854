#include "platform/win32_util.h"

#include "platform/file_access.h"
#include "platform/fs.h"
#include "platform/os.h"

namespace pellor::fs {

// Access on Windows is the folder's inherited ACL, which a replacing file gets
// as well; there are no permission bits or owner ids to carry over.
Result<FileAccess> get_file_access(const std::string& path) {
  auto wide = win32::widen(path);
  if (!wide) return fail(wide.error());
  if (GetFileAttributesW(wide->c_str()) == INVALID_FILE_ATTRIBUTES) return fail(os::last_os_error());
  FileAccess access;
  access.has_mode_bits = false;
  return access;
}

Status set_file_access(const std::string& path, const FileAccess&) {
  auto wide = win32::widen(path);
  if (!wide) return fail(wide.error());
  if (GetFileAttributesW(wide->c_str()) == INVALID_FILE_ATTRIBUTES) return fail(os::last_os_error());
  return {};
}

}  // namespace pellor::fs
