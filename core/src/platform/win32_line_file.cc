/*
 * Cuts a file back to just after its last line break, so a final line without one is dropped. A
 * missing file, a non-disk handle, an empty file or a file already ending in '\n' is left
 * unchanged. read_at reads at an absolute offset passed through OVERLAPPED, and
 * drop_unterminated_last_line uses it to scan backwards in 64 KiB blocks before setting the new
 * end of file.
 */
#include "platform/win32_util.h"

#include "platform/line_file.h"
#include "platform/os.h"

namespace pellor::fs {
namespace {

Result<DWORD> read_at(HANDLE h, char* buf, DWORD n, std::uint64_t at) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(at);
  ov.OffsetHigh = static_cast<DWORD>(at >> 32);
  DWORD got = 0;
  if (!ReadFile(h, buf, n, &got, &ov) && GetLastError() != ERROR_HANDLE_EOF) return fail(os::last_os_error());
  return got;
}

}  // namespace

Status drop_unterminated_last_line(const std::string& path) {
  HANDLE h = win32::open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    Error e = os::last_os_error();
    if (e.is_not_found()) return {};
    return fail(std::move(e));
  }
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  LARGE_INTEGER size{};
  if (GetFileType(h) != FILE_TYPE_DISK) return {};
  if (!GetFileSizeEx(h, &size)) return fail(os::last_os_error());
  if (size.QuadPart == 0) return {};

  char buf[65536];
  std::uint64_t end = static_cast<std::uint64_t>(size.QuadPart);
  PELLOR_TRY(last, read_at(h, buf, 1, end - 1));
  if (last == 1 && buf[0] == '\n') return {};
  std::uint64_t keep = 0;
  while (end > 0) {
    std::uint64_t start = end > sizeof buf ? end - sizeof buf : 0;
    PELLOR_TRY(got, read_at(h, buf, static_cast<DWORD>(end - start), start));
    bool found = false;
    for (DWORD i = got; i > 0; --i) {
      if (buf[i - 1] == '\n') {
        // keep is one past the newline; if there is none anywhere it stays 0 and the file is
        // emptied. For "a\nbc" (size 4) the block finds '\n' at i = 2, so keep = 2 and "a\n"
        // remains.
        keep = start + i;
        found = true;
        break;
      }
    }
    if (found) break;
    end = start;
  }
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = static_cast<LONGLONG>(keep);
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) return fail(os::last_os_error());
  return {};
}

}  // namespace pellor::fs
