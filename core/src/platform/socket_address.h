// Reading IPv4 and IPv6 socket addresses and resolver lists, shared by the
// socket files of both platform layers (the structures are the same; only
// their headers differ).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/net_client.h"
#include "platform/net_server.h"

namespace pellor::net {

// False for a family other than IPv4 and IPv6.
inline bool peer_from_sockaddr(const sockaddr_storage& ss, PeerAddress& peer) {
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    peer.family = PeerAddress::Family::V4;
    std::memcpy(peer.bytes.data(), &in->sin_addr, 4);
    peer.port = ntohs(in->sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    peer.family = PeerAddress::Family::V6;
    std::memcpy(peer.bytes.data(), &in6->sin6_addr, 16);
    peer.port = ntohs(in6->sin6_port);
    return true;
  }
  return false;
}

// The address of a resolver entry, without its port; false for another family.
inline bool remote_from_sockaddr(const sockaddr* sa, RemoteAddress& a) {
  if (sa->sa_family == AF_INET) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.ipv6 = true;
    std::memcpy(a.bytes.data(), &s6->sin6_addr, 16);
    a.scope_id = s6->sin6_scope_id;
    return true;
  }
  return false;
}

// What to ask the resolver for: TCP endpoints of either family; with `passive`,
// addresses to bind to.
inline addrinfo stream_hints(bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive)
    hints.ai_flags = AI_PASSIVE;
  else
    hints.ai_protocol = IPPROTO_TCP;
  return hints;
}

// The IPv4 and IPv6 entries of a resolver list, in its order, each with `port`.
inline std::vector<RemoteAddress> remotes_from_list(const addrinfo* list, std::uint16_t port) {
  std::vector<RemoteAddress> out;
  for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
    RemoteAddress a;
    if (!remote_from_sockaddr(p->ai_addr, a)) continue;
    a.port = port;
    out.push_back(a);
  }
  return out;
}

// The socket address of `a`; `Length` is the platform's length type.
template <class Length>
void fill_sockaddr(const RemoteAddress& a, sockaddr_storage& ss, Length& len) {
  std::memset(&ss, 0, sizeof ss);
  if (a.ipv6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    s6->sin6_scope_id = a.scope_id;
    std::memcpy(&s6->sin6_addr, a.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    std::memcpy(&s4->sin_addr, a.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
}

}  // namespace pellor::net
