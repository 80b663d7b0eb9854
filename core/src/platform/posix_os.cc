#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/lock.h"
#include "platform/os.h"

namespace pellor::os {

Error os_error(int code, std::string_view context) {
  Error e;
  e.kind = (code == ENOENT || code == ENOTDIR) ? ErrorKind::NotFound
           : code == EEXIST                    ? ErrorKind::AlreadyExists
           : (code == EAGAIN || code == ETIMEDOUT) ? ErrorKind::TimedOut
                                                : ErrorKind::Other;
  e.os_code = code;
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  e.text = std::string(context) + msg + " (os error " + std::to_string(code) + ")";
  return e;
}

Error last_os_error(std::string_view context) { return os_error(errno, context); }

std::uint64_t unix_time_nanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t monotonic_nanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void sleep_millis(std::uint64_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(getpid()); }

std::optional<std::string> executable_path() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Status random_bytes(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error("getrandom: "));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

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

void ignore_broken_pipe() { signal(SIGPIPE, SIG_IGN); }

void redirect_stderr_to_null() {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  dup2(fd, 2);
  if (fd != 2) close(fd);
}

void fill_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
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
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the descriptor releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pellor::os
