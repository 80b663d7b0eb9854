// Server thread bodies until the control API and the web UI exist: they only
// stay alive, as a server switched off does.
#include "platform/os.h"
#include "service_threads.h"

namespace pellor::keepd {

void run_api_thread(Config) {
  for (;;) os::sleep_millis(3600 * 1000);
}

void run_web_thread(Config) {
  for (;;) os::sleep_millis(3600 * 1000);
}

}  // namespace pellor::keepd
