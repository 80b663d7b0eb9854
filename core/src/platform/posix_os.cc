/*
 * Process-level helpers: they map errno to Error values, find the account name, adjust descriptor
 * limits and malloc, write to the standard streams and handle SIGINT and SIGTERM. Stop requests
 * pass through one flag that the signal handler sets and stop_requested reads. catch_stop_requests
 * arms the flag, and release_stop_requests restores default handling.
 */
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/os.h"

namespace pellor::os {

Error os_error(int code, std::string_view context) {
  Error e;
  // ENOENT and ENOTDIR give NotFound, EAGAIN and ETIMEDOUT give TimedOut, and so on; any code not
  // listed becomes Other.
  e.kind = (code == ENOENT || code == ENOTDIR) ? ErrorKind::NotFound
           : code == EEXIST                    ? ErrorKind::AlreadyExists
           : (code == EACCES || code == EPERM) ? ErrorKind::PermissionDenied
           : (code == EAGAIN || code == ETIMEDOUT) ? ErrorKind::TimedOut
                                                : ErrorKind::Other;
  e.os_code = code;
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  // context is prepended with no separator, so callers supply their own, e.g. "open: ", then the
  // message and the numeric code follow.
  e.text = std::string(context) + msg + " (os error " + std::to_string(code) + ")";
  return e;
}

Error last_os_error(std::string_view context) { return os_error(errno, context); }

std::string account_name() {
  const uid_t uid = ::geteuid();
  char buf[4096];
  struct passwd pw{};
  struct passwd* found = nullptr;
  // Falls back to "uid N" when the entry is missing, the lookup fails (for instance because the
  // 4096-byte buffer is too small) or the name is empty.
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name[0] != '\0')
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  // An unlimited hard limit is still capped by the kernel (nr_open): step down until one is taken.
  rlim_t want = lim.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : lim.rlim_max;
  for (; want > lim.rlim_cur; want /= 2) {
    rlimit next{want, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &next) == 0) return;
  }
}

std::optional<std::uint64_t> descriptor_limit() {
  rlimit lim{};
  // nullopt means either no limit or no answer.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

// Partial writes are continued. The first error other than EINTR returns false, and so does a
// write of zero bytes.
static bool write_all_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // would otherwise spin for ever
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool write_stdout(std::string_view text) { return write_all_fd(1, text); }
bool write_stderr(std::string_view text) { return write_all_fd(2, text); }

bool is_closed_pipe(const Error& e) { return e.os_code == EPIPE; }

void ignore_broken_pipe() { signal(SIGPIPE, SIG_IGN); }

void keep_freed_memory() {
#if defined(__GLIBC__)
  // By default every block above 128 KiB is mapped and unmapped on its own, and
  // the heap's top is given back once 128 KiB lie free there.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  // The thresholds are raised to 8 MiB and 32 MiB. Blocks up to 8 MiB are then reused from the
  // heap, and up to 32 MiB of free space at the top stays with the process.
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
#endif
}

namespace {

// The handler only sets this sig_atomic_t flag, which is about all a handler may safely do.
volatile sig_atomic_t g_stop_requested = 0;

extern "C" void note_stop_request(int) { g_stop_requested = 1; }

void set_stop_handler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // sa_flags stays zero, so without SA_RESTART a blocking call in progress fails with EINTR when a
  // stop arrives.
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

void catch_stop_requests() {
  // The flag is cleared before the handler is installed, so an earlier request does not count.
  g_stop_requested = 0;
  set_stop_handler(note_stop_request);
}

bool stop_requested() { return g_stop_requested != 0; }

// With default handling back, the next SIGINT or SIGTERM ends the process.
void release_stop_requests() { set_stop_handler(SIG_DFL); }

void redirect_stderr_to_null() {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  dup2(fd, 2);
  // If open itself returned 2, stderr had been closed and now points to /dev/null; closing it here
  // would undo that.
  if (fd != 2) close(fd);
}

// Closed stdin, stdout or stderr is filled with /dev/null, so a later open cannot get 0, 1 or 2
// and receive output meant for a standard stream.
void fill_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only descriptors reported as EBADF, meaning closed, are filled.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, as those below it are open.
    int got = open("/dev/null", O_RDONLY);
    if (got >= 0 && got != fd) {
      dup2(got, fd);
      close(got);
    }
  }
}

size_t read_stdin(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(0, buf, n);
    if (got < 0 && errno == EINTR) continue;
    // End of input and a read error both give 0.
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
}

}  // namespace pellor::os
