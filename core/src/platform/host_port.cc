/*
 * Splits socket address text into host and port and tells whether a peer's address bytes are the
 * loopback one, using only text and byte checks.
 */
#include "platform/host_port.h"

#include "platform/net_server.h"

namespace pellor::net {

bool split_host_port(std::string_view text, std::string& host, std::string& port) {
  // The last colon splits, so the colons inside an IPv6 host such as "[::1]:80" stay in the host;
  // ":80" gives an empty host.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  std::string_view p = text.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // More than five digits could never be at most 65535, so this also keeps `value` from
  // overflowing; "99999" passes here and fails below.
  if (p.empty() || p.size() > 5) return false;
  unsigned value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  host.assign(h);
  port.assign(p);
  return true;
}

bool is_loopback_peer(const PeerAddress& peer) {
  // Any 127.x.x.x counts for IPv4; for IPv6 only ::1, fifteen zero bytes then 1.
  if (peer.family == PeerAddress::Family::V4) return peer.bytes[0] == 127;
  for (size_t i = 0; i < 15; ++i)
    if (peer.bytes[i] != 0) return false;
  return peer.bytes[15] == 1;
}

}  // namespace pellor::net
