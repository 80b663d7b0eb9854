/*
 * Serves the loopback admin page and a single command endpoint over HTTP/1.1, one request per
 * connection. serve_web_ui loads the API tokens, binds, and hands serve_connections the
 * head_complete test along with a handler that drops non-loopback peers. Each accepted connection
 * goes through serve_and_close and serve_request, which parses the head with read_request_head,
 * checks the Host header, routes the request, reads a bounded body, resolves the token's role and
 * runs the command. Replies are built by write_http with fixed framing headers. Command results,
 * auth failures and oversized bodies all go out as 200 OK JSON, while unknown routes and hosts get
 * plain-text errors.
 */
#include "webui.h"

#include <optional>

#include "conn_pool.h"
#include "conn_reader.h"
#include "control.h"
#include "json.h"
#include "platform/os.h"
#include "service_threads.h"
#include "text.h"

namespace pellor::keepd {
namespace {

constexpr std::string_view kContentLength = "content-length:";
constexpr std::string_view kAuthToken = "x-auth-token:";
constexpr std::string_view kHost = "host:";

struct HttpRequest {
  std::string method;
  std::string path = "/";
  // Zero both when the header is absent and when its value does not parse.
  std::uint64_t content_length = 0;
  // The X-Auth-Token value as sent, trimmed; empty when no such header arrived.
  std::string token;
  std::optional<std::string> host;  // as sent, trimmed; none without a Host line
};

Status write_http(net::Connection& conn, std::string_view status, std::string_view content_type,
                  std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\nContent-Length: " + std::to_string(body.size());
  // No other site may show the page in a frame and trick a click on it.
  out += "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
         "Content-Security-Policy: frame-ancestors 'none'\r\n\r\n";
  out += body;
  return conn.write_all(out);
}

Result<std::string> read_text_line(ConnReader& reader, size_t max, std::string_view what,
                                   std::string_view too_long) {
  PELLOR_TRY(line, reader.read_line(max, too_long));
  // A line that is not valid UTF-8 ends the request with InvalidData, naming which part failed.
  if (!is_valid_utf8(line)) return fail(ErrorKind::InvalidData, std::string(what) + " is not valid UTF-8");
  return line;
}

Result<HttpRequest> read_request_head(ConnReader& reader) {
  HttpRequest req;
  PELLOR_TRY(request_line, read_text_line(reader, kWebMaxRequestLineBytes, "request line",
                                          "request line longer than " + std::to_string(kWebMaxRequestLineBytes) +
                                              " bytes"));
  // Missing pieces leave method empty and path "/", which routes to 404 below; extra pieces such
  // as the version are ignored.
  auto pieces = split_white_space(request_line);
  if (pieces.size() >= 1) req.method = pieces[0];
  if (pieces.size() >= 2) req.path = pieces[1];

  const std::string too_long = "header block longer than " + std::to_string(kWebMaxHeaderBytes) + " bytes";
  size_t header_bytes = 0;  // every byte of the block counts, line ends included
  for (;;) {
    // Checked first so that the next line's limit, kWebMaxHeaderBytes - header_bytes - 1, cannot
    // wrap; with 65,000 bytes used, the next line may take at most 535.
    if (header_bytes >= kWebMaxHeaderBytes) return fail(ErrorKind::InvalidData, too_long);
    auto next = read_text_line(reader, kWebMaxHeaderBytes - header_bytes - 1, "header line", too_long);
    if (!next) return fail(next.error());
    const std::string& line = *next;
    header_bytes += line.size();
    // Lines come back with their ending, so the blank line ending the head is "\r\n" or "\n"; its
    // bytes are counted before the loop ends.
    if (line.empty() || line == "\r\n" || line == "\n") break;
    std::string lower = ascii_lower(line);
    // Header names match case-insensitively through the lowered copy; a repeated header overwrites
    // the earlier value.
    if (lower.size() >= kContentLength.size() && lower.starts_with(kContentLength)) {
      std::uint64_t n = 0;
      req.content_length = parse_u64(trim_white_space(std::string_view(lower).substr(kContentLength.size())), n) ? n : 0;
    } else if (lower.starts_with(kHost)) {
      // Host and token values are taken from the original line so their case is kept; only the
      // name is matched in lower case.
      req.host = std::string(trim_white_space(std::string_view(line).substr(kHost.size())));
    } else if (lower.size() >= kAuthToken.size() && lower.starts_with(kAuthToken)) {
      // Everything after the first colon is the token, so a token containing ":" survives whole.
      req.token = std::string(trim_white_space(std::string_view(line).substr(line.find(':') + 1)));
    }
  }
  return req;
}

// The head is in (request line, header lines, blank line), or it is already
// too long to be read; the body is read by the thread that serves it.
bool head_complete(std::string_view bytes) {
  // Also returns true once the head is over a limit, so the serving thread reads it and reports
  // the too-long error. For example, "GET / HTTP/1.1\r\nHost: x\r\n\r\n" passes the request line,
  // counts 9 bytes for "Host: x\r\n", and returns true at the "\r\n" line.
  size_t lf = bytes.find('\n');
  if (lf == std::string_view::npos) return bytes.size() > kWebMaxRequestLineBytes;
  if (lf > kWebMaxRequestLineBytes) return true;
  for (size_t start = lf + 1, header_bytes = 0;;) {
    lf = bytes.find('\n', start);
    // An unfinished last line counts toward the limit too, so one endless header line is handed
    // over once it reaches kWebMaxHeaderBytes.
    if (lf == std::string_view::npos) return header_bytes + bytes.size() - start >= kWebMaxHeaderBytes;
    const std::string_view line = bytes.substr(start, lf + 1 - start);
    if (line == "\n" || line == "\r\n") return true;
    header_bytes += line.size();
    if (header_bytes >= kWebMaxHeaderBytes) return true;
    start = lf + 1;
  }
}

// The bind address itself; for a wildcard bind (0.0.0.0, [::]) an address
// literal with the bound port, which no other site's name can stand for.
bool is_own_host(std::string_view host, std::string_view bind) {
  const std::string h = ascii_lower(host), b = ascii_lower(trim_white_space(bind));
  if (h == b) return true;
  const size_t bind_colon = b.rfind(':'), host_colon = h.rfind(':');
  if (bind_colon == std::string::npos || host_colon == std::string::npos) return false;
  const std::string_view bind_host = std::string_view(b).substr(0, bind_colon);
  if (bind_host != "0.0.0.0" && bind_host != "[::]") return false;
  if (h.substr(host_colon) != b.substr(bind_colon)) return false;
  const std::string_view name = std::string_view(h).substr(0, host_colon);
  // A bracketed name may hold only lower-case hex digits, ":" and "." between the brackets;
  // "[::1]:8080" passes with bind "[::]:8080".
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    return name.find_first_not_of("0123456789abcdef:.", 1) == name.size() - 1;
  return !name.empty() && name.find_first_not_of("0123456789.") == std::string_view::npos;
}

Status serve_request(net::Connection& conn, const Config& config, const ApiTokens& tokens, Console& console) {
  // The write timeout is set before anything is read, so every reply path below is bounded in
  // time.
  if (auto s = conn.set_write_timeout_millis(kWebWriteTimeoutMillis); !s) return s;
  ConnReader reader(conn, kWebReadTimeoutMillis);
  // The Host check below runs only when the head carried a Host line.
  PELLOR_TRY(req, read_request_head(reader));
  // A page of another name that resolves to this address (DNS rebinding) must
  // not reach the server as if it were its own.
  if (req.host && !is_own_host(*req.host, config.web_bind))
    return write_http(conn, "421 Misdirected Request", "text/plain", "unknown host");

  if (req.method == "GET" && (req.path == "/" || req.path == "/index.html"))
    return write_http_response(conn, "text/html; charset=utf-8", embedded_admin_page());
  // Everything except the page and POST /cmd gets 404, GET /cmd included.
  if (req.method != "POST" || req.path != "/cmd") return write_http(conn, "404 Not Found", "text/plain", "not found");

  // Refused before a byte of the body is held.
  if (req.content_length > kWebMaxBodyBytes)
    return write_http_response(conn, "application/json", format_json_error("request body too large"));
  // The length was checked against kWebMaxBodyBytes just above, so the cast cannot truncate and at
  // most 1 MiB is read.
  PELLOR_TRY(body, reader.read_exact(static_cast<size_t>(req.content_length), "request body"));
  // The body goes through decode_utf8_lossy rather than the strict UTF-8 check the head's lines
  // get, and is then trimmed.
  std::string command(trim_white_space(decode_utf8_lossy(body)));

  std::string reply;
  // A token matching no role still gets 200 OK with an "auth failed" JSON error, and no command
  // runs.
  if (auto role = resolve_token_role(tokens.admin, tokens.auditor, req.token); !role) {
    reply = format_json_error("auth failed");
  } else {
    ControlResult result = execute_control_command(config, *role, command, console);
    // A command failure travels as a JSON error body, not as an HTTP error status.
    reply = result ? format_json_lines(*result) : format_json_error(result.error());
  }
  return write_http_response(conn, "application/json", reply);
}

Status serve_and_close(net::Connection& conn, const Config& config, const ApiTokens& tokens, Console& console) {
  auto s = serve_request(conn, config, tokens, console);
  // The lingering close runs only after a fully served request; a failure status is returned to
  // the caller as it is.
  if (s) conn.linger_close();
  return s;
}

}  // namespace

Status write_http_response(net::Connection& conn, std::string_view content_type, std::string_view body) {
  return write_http(conn, "200 OK", content_type, body);
}

std::string escape_json_text(std::string_view text) {
  // encode_json_string returns the text with its quotation marks, and the first and last bytes are
  // cut off, so input a"b gives a\"b.
  std::string quoted = encode_json_string(text);
  return quoted.substr(1, quoted.size() - 2);
}

std::string format_json_lines(const std::vector<std::string>& lines) {
  // {"x","y"} becomes {"ok":true,"lines":["x","y"]}, and an empty vector gives an empty array.
  std::string out = "{\"ok\":true,\"lines\":[";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += '"' + escape_json_text(lines[i]) + '"';
  }
  return out + "]}";
}

std::string format_json_error(std::string_view text) {
  return "{\"ok\":false,\"error\":\"" + escape_json_text(text) + "\"}";
}

Status serve_web_ui(const Config& config, Console& console) {
  // With the UI off, the thread sleeps in hour-long steps forever, so the call still never
  // returns.
  if (bind_is_off(config.web_bind)) {
    for (;;) os::sleep_millis(3600ull * 1000);
  }
  // Tokens load before the bind, so a bad token file stops the UI before any port is opened.
  PELLOR_TRY(tokens, load_service_api_tokens(config.token_file));
  warn_if_token_file_exposed(config.token_file, console);
  PELLOR_TRY(listener, net::Listener::bind(config.web_bind, 128));
  console.err(event_line("admin web UI on http://" + config.web_bind + "/"));
  // head_complete is the test applied to a connection's buffered bytes before it gets one of the
  // kWebMaxConnections serving threads.
  const ServerLimits limits{"web", kWebMaxConnections, kWebReadTimeoutMillis, head_complete};
  serve_connections(listener, limits, console, [&](net::Connection& conn, Console& own) {
    // Other machines get nothing, not even a log line.
    auto peer = conn.peer_address();
    // A peer whose address cannot be read is dropped the same way as a remote one.
    if (!peer || !net::is_loopback_peer(*peer)) return Status{};
    return serve_and_close(conn, config, tokens, own);
  });
}

void run_web_thread(Config config) {
  // The thread works on its own Config, taken by value, and its own Console.
  Console console;
  if (auto s = serve_web_ui(config, console); !s)
    console.err(event_line(std::string(kWebUiStopped) + s.error().text));  // among run's event lines
}

}  // namespace pellor::keepd
