/*
 * Windows half of ReplacingFileWriter: writes the buffer, flushes and closes the temporary file,
 * and removes it if it was never published.
 */
#include "platform/win32_util.h"

#include "platform/file_writer.h"
#include "platform/fs.h"
#include "platform/os.h"

namespace pellor::fs {

ReplacingFileWriter::~ReplacingFileWriter() {
  if (fd_ >= 0) CloseHandle(win32::int_to_handle(fd_));
  if (!tmp_.empty()) (void)remove_file(tmp_);
}

Error ReplacingFileWriter::closed_error() { return os::os_error(ERROR_INVALID_HANDLE); }

Status ReplacingFileWriter::flush_buffer() {
  if (auto s = win32::write_all(win32::int_to_handle(fd_), buffer_); !s) return s;
  // Cleared only after a full write; on failure the bytes stay buffered.
  buffer_.clear();
  return {};
}

Status ReplacingFileWriter::close_durably() {
  HANDLE h = win32::int_to_handle(fd_);
  if (!FlushFileBuffers(h)) return fail(os::last_os_error());
  // Set before CloseHandle, so the destructor never closes this handle again, even when the close
  // fails.
  fd_ = -1;
  if (!CloseHandle(h)) return fail(os::last_os_error());
  return {};
}

}  // namespace pellor::fs
