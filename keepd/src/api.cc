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

constexpr std::string_view kTokenAndCommandOnOneLine =
    "token and command on one line: send the token, a line feed, then the command";

Result<std::string> read_client_line(ConnReader& reader, std::string_view what) {
  PELLOR_TRY(line, reader.read_line(kApiMaxLineBytes, std::string(what) + " longer than " +
                                                          std::to_string(kApiMaxLineBytes) + " bytes"));
  if (!is_valid_utf8(line)) return fail(ErrorKind::InvalidData, std::string(what) + " is not valid UTF-8");
  return std::string(trim_white_space(line));
}

// Both lines are in, or one of them is already too long to be read, or the
// first holds white space inside: no token does, and a client that put token
// and command on one line sends no second line to wait for.
bool request_complete(std::string_view bytes) {
  size_t start = 0;
  for (int line = 0; line < 2; ++line) {
    size_t lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) return bytes.size() - start > kApiMaxLineBytes;
    if (lf - start > kApiMaxLineBytes) return true;
    if (line == 0 && trim_white_space(bytes.substr(0, lf)).find_first_of(" \t") != std::string_view::npos)
      return true;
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

  // Every refused line is answered, so the client learns why instead of
  // waiting; an over-long or non-UTF-8 line is also logged as before.
  auto refuse = [&](std::string_view text) {
    auto written = write_err_reply(conn, text);
    if (written) conn.linger_close();
    return written;
  };
  auto refuse_line = [&](const Error& e) -> Status {
    // A client that sent no whole line in time still learns why it is closed.
    if (e.kind != ErrorKind::InvalidData && e.kind != ErrorKind::TimedOut) return fail(e);
    (void)refuse(e.text);
    return fail(e);
  };
  ConnReader reader(conn, kApiReadTimeoutMillis);
  auto token = read_client_line(reader, "token line");
  if (!token) return refuse_line(token.error());
  // Refused before a command line is waited for: a client that put both on one
  // line sends no second one.
  auto role = resolve_token_role(tokens.admin, tokens.auditor, *token);
  if (!role) {
    if (starts_with_token(tokens.admin, *token) || starts_with_token(tokens.auditor, *token))
      return refuse(kTokenAndCommandOnOneLine);
    return refuse(kAuthFailed);
  }
  auto command = read_client_line(reader, "command line");
  if (!command) return refuse_line(command.error());

  ControlResult result = execute_control_command(config, *role, *command, console);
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
  PELLOR_TRY(tokens, load_service_api_tokens(config.token_file));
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
    console.err(event_line(std::string(kApiServerStopped) + s.error().text));  // among run's event lines
}

}  // namespace pellor::keepd
