/*
 * Converts between UTF-8 and the UTF-16 of the W functions, turns absolute paths into their long
 * form after refusing device names in them, and opens, writes and reports errors for files named
 * in UTF-8. open_file and path_error both go through widen_path, and open_file leaves a code in
 * the thread's last error, so last_os_error and path_error can read it afterwards. ensure_winsock
 * starts Winsock on its first call.
 */
#include "platform/win32_util.h"

#include "platform/fs.h"
#include "platform/os.h"
#include "platform/utf8.h"
#include "platform/win_path.h"
#include "platform/win_rules.h"

namespace pellor::win32 {

Result<std::wstring> widen(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return fail(os::os_error(ERROR_INVALID_NAME));
  if (utf8.empty()) return std::wstring();
  // The first call only measures the UTF-16 length; MB_ERR_INVALID_CHARS makes bad UTF-8 fail here
  // with n of 0.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return fail(os::last_os_error());
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = static_cast<std::uint16_t>(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      char32_t lo = static_cast<std::uint16_t>(text[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; a high unit without a
        // low one after it passes through unchanged.
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    append_utf8(out, c);
  }
  return out;
}

Result<std::wstring> widen_path(std::string_view utf8) {
  // The long form would make such a name a file that the usual tools cannot remove.
  if (const std::string device = winpath::reserved_device_component(utf8); !device.empty())
    return fail(ErrorKind::InvalidInput, device + " is a device name on Windows, not a file name");
  return widen(winpath::long_path_form(utf8));
}

Error path_error(const std::string& path) {
  Error e = os::last_os_error();
  // The error is read first, since the attribute lookup below changes the thread's last error.
  if (e.os_code != ERROR_PATH_NOT_FOUND) return e;
  const std::string parent = winpath::parent_path(path);
  bool parent_is_folder = false;
  if (auto wide = widen_path(parent.empty() ? std::string(".") : parent)) {
    const DWORD a = GetFileAttributesW(wide->c_str());
    parent_is_folder = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  // For "C:\a\b" with C:\a an existing folder the kind becomes Other; with C:\a missing it keeps
  // the kind os_error gave.
  if (!win::is_not_found_code(e.os_code, parent_is_folder)) e.kind = ErrorKind::Other;
  return e;
}

HANDLE open_file(const std::string& path, DWORD access, DWORD disposition, DWORD flags, DWORD share,
                 SECURITY_ATTRIBUTES* security) {
  auto wide = widen_path(path.empty() ? std::string(".") : path);
  if (!wide) {
    // The refusal becomes a last error, its own code or ERROR_INVALID_NAME when it has none, so
    // the caller reads it as it would after a failed CreateFileW.
    SetLastError(static_cast<DWORD>(wide.error().os_code ? wide.error().os_code : ERROR_INVALID_NAME));
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(wide->c_str(), access, share, security, disposition, flags, nullptr);
}

Status write_all(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = data.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(data.size());
    DWORD done = 0;
    if (!WriteFile(h, data.data(), chunk, &done, nullptr)) return fail(os::last_os_error());
    // A write that moves no bytes fails instead of looping forever.
    if (done == 0) return fail(ErrorKind::Other, "failed to write whole buffer");
    data.remove_prefix(done);
  }
  return {};
}

void ensure_winsock() {
  // A function-local static runs the lambda once, even across threads; a failed start is not tried
  // again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace pellor::win32
