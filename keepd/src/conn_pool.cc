#include "conn_pool.h"

#include <mutex>
#include <string>

#include "platform/os.h"

namespace pellor::keepd {

void serve_connections(const net::Listener& listener, size_t threads, std::string_view label, Console& console,
                       const ConnectionServer& serve) {
  std::mutex console_mutex;
  auto hand_on = [&](const Console& own) {
    if (own.captured_out().empty() && own.captured_err().empty()) return;
    std::lock_guard lock(console_mutex);
    if (!own.captured_out().empty()) console.out(own.captured_out());
    if (!own.captured_err().empty()) console.err(own.captured_err());
  };
  net::serve_forever(listener, threads, [&](Result<net::Connection> conn) {
    Console own = Console::capture();
    if (!conn) {
      own.err(std::string(label) + " accept error: " + conn.error().text + "\n");
      hand_on(own);
      // A lasting error (no descriptors left) must not spin and flood the log:
      // the threads together retry about ten times a second, as one did.
      os::sleep_millis(100 * threads);
      return;
    }
    if (auto s = serve(*conn, own); !s) own.err(std::string(label) + " conn error: " + s.error().text + "\n");
    hand_on(own);
  });
}

}  // namespace pellor::keepd
