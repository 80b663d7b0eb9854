// The control API's two lines (token, then command) through a real loopback
// connection to the server running in this process. Its token file is made
// fresh with random tokens that no input can know, so every request ends at
// the line reading or the token check, never in a command. Each reply is
// nothing (the lines could not be read) or the refusal of the token.
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "api.h"
#include "console.h"
#include "fuzz_check.h"
#include "fuzz_support.h"
#include "platform/fs.h"
#include "service_config.h"

namespace {

std::uint16_t start_server() {
  const std::string dir = fuzz::scratch_dir("fuzz_api_lines");
  pellor::ConfigMap map;
  map["archive_dir"] = pellor::fs::join_path(dir, "archive");
  map["token_file"] = pellor::fs::join_path(dir, "api-tokens.tsv");
  const std::uint16_t port = fuzz::free_loopback_port();
  map["api_bind"] = "127.0.0.1:" + std::to_string(port);
  map["web_bind"] = "off";
  std::thread([config = pellor::keepd::build_config(map)] {
    pellor::keepd::Console console = pellor::keepd::Console::capture();
    auto s = pellor::keepd::serve_control_api(config, console);
    fuzz::die("control API stopped: " + (s ? std::string("?") : s.error().text));
  }).detach();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const std::uint16_t port = start_server();
  const std::string reply = fuzz::exchange(port, std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(reply.empty() || reply == "ERR auth failed\n");
  return 0;
}
