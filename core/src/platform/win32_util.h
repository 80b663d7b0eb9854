// Helpers shared by the Windows files of the platform layer only.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace pellor::win32 {

// UTF-8 path or text to UTF-16 for the W functions; invalid UTF-8 or a NUL is an
// error, since it would name some other file.
[[nodiscard]] Result<std::wstring> widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes its generalized three-byte form,
// which is not valid UTF-8, so callers that check their input still see it.
std::string narrow(std::wstring_view text);
// A path for the W functions: an absolute one in its form without a length
// limit (winpath::long_path_form), any other as it is. An absolute path with a
// device name in it (winpath::reserved_device_component) is InvalidInput
// "<name> is a device name on Windows, not a file name".
[[nodiscard]] Result<std::wstring> widen_path(std::string_view utf8);

// The thread's last error after a call on `path`, with "path not found" taken
// for "not found" only when the parent folder is missing (win::is_not_found_code).
Error path_error(const std::string& path);

// Handles are kept in the int members of the shared headers: the system
// guarantees that their significant bits fit in 32 (HandleToLong / LongToHandle).
inline int handle_to_int(HANDLE h) { return h == INVALID_HANDLE_VALUE ? -1 : HandleToLong(h); }
inline HANDLE int_to_handle(int v) { return v < 0 ? INVALID_HANDLE_VALUE : LongToHandle(v); }
inline int socket_to_int(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }
inline SOCKET int_to_socket(int v) { return v < 0 ? INVALID_SOCKET : static_cast<SOCKET>(v); }

// Every open of ours lets others read, write, rename and delete meanwhile, as on POSIX.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// CreateFileW of a UTF-8 path; INVALID_HANDLE_VALUE with the thread's last error set.
HANDLE open_file(const std::string& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL,
                 DWORD share = kShareAll, SECURITY_ATTRIBUTES* security = nullptr);

// Writes every byte with WriteFile.
[[nodiscard]] Status write_all(HANDLE h, std::string_view data);

// Winsock is started once, on the first use of a socket or the resolver.
void ensure_winsock();

}  // namespace pellor::win32
