/*
 * Reads lines and fixed-size blocks from one accepted connection through a single string buffer,
 * starting with the bytes the connection already held and reading from the socket only when the
 * buffer runs short. `pos_` marks the first unread byte. `fill` drops the consumed prefix before
 * each socket read, so the buffer holds only unread bytes plus the new chunk. Every refill checks
 * the one deadline fixed at construction from the accept time, and narrows the socket's own read
 * time-out to what remains of it.
 */
#include "conn_reader.h"

#include <algorithm>

#include "platform/os.h"

namespace pellor::keepd {

ConnReader::ConnReader(net::Connection& conn, std::uint64_t timeout_millis)
    : conn_(conn),
      deadline_nanos_(conn.accepted_nanos() + timeout_millis * 1000000ull),
      buf_(conn.take_early_input()) {}

Result<bool> ConnReader::fill() {
  std::uint64_t now = os::monotonic_nanos();
  if (now >= deadline_nanos_) return fail(ErrorKind::TimedOut, "read timed out");
  // The socket's own time-out is set to what is left of the whole budget.
  std::uint64_t left_ms = std::max<std::uint64_t>(1, (deadline_nanos_ - now) / 1000000ull);
  if (auto s = conn_.set_read_timeout_millis(left_ms); !s) return fail(s.error());
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[4096];
  PELLOR_TRY(n, conn_.read_some(chunk));
  buf_.append(chunk, n);
  return n > 0;
}

Result<std::string> ConnReader::read_line(size_t max, std::string_view too_long) {
  size_t scanned = 0;  // bytes after pos_ already known to hold no LF
  for (;;) {
    size_t lf = buf_.find('\n', pos_ + scanned);
    if (lf != std::string::npos && lf - pos_ <= max) {
      std::string line = buf_.substr(pos_, lf + 1 - pos_);
      pos_ = lf + 1;
      return line;
    }
    if (buf_.size() - pos_ > max)
      return fail(ErrorKind::InvalidData, std::string(too_long));
    // This offset stays valid across `fill`, which erases the bytes before `pos_` and resets it to
    // 0, so the next search skips the bytes already scanned.
    scanned = buf_.size() - pos_;
    PELLOR_TRY(more, fill());
    if (!more) {
      std::string rest = buf_.substr(pos_);
      pos_ = buf_.size();
      return rest;
    }
  }
}

Result<std::string> ConnReader::read_exact(size_t n, std::string_view what) {
  std::string out;
  out.reserve(n);
  for (;;) {
    size_t take = std::min(n - out.size(), buf_.size() - pos_);
    out.append(buf_, pos_, take);
    pos_ += take;
    if (out.size() == n) return out;
    PELLOR_TRY(more, fill());
    if (!more)
      return fail(ErrorKind::InvalidData, std::string(what) + " ended after " + std::to_string(out.size()) +
                                              " of " + std::to_string(n) + " bytes");
  }
}

}  // namespace pellor::keepd
