#include "api.h"

#include "conn_pool.h"
#include "conn_reader.h"
#include "control.h"
#include "platform/os.h"
#include "service_threads.h"
#include "text.h"
#include "tokens.h"

namespace pellor::keepd {
namespace {

void append_one_line(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c == '\n' ? ' ' : c);
  out.push_back('\n');
}

Result<std::string> read_client_line(ConnReader& reader, std::string_view what) {
  PELLOR_TRY(line, reader.read_line(kApiMaxLineBytes, std::string(what) + " longer than " +
                                                          std::to_string(kApiMaxLineBytes) + " bytes"));
  if (!is_valid_utf8(line)) return fail(ErrorKind::InvalidData, std::string(what) + " is not valid UTF-8");
  return std::string(trim_white_space(line));
}

// Both lines are in, or one of them is already too long to be read.
bool request_complete(std::string_view bytes) {
  size_t start = 0;
  for (int line = 0; line < 2; ++line) {
    size_t lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) return bytes.size() - start > kApiMaxLineBytes;
    if (lf - start > kApiMaxLineBytes) return true;
    start = lf + 1;
  }
  return true;
}

Status serve_connection(net::Connection& conn, const Config& config, const ApiTokens& tokens,
                        Console& console) {
  auto peer = conn.peer_address();
  bool loopback = peer && net::is_loopback_peer(*peer);
  if (auto s = conn.set_write_timeout_millis(kApiWriteTimeoutMillis); !s) return s;
  if (!loopback) return write_err_reply(conn, "non-loopback peer rejected");

  ConnReader reader(conn, kApiReadTimeoutMillis);
  PELLOR_TRY(token, read_client_line(reader, "token line"));
  PELLOR_TRY(command, read_client_line(reader, "command line"));
  auto role = resolve_token_role(tokens.admin, tokens.auditor, token);
  if (!role) {
    auto written = write_err_reply(conn, "auth failed");
    if (written) conn.linger_close();
    return written;
  }

  ControlResult result = execute_control_command(config, *role, command, console);
  auto written = result ? write_ok_reply(conn, *result) : write_err_reply(conn, result.error());
  if (written) conn.linger_close();
  return written;
}

}  // namespace

Status write_ok_reply(net::Connection& conn, const std::vector<std::string>& lines) {
  std::string out = "OK " + std::to_string(lines.size()) + "\n";
  for (const auto& line : lines) append_one_line(out, line);
  return conn.write_all(out);
}

Status write_err_reply(net::Connection& conn, std::string_view text) {
  std::string out = "ERR ";
  append_one_line(out, text);
  return conn.write_all(out);
}

Status serve_control_api(const Config& config, Console& console) {
  if (bind_is_off(config.api_bind)) {
    for (;;) os::sleep_millis(3600ull * 1000);
  }
  PELLOR_TRY(tokens, load_or_create_api_tokens(config.token_file));
  warn_if_token_file_exposed(config.token_file, console);
  warn_if_key_file_exposed(config.key_file, config.token_file, console);
  PELLOR_TRY(listener, net::Listener::bind(config.api_bind, 128));
  console.err(event_line("control API on " + config.api_bind + " (tokens: " + config.token_file + ")"));
  const ServerLimits limits{"api", kApiMaxConnections, kApiReadTimeoutMillis, request_complete};
  serve_connections(listener, limits, console, [&](net::Connection& conn, Console& own) {
    return serve_connection(conn, config, tokens, own);
  });
}

void run_api_thread(Config config) {
  Console console;
  if (auto s = serve_control_api(config, console); !s)
    console.err(std::string(kApiServerStopped) + s.error().text + "\n");
}

}  // namespace pellor::keepd
