// The control API's two lines (token, then command) through a real loopback
// connection to the server running in this process. Its token file is made
// fresh with random tokens that no input can know, so every request ends at
// the line reading or the token check, never in a command. Each reply is
// nothing (the lines could not be read) or the refusal of the token.
#include <cstdint>
#include <string>
#include <string_view>

#include "api.h"
#include "console.h"
#include "fuzz_check.h"
#include "fuzz_support.h"
#include "service_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const std::uint16_t port = fuzz::start_server_thread(
      "fuzz_api_lines", "api_bind", [](const pellor::keepd::Config& c, pellor::keepd::Console& out) {
        return pellor::keepd::serve_control_api(c, out);
      });
  const std::string reply = fuzz::exchange(port, std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(reply.empty() || reply == "ERR auth failed\n");
  return 0;
}
