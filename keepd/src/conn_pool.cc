#include "conn_pool.h"

#include <mutex>
#include <string>

namespace pellor::keepd {

void serve_connections(const net::Listener& listener, const ServerLimits& limits, Console& console,
                       const ConnectionServer& serve) {
  std::mutex console_mutex;
  auto hand_on = [&](const Console& own) {
    if (own.captured_out().empty() && own.captured_err().empty()) return;
    std::lock_guard lock(console_mutex);
    if (!own.captured_out().empty()) console.out(own.captured_out());
    if (!own.captured_err().empty()) console.err(own.captured_err());
  };
  const std::string label(limits.label);
  net::ServeRules rules;
  rules.threads = limits.threads;
  rules.request_millis = limits.read_timeout_millis;
  rules.complete = limits.complete;
  rules.at_once = [](const net::Connection& conn) {
    auto peer = conn.peer_address();
    return !peer || !net::is_loopback_peer(*peer);
  };
  net::serve_forever(listener, rules, [&](Result<net::Connection> conn) {
    Console own = Console::capture();
    if (!conn) {
      own.err(label + " accept error: " + conn.error().text + "\n");
      hand_on(own);
      return;
    }
    if (auto s = serve(*conn, own); !s) own.err(label + " conn error: " + s.error().text + "\n");
    hand_on(own);
  });
}

}  // namespace pellor::keepd
