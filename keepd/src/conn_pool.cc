/*
 * Runs a server's connections through the event loop of net::serve_forever and reports their
 * failures. Each connection prints into a captured console of its own, which is copied to the
 * shared console under a lock once the connection is done. Timeouts go through one TimeoutTally
 * shared by all connection threads, which lets the first through and then at most one summary line
 * per minute.
 */
#include "conn_pool.h"

#include <mutex>
#include <string>

#include "platform/os.h"

namespace pellor::keepd {

// The count includes this call. On the first call the line has no interval and the tally resets.
// Later calls within 60 s only count; a call 61 s after the last line, with count 3, returns "conn
// timeouts: 3 connection(s) … in the last 61 s".
std::optional<std::string> TimeoutTally::note(std::uint64_t now_nanos) {
  std::lock_guard lock(mutex_);
  ++count_;
  if (reported_ && now_nanos - last_nanos_ < kTimeoutReportNanos) return std::nullopt;
  std::string line = "conn timeouts: " + std::to_string(count_) +
                     " connection(s) closed without a complete request" +
                     (reported_ ? " in the last " + std::to_string((now_nanos - last_nanos_) / 1000000000ull) + " s"
                                : std::string());
  reported_ = true;
  last_nanos_ = now_nanos;
  count_ = 0;
  return line;
}

void serve_connections(const net::Listener& listener, const ServerLimits& limits, Console& console,
                       const ConnectionServer& serve) {
  // Guards only the shared console, so one connection's output and error text go out together;
  // output is written before errors.
  std::mutex console_mutex;
  auto hand_on = [&](const Console& own) {
    if (own.captured_out().empty() && own.captured_err().empty()) return;
    std::lock_guard lock(console_mutex);
    if (!own.captured_out().empty()) console.out(own.captured_out());
    if (!own.captured_err().empty()) console.err(own.captured_err());
  };
  const std::string label(limits.label);
  TimeoutTally timeouts;
  net::ServeRules rules;
  rules.threads = limits.threads;
  rules.request_millis = limits.read_timeout_millis;
  rules.complete = limits.complete;
  // A peer that is not loopback, or whose address cannot be read, is handed on without waiting for
  // a complete request.
  rules.at_once = [](const net::Connection& conn) {
    auto peer = conn.peer_address();
    return !peer || !net::is_loopback_peer(*peer);
  };
  net::serve_forever(listener, rules, [&](Result<net::Connection> conn) {
    // Every path below ends in hand_on, including the accept failure, so nothing printed for a
    // connection is lost.
    Console own = Console::capture();
    if (!conn) {
      own.err(label + " accept error: " + conn.error().text + "\n");
      hand_on(own);
      return;
    }
    if (auto s = serve(*conn, own); !s) {
      if (s.error().kind == ErrorKind::TimedOut) {
        // A flood of idle clients must not bury the alerts: one line per interval.
        if (auto line = timeouts.note(os::monotonic_nanos())) own.err(label + " " + *line + "\n");
      } else {
        own.err(label + " conn error: " + s.error().text + "\n");
      }
    }
    hand_on(own);
  });
}

}  // namespace pellor::keepd
