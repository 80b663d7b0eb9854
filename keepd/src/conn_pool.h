// The accept-and-serve loop both servers share: one event loop holds every
// connection until its request is complete, then one of a bounded number of
// threads serves it, so idle or slow clients never hold a server for the
// others. Commands meet each other only in files, where the locks of the index
// and the manifests keep writers one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "console.h"
#include "error.h"
#include "platform/net_server.h"

namespace pellor::keepd {

// Serves one connection whose request is complete (or that has ended, failed
// or run out of time); what it prints goes to the console it is given.
using ConnectionServer = std::function<Status(net::Connection&, Console&)>;

struct ServerLimits {
  std::string_view label;          // "api", "web"
  size_t threads;                  // connections served at the same time
  std::uint64_t read_timeout_millis;  // from accept to the complete request
  // Whether the bytes received so far are a request to serve (see net::ServeRules).
  std::function<bool(std::string_view)> complete;
};

// Counts connections that timed out before a complete request and tells when
// to say so: the first at once, then at most one line a minute with the count
// since the last one. Shared by the connection threads.
inline constexpr std::uint64_t kTimeoutReportNanos = 60ull * 1000000000ull;
class TimeoutTally {
 public:
  // One more; the line to log now ("conn timeouts: 3 connection(s) closed
  // without a complete request in the last 61 s"), or none.
  std::optional<std::string> note(std::uint64_t now_nanos);

 private:
  std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::uint64_t last_nanos_ = 0;
  bool reported_ = false;
};

// Never returns. Peers outside the loopback network are served at once
// (they are refused without reading). Each connection gets a console of its
// own, handed on whole to `console` when the connection is done, so lines of
// connections served at the same time never interleave. A failed accept prints
// "<label> accept error: {}" and a failed connection "<label> conn error: {}";
// time-outs are counted (TimeoutTally) as "<label> conn timeouts: …".
[[noreturn]] void serve_connections(const net::Listener& listener, const ServerLimits& limits, Console& console,
                                    const ConnectionServer& serve);

}  // namespace pellor::keepd
