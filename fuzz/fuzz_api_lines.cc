// The control API's two lines (token, then command) through a real loopback
// connection to the server running in this process. Its token file is made
// fresh with random tokens that no input can know, so every request ends at
// the line reading or the token check, never in a command. Each reply is
// nothing (the connection ended first) or one ERR line: the refusal of the
// token or of a line that could not be taken.
#include <algorithm>
#include <array>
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
  static const std::string auth_failed = "ERR " + std::string(pellor::keepd::kAuthFailed) + "\n";
  static const std::array<std::string_view, 6> kRefusals = {
      auth_failed,
      "ERR token line is not valid UTF-8\n",
      "ERR command line is not valid UTF-8\n",
      "ERR token line longer than 65536 bytes\n",
      "ERR command line longer than 65536 bytes\n",
      "ERR token and command on one line: send the token, a line feed, then the command\n",
  };
  FUZZ_CHECK(reply.empty() || std::find(kRefusals.begin(), kRefusals.end(), reply) != kRefusals.end());
  return 0;
}
