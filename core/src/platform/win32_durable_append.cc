/*
 * Appends bytes to a file and forces them to disk before returning, and flushes the folder too
 * when this call created the file, so the new entry survives a power cut.
 */
#include "platform/win32_util.h"

#include "platform/durable_append.h"
#include "platform/fs.h"
#include "platform/os.h"

namespace pellor::fs {

Status append_file_durable(const std::string& path, std::string_view data) {
  bool created = false;
  HANDLE h = win32::open_file(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_EXISTING);
  // Trying OPEN_EXISTING first is what tells whether the file is new.
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
    h = win32::open_file(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
    created = h != INVALID_HANDLE_VALUE;
  }
  if (h == INVALID_HANDLE_VALUE) return fail(os::last_os_error());
  Status result = win32::write_all(h, data);
  if (result && !FlushFileBuffers(h)) result = fail(os::last_os_error());
  // A close failure is reported only when the write and flush succeeded, so the first error wins.
  if (!CloseHandle(h) && result) result = fail(os::last_os_error());
  if (!result) return result;
  if (created) {
    std::string folder = parent_path(path);
    return sync_dir(folder.empty() ? "." : folder);
  }
  return {};
}

}  // namespace pellor::fs
