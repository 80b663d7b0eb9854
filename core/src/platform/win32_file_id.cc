/*
 * Identifies a file or folder by its volume serial number and 64-bit file index, so that two paths
 * can be compared as the same object.
 */
#include "platform/win32_util.h"

#include "platform/file_id.h"
#include "platform/os.h"

namespace pellor::fs {

Result<FileId> file_id(const std::string& path) {
  // Backup semantics: folders open too; links are followed.
  HANDLE h = win32::open_file(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return fail(os::last_os_error());
  BY_HANDLE_FILE_INFORMATION info{};
  BOOL ok = GetFileInformationByHandle(h, &info);
  // The error is taken before CloseHandle, which may overwrite the last error.
  Error e = ok ? Error{} : os::last_os_error();
  CloseHandle(h);
  if (!ok) return fail(std::move(e));
  // High 1 and low 2 give the index 0x100000002.
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace pellor::fs
