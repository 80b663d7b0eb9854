/*
 * Windows server side of TCP. Listener::bind resolves a host:port text and binds the first address
 * that accepts bind and listen. accept hands out Connection objects, which read and write under
 * socket time-outs. write_all spreads one write time-out over all its send calls. linger_close
 * drains incoming data briefly before closing. serve_forever runs accept loops on several threads
 * that pass every result to one handler. Sockets are kept as ints and closed on destruction or
 * move-assignment.
 */
#include "platform/win32_util.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "host_port.h"
#include "platform/net_server.h"
#include "platform/socket_address.h"
#include "platform/os.h"

namespace pellor::net {
namespace {

using win32::int_to_socket;

Error socket_error() { return os::os_error(WSAGetLastError()); }

void close_fd(int& fd) {
  if (fd >= 0) closesocket(int_to_socket(fd));
  fd = -1;
}

// Unlike the client's set_timeout, 0 passes through here and so means no time-out.
Status set_timeout(int fd, int option, std::uint64_t ms) {
  DWORD v = ms > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<DWORD>(ms);
  if (::setsockopt(int_to_socket(fd), SOL_SOCKET, option, reinterpret_cast<const char*>(&v), sizeof v) != 0)
    return fail(socket_error());
  return {};
}

// Both codes are read as a time-out: a receive or send that hits SO_RCVTIMEO or SO_SNDTIMEO fails
// with WSAETIMEDOUT.
bool is_timeout_code(int e) { return e == WSAETIMEDOUT || e == WSAEWOULDBLOCK; }

}  // namespace

std::string peer_address_text(const PeerAddress& peer) {
  win32::ensure_winsock();
  char buf[INET6_ADDRSTRLEN] = {};
  int af = peer.family == PeerAddress::Family::V4 ? AF_INET : AF_INET6;
  // "?" stands in for any address inet_ntop cannot format.
  if (::inet_ntop(af, peer.bytes.data(), buf, sizeof buf) == nullptr) return "?";
  return buf;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = other.fd_;
    // The remembered write time-out moves with the socket so write_all keeps its budget.
    write_timeout_ms_ = other.write_timeout_ms_;
    other.fd_ = -1;
  }
  return *this;
}

Connection::~Connection() { close_fd(fd_); }

Result<PeerAddress> Connection::peer_address() const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getpeername(int_to_socket(fd_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(socket_error());
  PeerAddress peer;
  if (!peer_from_sockaddr(ss, peer)) return fail(os::os_error(WSAEAFNOSUPPORT));
  return peer;
}

Status Connection::set_read_timeout_millis(std::uint64_t ms) { return set_timeout(fd_, SO_RCVTIMEO, ms); }
Status Connection::set_write_timeout_millis(std::uint64_t ms) {
  if (auto s = set_timeout(fd_, SO_SNDTIMEO, ms); !s) return s;
  // The value is stored only after setsockopt succeeds; write_all uses it to shorten later sends.
  write_timeout_ms_ = ms;
  return {};
}

Result<size_t> Connection::read_some(std::span<char> out) {
  const int want = out.size() > 0x40000000u ? 0x40000000 : static_cast<int>(out.size());
  int n = ::recv(int_to_socket(fd_), out.data(), want, 0);
  if (n >= 0) return static_cast<size_t>(n);
  const int err = WSAGetLastError();
  if (is_timeout_code(err)) return fail(ErrorKind::TimedOut, "read timed out");
  return fail(os::os_error(err));
}

Status Connection::write_all(std::string_view data) {
  // With a time-out of 0 this deadline is never checked, because the check below requires
  // write_timeout_ms_ > 0.
  const std::uint64_t deadline = os::monotonic_nanos() + write_timeout_ms_ * 1000000ull;
  bool first = true;
  while (!data.empty()) {
    // The first send runs under the full time-out already set; later sends get only what remains,
    // at least 1 ms. With 5000 ms and a first send taking 3200 ms, the next send gets 1800 ms.
    if (write_timeout_ms_ > 0 && !first) {
      std::uint64_t now = os::monotonic_nanos();
      if (now >= deadline) return fail(ErrorKind::TimedOut, "write timed out");
      if (auto s = set_timeout(fd_, SO_SNDTIMEO, std::max<std::uint64_t>(1, (deadline - now) / 1000000ull)); !s)
        return s;
    }
    first = false;
    const int chunk = data.size() > 0x40000000u ? 0x40000000 : static_cast<int>(data.size());
    int n = ::send(int_to_socket(fd_), data.data(), chunk, 0);
    if (n == SOCKET_ERROR) {
      const int err = WSAGetLastError();
      if (is_timeout_code(err)) return fail(ErrorKind::TimedOut, "write timed out");
      return fail(os::os_error(err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Sends the FIN, then reads and discards up to 256 KiB for at most one second, 200 ms per receive.
// This lets the peer finish sending before close, because closing with unread input usually resets
// the connection.
void Connection::linger_close() {
  if (fd_ < 0) return;
  const SOCKET s = int_to_socket(fd_);
  ::shutdown(s, SD_SEND);
  const std::uint64_t deadline = os::monotonic_nanos() + 1000000000ull;
  char sink[4096];
  for (size_t total = 0; total < 256 * 1024;) {
    std::uint64_t now = os::monotonic_nanos();
    if (now >= deadline) break;
    std::uint64_t left_ms = std::max<std::uint64_t>(1, (deadline - now) / 1000000ull);
    (void)set_timeout(fd_, SO_RCVTIMEO, std::min<std::uint64_t>(200, left_ms));
    int n = ::recv(s, sink, sizeof sink, 0);
    // End of stream, a time-out or an error all end the drain.
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  close_fd(fd_);
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() { close_fd(fd_); }

Result<Listener> Listener::bind(std::string_view address_text, int backlog) {
  win32::ensure_winsock();
  std::string host, port;
  if (!split_host_port(address_text, host, port))
    return fail(ErrorKind::InvalidInput, "invalid socket address: " + std::string(address_text));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // An empty host with AI_PASSIVE asks for the wildcard address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    std::string why = os::os_error(rc).text;
    why.erase(why.rfind(" (os error "));
    return fail(ErrorKind::InvalidInput, "cannot resolve " + std::string(address_text) + ": " + why);
  }
  // Holds the error of the last address tried; if no address was returned at all, this placeholder
  // is what the caller sees.
  Error last{ErrorKind::Other, "no address to bind", 0};
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      last = socket_error();
      continue;
    }
    // No other program may take over the port (SO_REUSEADDR would allow that here).
    BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    // Candidates are tried in getaddrinfo's order, and the first one that both binds and listens
    // is kept.
    if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 || ::listen(s, backlog) != 0) {
      last = socket_error();
      closesocket(s);
      continue;
    }
    ::freeaddrinfo(found);
    return Listener(win32::socket_to_int(s));
  }
  ::freeaddrinfo(found);
  return fail(std::move(last));
}

Result<Connection> Listener::accept() const {
  SOCKET s = ::accept(int_to_socket(fd_), nullptr, nullptr);
  if (s != INVALID_SOCKET) return Connection(win32::socket_to_int(s));
  return fail(socket_error());
}

void serve_forever(const Listener& listener, size_t threads, const ConnectionHandler& handle) {
  // Each loop passes every accept result, success or error, to the handler and never stops.
  auto accept_loop = [&listener, &handle] {
    for (;;) handle(listener.accept());
  };
  // The loops refer to the caller's listener and handler, which outlive them:
  // this function never returns.
  for (size_t i = 1; i < threads; ++i) {
    // threads − 1 detached loops plus the calling thread's loop give threads loops in total; 0 or
    // 1 leaves only the caller. If a thread cannot be started, the handler gets one error and no
    // further threads are tried.
    try {
      std::thread(accept_loop).detach();
    } catch (const std::system_error& e) {
      handle(fail(ErrorKind::Other, "cannot start a connection thread: " + e.code().message()));
      break;
    }
  }
  for (;;) handle(listener.accept());
}

std::uint16_t Listener::local_port() const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  // Returns 0 when the name cannot be read or the family is neither IPv4 nor IPv6.
  if (::getsockname(int_to_socket(fd_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace pellor::net
