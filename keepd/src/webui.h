// The admin web UI: a minimal HTTP/1.1 server with the embedded page and the
// /cmd endpoint, one request per connection, loopback clients only; several
// connections are served at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "error.h"
#include "platform/net_server.h"
#include "service_config.h"
#include "tokens.h"

namespace pellor::keepd {

// Bounds on one request, so a local client can neither exhaust memory nor
// hold the server.
inline constexpr size_t kWebMaxRequestLineBytes = 8 * 1024;
inline constexpr size_t kWebMaxHeaderBytes = 64 * 1024;
inline constexpr std::uint64_t kWebMaxBodyBytes = 1024 * 1024;
inline constexpr std::uint64_t kWebReadTimeoutMillis = 10000;
inline constexpr std::uint64_t kWebWriteTimeoutMillis = 10000;
// Threads serving complete requests; connections still sending theirs wait
// in one event loop and hold none.
inline constexpr size_t kWebMaxConnections = 32;

// The page, exactly the bytes of webui_page.html.
std::string_view embedded_admin_page();

// Serves forever, up to kWebMaxConnections connections at once; returns only
// with the error that kept it from starting (token file, bind). With
// `web_bind` blank or "off" it sleeps forever.
[[nodiscard]] Status serve_web_ui(const Config& config, Console& console);
// Leads the line of serve_web_ui's error, in `run` and in `serve-web`.
inline constexpr std::string_view kWebUiStopped = "web UI stopped: ";

// A complete "200 OK" response with Connection: close.
[[nodiscard]] Status write_http_response(net::Connection& conn, std::string_view content_type,
                                         std::string_view body);

// JSON string escaping without the quotation marks: \t \n \r \" \\, other
// characters below U+0020 as \u00xx; everything else, DEL and non-ASCII
// included, unchanged.
std::string escape_json_text(std::string_view text);
// {"ok":true,"lines":["…","…"]}
std::string format_json_lines(const std::vector<std::string>& lines);
// {"ok":false,"error":"…"}
std::string format_json_error(std::string_view text);

}  // namespace pellor::keepd
