#include "platform/win32_util.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/os.h"
#include "platform/win_rules.h"

namespace pellor::os {

// Sockets and handles have no per-process limit to raise here.
void raise_descriptor_limit() {}
std::optional<std::uint64_t> descriptor_limit() { return std::nullopt; }

std::string account_name() {
  wchar_t name[257];
  DWORD n = 257;
  if (GetUserNameW(name, &n) && n > 1) return win32::narrow(std::wstring_view(name, n - 1));
  return "the current account";
}

namespace {

// FormatMessage knows no texts for these under every system (Wine gives none);
// the texts are the system's own.
struct SocketText {
  int code;
  const char* text;
};
constexpr SocketText kSocketTexts[] = {
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, "The file handle supplied is not valid."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10036, "A blocking operation is currently executing."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10040, "A message sent on a datagram socket was larger than the internal message buffer or some other "
            "network limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10052, "The connection has been broken due to keep-alive activity detecting a failure while the operation "
            "was in progress."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055, "An operation on a socket could not be performed because the system lacked sufficient buffer space "
            "or because a queue was full."},
    {10056, "A connect request was made on an already connected socket."},
    {10057, "A request to send or receive data was disallowed because the socket is not connected and (when "
            "sending on a datagram socket using a sendto call) no address was supplied."},
    {10058, "A request to send or receive data was disallowed because the socket had already been shut down "
            "in that direction with a previous shutdown call."},
    {10060, "A connection attempt failed because the connected party did not properly respond after a period "
            "of time, or established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10064, "A socket operation failed because the destination host was down."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {11001, "No such host is known."},
    {11002, "This is usually a temporary error during hostname resolution and means that the local server did "
            "not receive a response from an authoritative server."},
    {11003, "A non-recoverable error occurred during a database lookup."},
    {11004, "The requested name is valid, but no data of the requested type was found."},
};

std::string system_message(int code) {
  for (const auto& t : kSocketTexts)
    if (t.code == code) return t.text;
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = win32::narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  // The system's texts end with a line break.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "Unknown error";
  return text;
}

}  // namespace

Error os_error(int code, std::string_view context) {
  Error e;
  e.kind = win::is_not_found_code(code)                           ? ErrorKind::NotFound
           : (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) ? ErrorKind::AlreadyExists
           : (code == ERROR_ACCESS_DENIED || code == ERROR_PRIVILEGE_NOT_HELD || code == WSAEACCES)
               ? ErrorKind::PermissionDenied
           : (code == WSAETIMEDOUT || code == ERROR_TIMEOUT || code == WAIT_TIMEOUT) ? ErrorKind::TimedOut
                                                                                    : ErrorKind::Other;
  e.os_code = code;
  e.text = std::string(context) + system_message(code) + " (os error " + std::to_string(code) + ")";
  return e;
}

Error last_os_error(std::string_view context) { return os_error(static_cast<int>(GetLastError()), context); }

std::vector<std::string> command_line_arguments(int, char**) {
  return win::split_command_line(win32::narrow(GetCommandLineW()));
}

// A console takes text as UTF-16; bytes written to it with WriteFile would be
// read in its code page.
static bool write_console(HANDLE h, std::string_view text) {
  const std::u16string wide = win::console_output_text(text);
  size_t done = 0;
  while (done < wide.size()) {
    // Pieces of a size every console takes, never between the halves of a pair.
    size_t n = std::min<size_t>(wide.size() - done, 8192);
    if (done + n < wide.size() && wide[done + n - 1] >= 0xD800 && wide[done + n - 1] <= 0xDBFF) --n;
    DWORD written = 0;
    if (!WriteConsoleW(h, reinterpret_cast<const wchar_t*>(wide.data() + done), static_cast<DWORD>(n), &written,
                       nullptr))
      return false;
    if (written == 0) return false;
    done += written;
  }
  return true;
}

static bool write_all_handle(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) return write_console(h, text);
  // WriteFile, not the C library: the bytes go out exactly, no "\n" to "\r\n".
  auto written = win32::write_all(h, text);
  // Formatting the error's text may have touched the thread's last error.
  if (!written) SetLastError(written.error().os_code != 0 ? written.error().os_code : ERROR_WRITE_FAULT);
  return static_cast<bool>(written);
}

bool write_stdout(std::string_view text) { return write_all_handle(STD_OUTPUT_HANDLE, text); }
bool write_stderr(std::string_view text) { return write_all_handle(STD_ERROR_HANDLE, text); }

bool is_closed_pipe(const Error& e) {
  return e.os_code == ERROR_NO_DATA || e.os_code == ERROR_BROKEN_PIPE || e.os_code == ERROR_PIPE_NOT_CONNECTED;
}

// A closed pipe already makes WriteFile fail (ERROR_NO_DATA); there is no signal.
void ignore_broken_pipe() {}

// Left to the process heap's own policy.
void keep_freed_memory() {}

namespace {

std::atomic<bool> g_stop_requested{false};
// Set by release_stop_requests: the work that a close, logoff or shutdown waits for is done.
HANDLE g_released = nullptr;

BOOL WINAPI note_stop_request(DWORD type) {
  const win::ConsoleStop action = win::console_stop_action(type);
  if (action == win::ConsoleStop::Pass) return FALSE;
  g_stop_requested = true;
  // The process ends when this returns; until then the program finishes its
  // step and says it stopped. The system ends it anyway when its time is up.
  if (action == win::ConsoleStop::NoteAndWait && g_released != nullptr) WaitForSingleObject(g_released, INFINITE);
  return TRUE;
}

}  // namespace

void catch_stop_requests() {
  g_stop_requested = false;
  if (g_released == nullptr) g_released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_released != nullptr) ResetEvent(g_released);
  SetConsoleCtrlHandler(note_stop_request, TRUE);
}

bool stop_requested() { return g_stop_requested; }

void release_stop_requests() {
  SetConsoleCtrlHandler(note_stop_request, FALSE);
  if (g_released != nullptr) SetEvent(g_released);
}

void redirect_stderr_to_null() {
  HANDLE h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  SetStdHandle(STD_ERROR_HANDLE, h);
  (void)std::freopen("NUL", "w", stderr);
}

// A missing standard handle gets the null device opened for reading only, so
// reads see the end of input and writes fail, as on a closed stream.
void fill_closed_standard_descriptors() {
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (DWORD id : which) {
    HANDLE h = GetStdHandle(id);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (nul != INVALID_HANDLE_VALUE) SetStdHandle(id, nul);
  }
}

// A console gives its text as UTF-16 (ReadFile would give it in the console's
// code page); it is handed on as UTF-8. Standard input has one reader.
static size_t read_console(HANDLE in, char* buf, size_t n) {
  static std::string ready;
  static win::ConsoleInputDecoder decoder;
  static bool ended = false;
  while (ready.empty()) {
    if (ended) return 0;
    wchar_t units[4096];
    DWORD got = 0;
    if (!ReadConsoleW(in, units, static_cast<DWORD>(std::size(units)), &got, nullptr) || got == 0) return 0;
    const std::u16string_view text(reinterpret_cast<const char16_t*>(units), got);
    if (win::is_console_end_of_input(text)) {
      ended = true;
      return 0;
    }
    ready = decoder.feed(text);
  }
  const size_t take = std::min(n, ready.size());
  std::memcpy(buf, ready.data(), take);
  ready.erase(0, take);
  return take;
}

size_t read_stdin(char* buf, size_t n) {
  DWORD got = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return 0;
  DWORD mode = 0;
  if (GetConsoleMode(in, &mode)) return read_console(in, buf, n);
  const DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
  // A closed pipe (ERROR_BROKEN_PIPE) is the end of the input, as is any failure.
  if (!ReadFile(in, buf, want, &got, nullptr)) return 0;
  return got;
}

}  // namespace pellor::os
