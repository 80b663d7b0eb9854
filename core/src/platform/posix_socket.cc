/*
 * Thin wrappers over socket calls on raw int descriptors, returning Result values that carry the
 * errno text. A bounded non-blocking connect is built from these steps: open_nonblocking,
 * start_connect, wait_connected repeated until it returns true or the caller's deadline passes,
 * connect_outcome, then set_blocking. Descriptors returned here are plain ints released with
 * close.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/os.h"
#include "platform/socket.h"
#include "platform/socket_address.h"

namespace pellor::net::sock {

using os::last_os_error;

void close(int s) {
  if (s >= 0) ::close(s);
}

Result<std::vector<RemoteAddress>> resolve(const char* host, std::uint16_t port, bool passive) {
  const addrinfo hints = stream_hints(passive);
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host, service.c_str(), &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return fail(last_os_error());
    ErrorKind kind = (rc == EAI_NONAME || rc == EAI_NODATA) ? ErrorKind::NotFound : ErrorKind::Other;
    return fail(Error{kind, ::gai_strerror(rc), rc});
  }
  // The address list is freed only after its entries have been converted.
  std::vector<RemoteAddress> out = remotes_from_list(list, port);
  ::freeaddrinfo(list);
  return out;
}

std::optional<std::string> address_text(bool ipv6, const unsigned char* bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool parse_address(bool ipv6, const std::string& text, unsigned char* out) {
  return ::inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), out) == 1;
}

Result<int> listen_on(const RemoteAddress& address, int backlog) {
  sockaddr_storage ss;
  socklen_t len = 0;
  fill_sockaddr(address, ss, len);
  // Binds exactly one given address. On failure the descriptor is closed before the error is
  // returned.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail(last_os_error());
  // A restarted server must not wait for old connections in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0) {
    Error e = last_os_error();
    ::close(fd);
    return fail(std::move(e));
  }
  return fd;
}

Result<int> accept(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return fail(last_os_error());
  }
}

// Per-connection or transient failures give TryAgain, resource exhaustion gives OutOfDescriptors,
// and any other code gives Lasting.
AcceptFailure accept_failure(int os_code) {
  switch (os_code) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    // Linux hands on network errors already pending on the new connection;
    // its manual says to treat them like EAGAIN.
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFailure::TryAgain;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::OutOfDescriptors;
    default:
      return AcceptFailure::Lasting;
  }
}

Result<size_t> poll_readable(std::span<PollEntry> entries, int millis) {
  std::vector<pollfd> fds(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) fds[i] = pollfd{entries[i].s, POLLIN, 0};
  // A negative millis waits without limit.
  int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), millis < 0 ? -1 : millis);
  if (rc < 0) {
    // An interrupted wait is reported like a timeout, with nothing ready.
    if (errno == EINTR) rc = 0;
    else return fail(last_os_error());
  }
  size_t ready = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Hang-up, error and invalid entries count as ready, so the caller's next receive reports end
    // of stream or the error instead of waiting on it.
    entries[i].ready = rc > 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    ready += entries[i].ready;
  }
  return ready;
}

std::uint16_t local_port(int s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  PeerAddress local;
  // Returns 0 on failure or for a family that peer_from_sockaddr rejects.
  return peer_from_sockaddr(ss, local) ? local.port : 0;
}

Result<PeerAddress> peer_address(int s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(last_os_error());
  PeerAddress peer;
  if (!peer_from_sockaddr(ss, peer)) return fail(os::os_error(EAFNOSUPPORT));
  return peer;
}

Result<int> open_nonblocking(const RemoteAddress& address) {
  int fd = ::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return fail(last_os_error());
  return fd;
}

Result<bool> start_connect(int s, const RemoteAddress& address) {
  sockaddr_storage ss;
  socklen_t len = 0;
  fill_sockaddr(address, ss, len);
  // false means connected at once; true means still in progress, to be waited for with
  // wait_connected.
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) == 0) return false;
  // An interrupted connect goes on in the background, like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return fail(last_os_error());
  return true;
}

Result<bool> wait_connected(int s, std::uint64_t nanos) {
  // Rounded up so a few nanoseconds left still wait 1 ms, e.g. 1500000 ns becomes 2 ms, and capped
  // at 1000000 ms. true means writable; false means a timeout or an interrupted wait.
  std::uint64_t ms = (nanos + 999999) / 1000000;
  pollfd p{s, POLLOUT, 0};
  int rc = ::poll(&p, 1, static_cast<int>(ms > 1000000 ? 1000000 : ms));
  if (rc > 0) return true;
  if (rc < 0 && errno != EINTR) return fail(last_os_error());
  return false;
}

Status connect_outcome(int s) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reads the pending error of a finished non-blocking connect; 0 means success.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(last_os_error());
  if (err != 0) return fail(os::os_error(err));
  return {};
}

Status set_blocking(int s) {
  int flags = ::fcntl(s, F_GETFL);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(last_os_error());
  return {};
}

Status set_nonblocking(int s) {
  int flags = ::fcntl(s, F_GETFL);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return fail(last_os_error());
  return {};
}

// would_block and is_timeout test the same codes, because a socket timeout also shows up as
// EAGAIN.
bool would_block(const Error& e) { return e.os_code == EAGAIN || e.os_code == EWOULDBLOCK; }

Error connect_timed_out() { return os::os_error(ETIMEDOUT); }

// millis 0 turns the timeout off here.
Status set_timeout(int s, Direction direction, std::uint64_t millis) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(millis / 1000);
  tv.tv_usec = static_cast<suseconds_t>((millis % 1000) * 1000);
  const int option = direction == Direction::Receive ? SO_RCVTIMEO : SO_SNDTIMEO;
  if (::setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(last_os_error());
  return {};
}

bool is_timeout(const Error& e) { return e.os_code == EAGAIN || e.os_code == EWOULDBLOCK; }

Result<size_t> receive(int s, std::span<char> out) {
  for (;;) {
    ssize_t n = ::recv(s, out.data(), out.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(last_os_error());
  }
}

Result<size_t> send(int s, std::string_view data) {
  // MSG_NOSIGNAL: a peer that has gone must give EPIPE, not end the process.
  ssize_t n = ::send(s, data.data(), data.size(), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<size_t>(n);
  // An interrupted send reports 0 bytes sent, so the caller sends again.
  if (errno == EINTR) return 0;
  return fail(last_os_error());
}

Status shutdown_send(int s) {
  if (::shutdown(s, SHUT_WR) != 0) return fail(last_os_error());
  return {};
}

}  // namespace pellor::net::sock
