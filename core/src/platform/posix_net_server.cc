/*
 * TCP server side. Listener binds and accepts; Connection wraps each accepted descriptor with
 * read, write and close helpers; serve_forever runs the accept loop on several threads. Both types
 * own one descriptor and set it to -1 once it is closed or moved from. A write timeout covers a
 * whole write_all call rather than each send, and linger_close drains the peer before closing.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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

using os::last_os_error;

// Resetting to -1 makes repeated calls, and a destructor run after a move, harmless.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Unlike the client helper, 0 is passed through as is, and a zero timeval turns the timeout off.
Status set_timeout(int fd, int option, std::uint64_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(last_os_error());
  return {};
}

// A timeout set through SO_RCVTIMEO or SO_SNDTIMEO surfaces as one of these codes.
bool is_timeout_errno(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

std::string peer_address_text(const PeerAddress& peer) {
  char buf[INET6_ADDRSTRLEN] = {};
  int af = peer.family == PeerAddress::Family::V4 ? AF_INET : AF_INET6;
  // Gives only the address, without a port, and "?" when it cannot be formatted.
  if (::inet_ntop(af, peer.bytes.data(), buf, sizeof buf) == nullptr) return "?";
  return buf;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = other.fd_;
    // The write budget moves with the descriptor because write_all reads it.
    write_timeout_ms_ = other.write_timeout_ms_;
    other.fd_ = -1;
  }
  return *this;
}

Connection::~Connection() { close_fd(fd_); }

Result<PeerAddress> Connection::peer_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(last_os_error());
  PeerAddress peer;
  if (!peer_from_sockaddr(ss, peer)) return fail(os::os_error(EAFNOSUPPORT));
  return peer;
}

Status Connection::set_read_timeout_millis(std::uint64_t ms) { return set_timeout(fd_, SO_RCVTIMEO, ms); }
// The socket option is set before the value is stored, so a failure leaves the stored budget
// unchanged.
Status Connection::set_write_timeout_millis(std::uint64_t ms) {
  if (auto s = set_timeout(fd_, SO_SNDTIMEO, ms); !s) return s;
  write_timeout_ms_ = ms;
  return {};
}

Result<size_t> Connection::read_some(std::span<char> out) {
  for (;;) {
    ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (is_timeout_errno(errno)) return fail(ErrorKind::TimedOut, "read timed out");
    return fail(last_os_error());
  }
}

Status Connection::write_all(std::string_view data) {
  // The first send runs with the full SO_SNDTIMEO set by set_write_timeout_millis, and later sends
  // get only what is left. Example: with 5000 ms and 3200 ms spent on the first send, the next one
  // gets 1800 ms. A budget of 0 skips the deadline checks.
  const std::uint64_t deadline = os::monotonic_nanos() + write_timeout_ms_ * 1000000ull;
  bool first = true;
  while (!data.empty()) {
    if (write_timeout_ms_ > 0 && !first) {
      // Each send waits only for what is left of the whole budget.
      std::uint64_t now = os::monotonic_nanos();
      if (now >= deadline) return fail(ErrorKind::TimedOut, "write timed out");
      // The time left is rounded down to whole milliseconds but kept at least 1, since 0 would
      // turn the timeout off.
      if (auto s = set_timeout(fd_, SO_SNDTIMEO, std::max<std::uint64_t>(1, (deadline - now) / 1000000ull)); !s)
        return s;
    }
    first = false;
    // MSG_NOSIGNAL: a peer that has gone must give EPIPE, not end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (is_timeout_errno(errno)) return fail(ErrorKind::TimedOut, "write timed out");
      return fail(last_os_error());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Connection::linger_close() {
  // Closing with unread incoming data can make TCP reset the connection and discard the reply just
  // sent. So the send side is shut first, and incoming bytes are read and dropped before the
  // close.
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  // One second in all: a peer that trickles bytes must not keep the server here.
  const std::uint64_t deadline = os::monotonic_nanos() + 1000000000ull;
  char sink[4096];
  // Draining stops at 256 KiB, after one second, at end of stream or on any error. Each recv waits
  // at most 200 ms.
  for (size_t total = 0; total < 256 * 1024;) {
    std::uint64_t now = os::monotonic_nanos();
    if (now >= deadline) break;
    std::uint64_t left_ms = std::max<std::uint64_t>(1, (deadline - now) / 1000000ull);
    (void)set_timeout(fd_, SO_RCVTIMEO, std::min<std::uint64_t>(200, left_ms));
    ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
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
  std::string host, port;
  if (!split_host_port(address_text, host, port))
    return fail(ErrorKind::InvalidInput, "invalid socket address: " + std::string(address_text));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // An empty host passes null, which with AI_PASSIVE gives the wildcard addresses.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? last_os_error().text : std::string(::gai_strerror(rc));
    return fail(ErrorKind::InvalidInput, "cannot resolve " + std::string(address_text) + ": " + why);
  }
  // Candidate addresses are tried in order, and the first that binds and listens is used. If all
  // fail, the last error is returned, or this one if there were no candidates.
  Error last{ErrorKind::Other, "no address to bind", 0};
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = last_os_error();
      continue;
    }
    // A restarted server must not wait for old connections in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
      last = last_os_error();
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(found);
    return Listener(fd);
  }
  ::freeaddrinfo(found);
  return fail(std::move(last));
}

Result<Connection> Listener::accept() const {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Connection(fd);
    if (errno == EINTR) continue;
    return fail(last_os_error());
  }
}

// threads counts the caller: threads - 1 detached threads run the same loop beside the calling
// thread, so 0 and 1 both mean one loop. handle is called from all loops at once and receives
// accept failures as well as connections, so it must handle concurrent calls.
void serve_forever(const Listener& listener, size_t threads, const ConnectionHandler& handle) {
  auto accept_loop = [&listener, &handle] {
    for (;;) handle(listener.accept());
  };
  // The loops refer to the caller's listener and handler, which outlive them:
  // this function never returns.
  for (size_t i = 1; i < threads; ++i) {
    try {
      std::thread(accept_loop).detach();
    } catch (const std::system_error& e) {
      // A thread that cannot be started is reported once through the handler. Serving then goes on
      // with the threads already running.
      handle(fail(ErrorKind::Other, "cannot start a connection thread: " + e.code().message()));
      break;
    }
  }
  for (;;) handle(listener.accept());
}

std::uint16_t Listener::local_port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Returns 0 when the name cannot be read or the family is neither IPv4 nor IPv6.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace pellor::net
