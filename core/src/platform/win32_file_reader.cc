/*
 * Windows side of FileReader: opens a disk file for sequential reading and keeps the handle as an
 * int, -1 when there is none or it was moved away; the destructor and move assignment close it.
 */
#include "platform/win32_util.h"

#include "platform/file_reader.h"
#include "platform/os.h"

namespace pellor::fs {

Result<FileReader> FileReader::open(const std::string& path) {
  HANDLE h = win32::open_file(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
  if (h == INVALID_HANDLE_VALUE) return fail(os::last_os_error());
  // Wrapped before the type check, so the reader's destructor closes the handle when that check
  // fails.
  FileReader reader(win32::handle_to_int(h));
  // Only files on a disk: a pipe or a device could hang the reader or never end.
  if (GetFileType(h) != FILE_TYPE_DISK) return fail(ErrorKind::InvalidInput, "not a regular file");
  return reader;
}

FileReader::FileReader(FileReader&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) CloseHandle(win32::int_to_handle(fd_));
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) CloseHandle(win32::int_to_handle(fd_));
}

Result<size_t> FileReader::read(char* buffer, size_t size) {
  DWORD got = 0;
  // Each call asks for at most 0x40000000 bytes so the size fits a DWORD; callers may get fewer
  // bytes and must loop, and 0 means the end of the file.
  const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  if (!ReadFile(win32::int_to_handle(fd_), buffer, want, &got, nullptr)) return fail(os::last_os_error());
  return static_cast<size_t>(got);
}

}  // namespace pellor::fs
