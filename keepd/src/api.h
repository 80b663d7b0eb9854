// The control API: a line protocol over TCP, one request per connection.
//   client: "<token>\n<command line>\n"
//   server: "OK <n>\n" and n lines, or "ERR <text>\n"; then it closes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "error.h"
#include "platform/net_server.h"
#include "service_config.h"

namespace pellor::keepd {

// The refusal of an unknown token: where a client gets one, without naming the
// file to whoever knocks.
inline constexpr std::string_view kAuthFailed =
    "auth failed (the first line must be the admin or auditor token from the token file that keepd init wrote)";

// Bounds on one connection: a client that sends nothing, or an endless line,
// must not hold the server.
inline constexpr std::uint64_t kApiReadTimeoutMillis = 10000;
inline constexpr std::uint64_t kApiWriteTimeoutMillis = 10000;
inline constexpr size_t kApiMaxLineBytes = 64 * 1024;
// Threads serving complete requests; connections still sending theirs wait
// in one event loop and hold none.
inline constexpr size_t kApiMaxConnections = 32;

// Serves forever, up to kApiMaxConnections connections at once; returns only
// with the error that kept it from starting (token file, bind). With
// `api_bind` blank or "off" it sleeps forever. Start line, token file warning
// and connection errors go to `console`'s error stream.
[[nodiscard]] Status serve_control_api(const Config& config, Console& console);
// Leads the line of serve_control_api's error, in `run` and in `serve-api`.
inline constexpr std::string_view kApiServerStopped = "API server stopped: ";

// "OK <n>\n" then each line with its LFs turned into blanks, each ended by LF.
[[nodiscard]] Status write_ok_reply(net::Connection& conn, const std::vector<std::string>& lines);
// "ERR <text>\n" with the text's LFs turned into blanks.
[[nodiscard]] Status write_err_reply(net::Connection& conn, std::string_view text);

}  // namespace pellor::keepd
