/*
 * Turns peer and remote addresses into text for test messages through sock::address_text, with a
 * fallback when that fails.
 */
#include "net_testing.h"

#include "platform/socket.h"

namespace pellor::net {

std::string peer_address_text(const PeerAddress& peer) {
  return sock::address_text(peer.family == PeerAddress::Family::V6, peer.bytes.data()).value_or("?");
}

std::string remote_address_text(const RemoteAddress& a) {
  std::string host = sock::address_text(a.ipv6, a.bytes.data()).value_or("");
  // The brackets keep an IPv6 host apart from the port colon, e.g. [::1]:80.
  if (a.ipv6) host = "[" + host + "]";
  return host + ":" + std::to_string(a.port);
}

}  // namespace pellor::net
