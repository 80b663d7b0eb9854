/*
 * Windows client side of TCP: formats and parses IPv4/IPv6 literals, resolves host names into
 * RemoteAddress lists, and opens connections. connect_tcp switches the socket to non-blocking only
 * for the connect, waits with select against a monotonic deadline, then restores blocking mode.
 * Later sends and receives block and are bounded only by the SO_RCVTIMEO/SO_SNDTIMEO values set
 * through set_timeout. Each call that uses Winsock first runs win32::ensure_winsock.
 */
#include "platform/win32_util.h"

#include <ws2tcpip.h>

#include <cstring>

#include "platform/net_client.h"
#include "platform/os.h"
#include "platform/socket_address.h"

namespace pellor::net {
namespace {

using win32::int_to_socket;

Error socket_error() { return os::os_error(WSAGetLastError()); }

// Winsock takes the time-out as a DWORD of milliseconds.
Status set_timeout(const ClientSocket& s, int option, std::uint64_t millis) {
  // Winsock treats a time-out of 0 as no time-out, so 0 is raised to 1 ms. Large values are
  // clamped to fit a DWORD.
  if (millis == 0) millis = 1;
  DWORD ms = millis > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<DWORD>(millis);
  if (setsockopt(int_to_socket(s.native()), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    return fail(socket_error());
  return {};
}

}  // namespace

std::string RemoteAddress::to_text() const {
  win32::ensure_winsock();
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  std::string host = buf;
  // IPv6 hosts are bracketed so the port separator stays unambiguous, for example "[::1]:80".
  if (ipv6) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::optional<RemoteAddress> literal_ipv4_address(std::string_view host, std::uint16_t port) {
  win32::ensure_winsock();
  std::string text(host);
  RemoteAddress a;
  // Only a complete literal makes inet_pton return 1; anything else, host names included, gives
  // nullopt.
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.port = port;
  return a;
}

std::optional<RemoteAddress> literal_ipv6_address(std::string_view host, std::uint16_t port) {
  win32::ensure_winsock();
  std::string text(host);
  RemoteAddress a;
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.ipv6 = true;
  a.port = port;
  return a;
}

Result<std::vector<RemoteAddress>> resolve_host(const std::string& host, std::uint16_t port) {
  win32::ensure_winsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // The resolver's own message, as on POSIX, without the code behind it.
    Error e = os::os_error(rc);
    // os_error ends its text with " (os error N)"; this removes that suffix so only the resolver's
    // message remains.
    e.text.erase(e.text.rfind(" (os error "));
    if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) e.kind = ErrorKind::NotFound;
    return fail(std::move(e));
  }
  std::vector<RemoteAddress> out;
  for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
    RemoteAddress a;
    // Entries that remote_from_sockaddr rejects are skipped, so the result can be empty without an
    // error.
    if (!remote_from_sockaddr(p->ai_addr, a)) continue;
    a.port = port;
    out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

ClientSocket& ClientSocket::operator=(ClientSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) closesocket(int_to_socket(fd_));
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ClientSocket::~ClientSocket() {
  if (fd_ >= 0) closesocket(int_to_socket(fd_));
}

Result<ClientSocket> connect_tcp(const RemoteAddress& address, std::uint64_t max_wait_millis) {
  win32::ensure_winsock();
  sockaddr_storage ss;
  int len = 0;
  fill_sockaddr(address, ss, len);
  SOCKET s = ::socket(ss.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return fail(socket_error());
  // sock owns the socket from here on, so every early return below closes it.
  ClientSocket sock(win32::socket_to_int(s));
  // Non-blocking only for the connect, so its wait can be bounded by select.
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) return fail(socket_error());
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(socket_error());
    // A connect that cannot finish at once reports WSAEWOULDBLOCK, and the rest of the attempt is
    // bounded by this deadline.
    const std::uint64_t end = os::monotonic_nanos() + max_wait_millis * 1000000ull;
    for (;;) {
      std::uint64_t now = os::monotonic_nanos();
      if (now >= end) return fail(os::os_error(WSAETIMEDOUT));
      // Remaining time is rounded up to whole microseconds, so 1500 ns left gives 2 µs. Each
      // select waits at most 1000 s, and a select that times out loops back to check the deadline
      // again.
      std::uint64_t left_us = (end - now + 999) / 1000;
      if (left_us > 1000000000ull) left_us = 1000000000ull;
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      // Winsock reports a failed non-blocking connect through the exception set, not the write
      // set.
      FD_SET(s, &failed);
      timeval tv{static_cast<long>(left_us / 1000000), static_cast<long>(left_us % 1000000)};
      int rc = ::select(0, nullptr, &writable, &failed, &tv);
      if (rc < 0) return fail(socket_error());
      if (rc == 0) continue;
      if (FD_ISSET(s, &failed)) {
        int err = 0;
        int elen = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &elen);
        // If SO_ERROR reads 0 here, the failure is reported as a refused connection.
        return fail(os::os_error(err != 0 ? err : WSAECONNREFUSED));
      }
      break;
    }
    int err = 0;
    int elen = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &elen) != 0) return fail(socket_error());
    // Even after the socket shows as writable, a pending error in SO_ERROR means the connect
    // failed.
    if (err != 0) return fail(os::os_error(err));
  }
  u_long off = 0;
  // Blocking mode is restored so send_all and receive_some block, limited only by their socket
  // time-outs.
  if (ioctlsocket(s, FIONBIO, &off) != 0) return fail(socket_error());
  return sock;
}

Status set_receive_timeout(const ClientSocket& socket, std::uint64_t millis) {
  return set_timeout(socket, SO_RCVTIMEO, millis);
}

Status set_send_timeout(const ClientSocket& socket, std::uint64_t millis) {
  return set_timeout(socket, SO_SNDTIMEO, millis);
}

Status send_all(const ClientSocket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // Each call sends at most 1 GiB so the length fits send's int parameter. The loop repeats
    // until every byte is sent.
    const int chunk = bytes.size() > 0x40000000u ? 0x40000000 : static_cast<int>(bytes.size());
    int n = ::send(int_to_socket(socket.native()), bytes.data(), chunk, 0);
    if (n == SOCKET_ERROR) return fail(socket_error());
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> receive_some(const ClientSocket& socket, char* buffer, size_t capacity) {
  const int want = capacity > 0x40000000u ? 0x40000000 : static_cast<int>(capacity);
  int n = ::recv(int_to_socket(socket.native()), buffer, want, 0);
  if (n == SOCKET_ERROR) return fail(socket_error());
  // A result of 0 means the peer closed its sending side.
  return static_cast<size_t>(n);
}

}  // namespace pellor::net
