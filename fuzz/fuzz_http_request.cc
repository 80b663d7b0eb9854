// The web UI's HTTP request reading through a real loopback connection to
// the server running in this process. Its token file is made fresh with
// random tokens that no input can know, so no request runs a command. Each
// reply is nothing (the request could not be read) or one whole response
// whose Content-Length is its body's size and that forbids framing: the page,
// "not found", "unknown host" (a Host that is not the bind address), or one
// of the two refusals of /cmd.
#include <cstdint>
#include <string>
#include <string_view>

#include "console.h"
#include "fuzz_check.h"
#include "fuzz_support.h"
#include "service_config.h"
#include "text.h"
#include "webui.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const std::uint16_t port = fuzz::start_server_thread(
      "fuzz_http_request", "web_bind", [](const pellor::keepd::Config& c, pellor::keepd::Console& out) {
        return pellor::keepd::serve_web_ui(c, out);
      });
  const std::string reply = fuzz::exchange(port, std::string_view(reinterpret_cast<const char*>(data), size));
  if (reply.empty()) return 0;
  const size_t head_end = reply.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string::npos);
  const std::string_view head = std::string_view(reply).substr(0, head_end);
  const std::string_view body = std::string_view(reply).substr(head_end + 4);
  FUZZ_CHECK(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") != std::string_view::npos);
  FUZZ_CHECK(head.find("\r\nX-Frame-Options: DENY\r\n") != std::string_view::npos);
  if (head.starts_with("HTTP/1.1 404 Not Found\r\n")) {
    FUZZ_CHECK(body == "not found");
  } else if (head.starts_with("HTTP/1.1 421 Misdirected Request\r\n")) {
    FUZZ_CHECK(body == "unknown host");
  } else {
    FUZZ_CHECK(head.starts_with("HTTP/1.1 200 OK\r\n"));
    FUZZ_CHECK(body == pellor::keepd::embedded_admin_page() ||
               body == pellor::keepd::format_json_error("auth failed") ||
               body == pellor::keepd::format_json_error("request body too large"));
  }
  return 0;
}
