/*
 * Fetches an RFC 3161 time stamp for a manifest file and stores the reply beside it.
 * timestamp_manifest reads and hashes the manifest, builds the DER request with a random nonce and
 * splits the configured URL. It then hands the request to exchange, which resolves the host,
 * connects to the first address that answers and sends the POST head and body, all under one
 * Deadline for the whole exchange. The raw reply is checked by extract_timestamp_reply, which
 * unwraps chunked bodies through decode_chunked_body, and the body is then written exclusively
 * under a numbered reply name. Every failure comes back as a Result error.
 */
#include "tsa.h"

#include <array>
#include <vector>

#include "der.h"
#include "manifest_folder.h"
#include "platform/fs.h"
#include "platform/net_client.h"
#include "platform/os.h"
#include "text.h"

namespace pellor::keepd {
namespace {

// Shared text of every split_tsa_url rejection, whether the scheme, the port or a blank or control
// character is at fault.
constexpr std::string_view kBadUrl = "tsa_url must be http://\u2026";
constexpr std::string_view kScheme = "http://";
// Fixed DER bytes that open the request's algorithm identifier in encode_timestamp_request, used
// as they stand.
constexpr std::string_view kSha256Oid = "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01";

// An unsigned 16-bit decimal: optional single "+", ASCII digits only.
bool parse_port(std::string_view text, std::uint16_t& port) {
  std::uint64_t v = 0;
  // The range is checked on the 64-bit value before narrowing, so "70000" is refused instead of
  // wrapping to 4464.
  if (!parse_u64(text, v) || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

// Blanks and control characters would split or bend the request's lines.
bool is_request_safe(std::string_view text) {
  for (unsigned char c : text) {
    // Anything at or below space (0x20), plus DEL, is refused; bytes 0x80 and up pass this check.
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Reads a chunk-size field: an optional "+", then at least one hex digit of either case and
// nothing else; "1A" gives 26.
bool parse_hex_u64(std::string_view text, std::uint64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    // Refuses a value whose top four bits are already in use, since the shift would drop them;
    // sixteen hex digits fit, and a seventeenth significant digit fails.
    if (v > (UINT64_MAX >> 4)) return false;
    v = (v << 4) | d;
  }
  out = v;
  return true;
}

// Wall time of the whole exchange, on the monotonic clock.
class Deadline {
 public:
  // The budget is converted to nanoseconds once, here; expired and remaining_millis both compare
  // against that fixed end.
  explicit Deadline(std::uint64_t millis) : end_(os::monotonic_nanos() + millis * 1000000ull) {}
  bool expired() const { return os::monotonic_nanos() >= end_; }
  std::uint64_t remaining_millis() const {
    std::uint64_t now = os::monotonic_nanos();
    // Rounds up, so any time left reports at least 1 ms and 0 appears only once expired() holds;
    // 1,500,000 ns left gives (1,500,000 + 999,999) / 1,000,000 = 2.
    return now >= end_ ? 0 : (end_ - now + 999999) / 1000000;
  }

 private:
  std::uint64_t end_;
};

std::unexpected<Error> exchange_timed_out() {
  return fail(ErrorKind::TimedOut, "TSA exchange timed out");
}

// A time-out that fell after the exchange's end is the exchange's, whatever
// single wait ran out.
std::unexpected<Error> network_failure(Error e, const Deadline& deadline) {
  if (e.kind == ErrorKind::TimedOut && deadline.expired()) return exchange_timed_out();
  return fail(std::move(e));
}

Result<std::vector<net::RemoteAddress>> resolve(const TsaUrl& url) {
  // An IPv4 or IPv6 literal becomes its single address without a lookup; only a name goes to
  // net::resolve_host.
  if (auto a = net::literal_ipv4_address(url.host, url.port)) return std::vector{*a};
  if (auto a = net::literal_ipv6_address(url.host, url.port)) return std::vector{*a};
  PELLOR_TRY(found, net::resolve_host(url.host, url.port));
  // An empty lookup result becomes an error here, so exchange's connect loop has at least one
  // address to try.
  if (found.empty()) return fail(ErrorKind::InvalidInput, "could not resolve to any addresses");
  return found;
}

Result<std::string> exchange(const TsaUrl& url, std::string_view request, const TsaLimits& limits) {
  // The deadline starts before resolution, so a slow lookup eats into the time left for connecting
  // and reading.
  Deadline deadline(limits.exchange_timeout_millis);
  PELLOR_TRY(addresses, resolve(url));

  net::ClientSocket sock;
  // Holds the error of the latest failed connect; it is what gets reported if no address connects.
  Error last;
  for (const net::RemoteAddress& a : addresses) {
    if (deadline.expired()) return exchange_timed_out();
    // Each connect may wait only for what is left of the whole exchange.
    auto c = net::connect_tcp(a, deadline.remaining_millis());
    if (c) {
      sock = std::move(*c);
      break;
    }
    last = std::move(c.error());
  }
  // A connect that timed out after the exchange deadline is reported as the exchange's own
  // time-out, through network_failure.
  if (!sock.is_open()) return network_failure(std::move(last), deadline);

  // The per-operation wait is the smaller of io_timeout_millis and the time left; with
  // io_timeout_millis at 20000 and 5000 ms left, it is 5000.
  auto io_wait = [&] {
    std::uint64_t left = deadline.remaining_millis();
    return left < limits.io_timeout_millis ? left : limits.io_timeout_millis;
  };
  if (auto s = net::set_receive_timeout(sock, io_wait()); !s) return fail(s.error());
  if (auto s = net::set_send_timeout(sock, io_wait()); !s) return fail(s.error());

  // The head asks for Connection: close, which is what lets the receive loop below treat end of
  // stream as the end of the reply.
  std::string head = format_tsa_http_head(url, request.size());
  if (auto s = net::send_all(sock, head); !s) return network_failure(s.error(), deadline);
  if (auto s = net::send_all(sock, request); !s) return network_failure(s.error(), deadline);

  std::string reply;
  std::array<char, 65536> buf;
  for (;;) {
    if (deadline.expired()) return exchange_timed_out();
    // Near the end of the exchange the single wait shrinks to what is left.
    if (deadline.remaining_millis() < limits.io_timeout_millis) {
      if (auto s = net::set_receive_timeout(sock, io_wait()); !s) return fail(s.error());
    }
    auto n = net::receive_some(sock, buf.data(), buf.size());
    if (!n) return network_failure(std::move(n.error()), deadline);
    // Zero bytes means the peer closed the connection, the only normal end of the reply.
    if (*n == 0) break;
    // Checked before appending, so the held reply never exceeds max_reply_bytes; with the 16 MiB
    // default, a reply of exactly 16,777,216 bytes is kept and one more byte fails.
    if (reply.size() + *n > limits.max_reply_bytes) {
      return fail(ErrorKind::InvalidData, "TSA reply too large");
    }
    reply.append(buf.data(), *n);
  }
  return reply;
}

}  // namespace

Result<TsaUrl> split_tsa_url(std::string_view url) {
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) {
    return fail(ErrorKind::InvalidInput, std::string(kBadUrl));
  }
  std::string_view rest = url.substr(kScheme.size());
  TsaUrl out;
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) out.path = std::string(rest.substr(slash));
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(authority);
  } else {
    out.host = std::string(authority.substr(0, colon));
    if (!parse_port(authority.substr(colon + 1), out.port)) {
      return fail(ErrorKind::InvalidInput, std::string(kBadUrl));
    }
  }
  // Host and path are checked after splitting because both are pasted into the request head by
  // format_tsa_http_head.
  if (!is_request_safe(out.host) || !is_request_safe(out.path)) {
    return fail(ErrorKind::InvalidInput, std::string(kBadUrl));
  }
  return out;
}

std::string encode_timestamp_request(const Sha256Bytes& digest, std::string_view nonce) {
  // Each part is wrapped in DER tag-length-value form; tag 0x30 builds the SEQUENCEs, and the
  // digest bytes go in as an octet string next to the algorithm identifier.
  std::string algorithm = encode_der_tlv(0x30, std::string(kSha256Oid) + std::string("\x05\x00", 2));
  std::string hashed(reinterpret_cast<const char*>(digest.data()), digest.size());
  std::string imprint = encode_der_tlv(0x30, algorithm + encode_der_tlv(0x04, hashed));
  // The body is a fixed leading field, the imprint, the nonce as a DER INTEGER from
  // encode_der_integer, and a fixed trailing field, in that order.
  std::string body = std::string("\x02\x01\x01", 3) + imprint + encode_der_integer(nonce) +
                     std::string("\x01\x01\xFF", 3);
  return encode_der_tlv(0x30, body);
}

std::string format_tsa_http_head(const TsaUrl& url, size_t body_length) {
  // Content-Length must equal the exact byte count of the request that exchange sends right after
  // this head.
  return "POST " + url.path + " HTTP/1.1\r\nHost: " + url.host +
         "\r\nContent-Type: application/timestamp-query\r\nAccept: application/timestamp-reply\r\n"
         "Content-Length: " + std::to_string(body_length) + "\r\nConnection: close\r\n\r\n";
}

Result<std::string> extract_timestamp_reply(std::string_view reply) {
  // The first blank line ends the head; a reply without one is refused before anything else is
  // looked at.
  size_t end = reply.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    return fail(ErrorKind::InvalidData, "no HTTP header terminator");
  }
  std::string head = decode_utf8_lossy(reply.substr(0, end));
  if (head.empty()) return fail(ErrorKind::Other, "TSA HTTP error: ?");
  std::string first = head.substr(0, head.find('\n'));
  if (first.size() < head.size() && !first.empty() && first.back() == '\r') first.pop_back();
  // Any first line containing " 200" passes, such as "HTTP/1.1 200 OK"; any other status line is
  // quoted in the error.
  if (first.find(" 200") == std::string::npos) {
    return fail(ErrorKind::Other, "TSA HTTP error: " + first);
  }
  std::string body(reply.substr(end + 4));
  // The lowered head is searched for this exact text, with one space after the colon.
  if (ascii_lower(head).find("transfer-encoding: chunked") != std::string::npos) {
    body = decode_chunked_body(body);
  }
  // The only content check: the body must be non-empty and begin with byte 0x30, a DER SEQUENCE's
  // tag.
  if (body.empty() || static_cast<unsigned char>(body.front()) != 0x30) {
    return fail(ErrorKind::InvalidData, "TSA response is not DER (no SEQUENCE)");
  }
  return body;
}

std::string decode_chunked_body(std::string_view body) {
  std::string out;
  size_t pos = 0;
  // pos can run past the end after the unread CR LF is skipped, and the pos <= size test keeps the
  // subtraction from wrapping. For example, "4\r\nabcd\r\n0\r\n\r\n" appends "abcd" and moves pos
  // to 3 + 4 + 2 = 9, and then the zero-size line ends the loop.
  while (pos <= body.size() && body.size() - pos >= 2) {
    size_t crlf = body.find("\r\n", pos);
    if (crlf == std::string_view::npos) break;
    std::string line = decode_utf8_lossy(body.substr(pos, crlf - pos));
    std::string_view size_text = trim_white_space(line);
    // Chunk extensions after ";" are dropped, and surrounding white space is trimmed before the
    // size is parsed.
    size_text = size_text.substr(0, size_text.find(';'));
    std::uint64_t size = 0;
    // A zero size (the last chunk) ends decoding just as a bad size does, so trailers are never
    // read.
    if (!parse_hex_u64(size_text, size) || size == 0) break;
    size_t data = crlf + 2;
    // Compared against what remains rather than by adding to data, so a huge size cannot overflow;
    // a truncated chunk stops decoding and keeps what came before.
    if (size > body.size() - data) break;
    out.append(body.substr(data, static_cast<size_t>(size)));
    // The CR LF after the data is skipped unread, as lenient readers do.
    pos = data + static_cast<size_t>(size) + 2;
  }
  return out;
}

Result<std::string> timestamp_manifest(const std::string& tsa_url, const std::string& manifest_path,
                                       const TsaLimits& limits, ReplyWrite mode) {
  // The manifest is read with fs::Links::Refuse and hashed before the URL is parsed, so a missing
  // manifest is reported ahead of a bad tsa_url.
  PELLOR_TRY(manifest, fs::read_file(manifest_path, fs::Links::Refuse));
  Sha256Bytes digest = sha256_bytes(manifest);
  // Eight random bytes form the nonce; a failing random source ends the stamp with its error
  // before anything is sent.
  std::array<unsigned char, 8> nonce{};
  if (auto s = os::random_bytes(nonce); !s) return fail(s.error());
  std::string request = encode_timestamp_request(
      digest, std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));

  PELLOR_TRY(url, split_tsa_url(tsa_url));
  PELLOR_TRY(reply, exchange(url, request, limits));
  PELLOR_TRY(body, extract_timestamp_reply(reply));

  // Through a temporary name and linked to a free one, so a failed write never
  // leaves half a reply and a reply never goes over another.
  const std::string name = fs::file_name(manifest_path);
  // folder keeps everything before the file name, separator included, so appending a reply name
  // gives a sibling path.
  const std::string folder = manifest_path.substr(0, manifest_path.size() - name.size());
  // k starts at 1, and only Beside moves on past an existing name; NeverReplace, or any other
  // write error, fails with that path attached.
  for (std::uint64_t k = 1;; ++k) {
    std::string reply_path = folder + reply_file_name(name, k);
    // Exclusive creation with mode 0600, so an existing file is never overwritten.
    Status stored = fs::write_file(reply_path, body, fs::WriteOptions::exclusive(0600));
    if (stored) return reply_path;
    if (mode == ReplyWrite::Beside && stored.error().kind == ErrorKind::AlreadyExists) continue;
    return fail(with_path(stored.error(), reply_path));
  }
}

std::string tsa_url_note(std::string_view url) { return " (tsa_url " + std::string(url) + ")"; }

}  // namespace pellor::keepd
