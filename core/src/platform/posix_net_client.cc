/*
 * TCP client side. It turns host names or literals into RemoteAddress values, connects with a
 * bounded wait, and then sends and receives on a blocking socket. connect_tcp makes the socket
 * blocking again once connected, so send_all and receive_some wait without limit unless
 * set_receive_timeout or set_send_timeout was called. ClientSocket owns its descriptor, and a
 * moved-from socket holds -1 and closes nothing.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "platform/net_client.h"
#include "platform/os.h"
#include "platform/socket_address.h"

namespace pellor::net {
namespace {

Status set_timeout(const ClientSocket& s, int option, std::uint64_t millis) {
  // A zero timeval would turn the timeout off, so 0 is raised to 1 ms. Example: 1500 ms becomes 1
  // s and 500000 µs.
  if (millis == 0) millis = 1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(millis / 1000);
  tv.tv_usec = static_cast<suseconds_t>((millis % 1000) * 1000);
  if (setsockopt(s.native(), SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(os::last_os_error());
  return {};
}

}  // namespace

std::string RemoteAddress::to_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  std::string host = buf;
  if (ipv6) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::optional<RemoteAddress> literal_ipv4_address(std::string_view host, std::uint16_t port) {
  std::string text(host);
  RemoteAddress a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.port = port;
  return a;
}

std::optional<RemoteAddress> literal_ipv6_address(std::string_view host, std::uint16_t port) {
  std::string text(host);
  RemoteAddress a;
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.ipv6 = true;
  a.port = port;
  return a;
}

Result<std::vector<RemoteAddress>> resolve_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return fail(os::last_os_error());
    // Name-not-found codes become NotFound. Other resolver codes become Other and keep their
    // gai_strerror text and code.
    ErrorKind kind = (rc == EAI_NONAME || rc == EAI_NODATA) ? ErrorKind::NotFound : ErrorKind::Other;
    return fail(Error{kind, gai_strerror(rc), rc});
  }
  std::vector<RemoteAddress> out;
  for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
    RemoteAddress a;
    // Entries that remote_from_sockaddr cannot convert are skipped, and each kept entry gets the
    // requested port.
    if (!remote_from_sockaddr(p->ai_addr, a)) continue;
    a.port = port;
    out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

ClientSocket& ClientSocket::operator=(ClientSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ClientSocket::~ClientSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ClientSocket> connect_tcp(const RemoteAddress& address, std::uint64_t max_wait_millis) {
  sockaddr_storage ss;
  socklen_t len = 0;
  fill_sockaddr(address, ss, len);
  // Non-blocking only for the connect, so its wait can be bounded by poll.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return fail(os::last_os_error());
  ClientSocket sock(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // EINTR is treated like EINPROGRESS: the connect goes on in the background and is waited for.
    if (errno != EINPROGRESS && errno != EINTR) return fail(os::last_os_error());
    // With max_wait_millis 0 the deadline has already passed, so a connect that did not finish at
    // once fails with ETIMEDOUT.
    const std::uint64_t end = os::monotonic_nanos() + max_wait_millis * 1000000ull;
    for (;;) {
      std::uint64_t now = os::monotonic_nanos();
      if (now >= end) return fail(os::os_error(ETIMEDOUT));
      // The time left is rounded up to whole milliseconds, so 0.3 ms left still polls for 1 ms
      // instead of spinning at 0. The poll is capped at 1000000 ms to fit an int, and the loop
      // then checks the deadline again.
      std::uint64_t left_ms = (end - now + 999999) / 1000000;
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left_ms > 1000000 ? 1000000 : left_ms));
      if (rc > 0) break;
      if (rc < 0 && errno != EINTR) return fail(os::last_os_error());
    }
    // Writability only shows that the attempt ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t elen = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return fail(os::last_os_error());
    if (err != 0) return fail(os::os_error(err));
  }
  // Blocking mode is restored so later I/O waits for data instead of failing with EAGAIN.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os::last_os_error());
  return sock;
}

Status set_receive_timeout(const ClientSocket& socket, std::uint64_t millis) {
  return set_timeout(socket, SO_RCVTIMEO, millis);
}

Status set_send_timeout(const ClientSocket& socket, std::uint64_t millis) {
  return set_timeout(socket, SO_SNDTIMEO, millis);
}

Status send_all(const ClientSocket& socket, std::string_view bytes) {
  // send may take only part of the buffer, so the rest is sent again until none is left.
  // MSG_NOSIGNAL makes a closed peer give EPIPE instead of a signal.
  while (!bytes.empty()) {
    ssize_t n = ::send(socket.native(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os::last_os_error());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> receive_some(const ClientSocket& socket, char* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = ::recv(socket.native(), buffer, capacity, 0);
    // 0 means the peer closed its side in order.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(os::last_os_error());
  }
}

}  // namespace pellor::net
