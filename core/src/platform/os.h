// Process, clock, environment and random bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace pellor::os {

// Wall clock in nanoseconds since 1970 UTC; 0 when the clock reads earlier.
std::uint64_t unix_time_nanos();
// Monotonic clock in nanoseconds from an arbitrary start.
std::uint64_t monotonic_nanos();
// Sleeps the calling thread; 0 only yields the time slice.
void sleep_millis(std::uint64_t ms);

// Raises the limit of open descriptors (files and sockets) of the process as
// far as it may, so that many idle connections cannot starve it; nothing where
// the system has no such limit.
void raise_descriptor_limit();
// The limit of open descriptors now; none where the system has no such limit.
std::optional<std::uint64_t> descriptor_limit();

std::uint32_t process_id();
// The account whose rights this process uses (Env::effective_user).
std::optional<std::uint32_t> effective_user();
// That account's name for people ("pellor"), or "uid <n>" when it has none.
std::string account_name();
// The program's arguments, its path first: argv on POSIX; on Windows the process
// command line split by the Windows rules (win::split_command_line), argv unused.
std::vector<std::string> command_line_arguments(int argc, char** argv);
// Resolved path of the running executable, or none.
std::optional<std::string> executable_path();
// Value of an environment variable, or none when unset.
std::optional<std::string> get_env(const std::string& name);

// Fills `out` from the OS generator; an error ("getrandom: …") instead of an abort.
[[nodiscard]] Status random_bytes(std::span<unsigned char> out);

// Writes all bytes to standard output / error. False when the stream is
// closed or broken; never raises a signal (see ignore_broken_pipe).
bool write_stdout(std::string_view text);
bool write_stderr(std::string_view text);
// Whether `e`, taken with last_os_error() after a failed write, says that the
// pipe's reader went away (`keepd search ... | head`).
bool is_closed_pipe(const Error& e);
// Lets writes to a closed pipe fail with an error instead of killing the process.
void ignore_broken_pipe();
// Lets memory freed by the process stay with it for its next allocations, up to
// a few MiB, instead of going back to the system at each free: a loop over
// records of similar size would otherwise have every page faulted in anew.
void keep_freed_memory();
// From now on an interrupt or termination request (SIGINT, SIGTERM; on
// Windows Ctrl-C, Ctrl-Break, and the console's closing, logoff and shutdown,
// which hold the process until release_stop_requests() or the system's time
// limit) no longer ends the process: it is only noted, for stop_requested().
// Until release_stop_requests().
void catch_stop_requests();
bool stop_requested();
// Back to the default: such a request ends the process again.
void release_stop_requests();
// Points standard error at the null device.
void redirect_stderr_to_null();
// Opens the null device, for reading only, onto each of descriptors 0 to 2
// that is closed, so that no file opened later takes its place: reads then
// see the end of input and writes fail as on a closed stream.
void fill_closed_standard_descriptors();

// Reads at most `n` bytes of standard input; 0 at its end or on a read error.
size_t read_stdin(char* buf, size_t n);

// Buffered reader of standard input lines (without the LF). Owned by one thread.
class StdinLineReader {
 public:
  // A line longer than `max_line` bytes comes back cut to its first
  // `max_line` bytes (cut() tells); the rest of it is read and dropped. With
  // a bound the buffer is reserved here, so that reading never allocates.
  explicit StdinLineReader(size_t max_line = SIZE_MAX);
  // The next line; none at end of input or on a read error. With a bound,
  // a throw (std::bad_alloc) consumes nothing and the call may be repeated.
  std::optional<std::string> next();
  // Whether the line that next() returned last was cut.
  bool cut() const { return cut_; }

 private:
  std::string buf_;
  std::string held_;  // the kept head of a line whose rest is being dropped
  size_t max_line_;
  size_t pos_ = 0;
  size_t scanned_ = 0;  // bytes of buf_ already searched for a line feed
  bool done_ = false;
  bool dropping_ = false;
  bool cut_ = false;
};

// Converts the calling thread's last OS error into an Error (text + os code).
Error last_os_error(std::string_view context = {});
Error os_error(int code, std::string_view context = {});

}  // namespace pellor::os
