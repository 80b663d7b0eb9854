/*
 * Implements the socket layer over Winsock. Sockets travel through the shared headers as ints via
 * socket_to_int and int_to_socket, and failures become Errors built by os_error from the Winsock
 * code. Functions that can be a process's first network call start Winsock through ensure_winsock;
 * those taking an existing socket rely on that having happened. A client connect runs
 * open_nonblocking, then start_connect, then wait_connected or connect_outcome, and set_blocking
 * can return the socket to blocking mode afterwards.
 */
#include "platform/win32_util.h"

#include <ws2tcpip.h>

#include "platform/os.h"
#include "platform/socket.h"
#include "platform/socket_address.h"

namespace pellor::net::sock {
namespace {

using win32::int_to_socket;

// Reads the calling thread's Winsock error, so it must run before any other Winsock call on that
// thread that could overwrite it.
Error socket_error() { return os::os_error(WSAGetLastError()); }

// Winsock counts in int; a larger buffer simply takes more calls.
int chunk_size(size_t n) { return n > 0x40000000u ? 0x40000000 : static_cast<int>(n); }

}  // namespace

void close(int s) {
  // A negative value stands for no socket and is ignored, so the -1 of a failed open can be passed
  // without effect.
  if (s >= 0) closesocket(int_to_socket(s));
}

Result<std::vector<RemoteAddress>> resolve(const char* host, std::uint16_t port, bool passive) {
  win32::ensure_winsock();
  const addrinfo hints = stream_hints(passive);
  addrinfo* list = nullptr;
  // getaddrinfo takes the port as a decimal service string: 8080 becomes "8080".
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host, service.c_str(), &hints, &list);
  if (rc != 0) {
    // The resolver's own message, as on POSIX, without the code behind it.
    Error e = os::os_error(rc);
    // Cuts the text from the last " (os error " onward, leaving the resolver's message alone.
    e.text.erase(e.text.rfind(" (os error "));
    // An unknown host and a host with no address of the asked kind both count as NotFound; other
    // resolver failures keep the kind os_error gave.
    if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) e.kind = ErrorKind::NotFound;
    return fail(std::move(e));
  }
  // remotes_from_list reads the list before freeaddrinfo releases it.
  std::vector<RemoteAddress> out = remotes_from_list(list, port);
  ::freeaddrinfo(list);
  return out;
}

std::optional<std::string> address_text(bool ipv6, const unsigned char* bytes) {
  win32::ensure_winsock();
  // INET6_ADDRSTRLEN fits the longest IPv6 text and so any IPv4 text; bytes must hold 16 bytes for
  // ipv6 and 4 otherwise.
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool parse_address(bool ipv6, const std::string& text, unsigned char* out) {
  win32::ensure_winsock();
  // inet_pton returns 1 only for text valid in the chosen family, so 0 and -1 both give false; out
  // needs room for 16 bytes when ipv6 and 4 otherwise.
  return ::inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), out) == 1;
}

Result<int> listen_on(const RemoteAddress& address, int backlog) {
  win32::ensure_winsock();
  sockaddr_storage ss;
  int len = 0;
  // fill_sockaddr sets the family and len from address, and socket, bind and listen all use them.
  fill_sockaddr(address, ss, len);
  SOCKET s = ::socket(ss.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return fail(socket_error());
  // Neither SO_REUSEADDR, which would let another program take over the port, nor
  // SO_EXCLUSIVEADDRUSE, which keeps the port from a restarted server for as long as
  // connections of the old one wait in TIME_WAIT (minutes); the default keeps other
  // accounts off a bound port.
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, backlog) != 0) {
    // The error is taken before closesocket, which could replace the thread's last Winsock error.
    Error e = socket_error();
    closesocket(s);
    return fail(std::move(e));
  }
  return win32::socket_to_int(s);
}

Result<int> accept(int listener) {
  // No peer address is asked for here; peer_address can read it later, and a failure can be sorted
  // with accept_failure.
  SOCKET s = ::accept(int_to_socket(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return fail(socket_error());
  return win32::socket_to_int(s);
}

// Transient codes mean call accept again, WSAEMFILE and WSAENOBUFS mean no room for another socket
// now, and any other code counts as lasting.
AcceptFailure accept_failure(int os_code) {
  switch (os_code) {
    case WSAEWOULDBLOCK:
    case WSAEINTR:
    // The peer reset or gave up before the connection was taken.
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETDOWN:
      return AcceptFailure::TryAgain;
    case WSAEMFILE:
    case WSAENOBUFS:
      return AcceptFailure::OutOfDescriptors;
    default:
      return AcceptFailure::Lasting;
  }
}

Result<size_t> poll_readable(std::span<PollEntry> entries, int millis) {
  std::vector<WSAPOLLFD> fds(entries.size());
  // POLLRDNORM only: WSAPoll refuses a request for POLLPRI.
  for (size_t i = 0; i < entries.size(); ++i) fds[i] = WSAPOLLFD{int_to_socket(entries[i].s), POLLRDNORM, 0};
  // An empty set never reaches WSAPoll; rc stays 0 and the time-out is waited out on the next line
  // instead.
  int rc = fds.empty() ? 0 : ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), millis < 0 ? -1 : millis);
  // With no sockets, millis of 50 sleeps 50 ms, a negative value sleeps forever and 0 returns at
  // once.
  if (fds.empty() && millis != 0) ::Sleep(millis < 0 ? INFINITE : static_cast<DWORD>(millis));
  if (rc == SOCKET_ERROR) return fail(socket_error());
  size_t ready = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // A hang-up, error or invalid socket also counts as ready, so the caller reads and meets the
    // end or the error there; with rc of 0 nothing is ready.
    entries[i].ready = rc > 0 && (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
    ready += entries[i].ready;
  }
  return ready;
}

std::uint16_t local_port(int s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  // Returns 0 when the name cannot be read or its family is not one peer_from_sockaddr accepts, so
  // 0 also means unknown.
  if (::getsockname(int_to_socket(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  PeerAddress local;
  return peer_from_sockaddr(ss, local) ? local.port : 0;
}

Result<PeerAddress> peer_address(int s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getpeername(int_to_socket(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(socket_error());
  PeerAddress peer;
  // A family that peer_from_sockaddr does not take is reported as WSAEAFNOSUPPORT.
  if (!peer_from_sockaddr(ss, peer)) return fail(os::os_error(WSAEAFNOSUPPORT));
  return peer;
}

Result<int> open_nonblocking(const RemoteAddress& address) {
  win32::ensure_winsock();
  SOCKET s = ::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return fail(socket_error());
  u_long on = 1;
  // FIONBIO set to 1 makes connect return at once, which start_connect depends on; the socket is
  // closed again if this fails.
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    Error e = socket_error();
    closesocket(s);
    return fail(std::move(e));
  }
  return win32::socket_to_int(s);
}

Result<bool> start_connect(int s, const RemoteAddress& address) {
  sockaddr_storage ss;
  int len = 0;
  fill_sockaddr(address, ss, len);
  // Returns false when the connect finished at once and true when it is under way and needs
  // wait_connected; any error other than would-block fails.
  if (::connect(int_to_socket(s), reinterpret_cast<sockaddr*>(&ss), len) == 0) return false;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(socket_error());
  return true;
}

Result<bool> wait_connected(int s, std::uint64_t nanos) {
  const SOCKET sock = int_to_socket(s);
  // Rounds up to whole microseconds so a short wait never becomes zero: 1500 ns gives 2 us; the
  // cap is 1e9 us, 1000 seconds.
  std::uint64_t us = (nanos + 999) / 1000;
  if (us > 1000000000ull) us = 1000000000ull;
  // A refused connect shows in the exception set, not as writable.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(sock, &writable);
  FD_SET(sock, &failed);
  // 2,500,000 us becomes 2 seconds and 500,000 microseconds.
  timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
  // Winsock ignores the first argument of select, hence 0.
  int rc = ::select(0, nullptr, &writable, &failed, &tv);
  if (rc < 0) return fail(socket_error());
  // No socket ready means the time ran out: false, with the attempt still open.
  if (rc == 0) return false;
  if (FD_ISSET(sock, &failed)) {
    int err = 0;
    int len = sizeof err;
    getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    // SO_ERROR gives the cause; if it reads 0, WSAECONNREFUSED is reported so a socket in the
    // failed set is always an error.
    return fail(os::os_error(err != 0 ? err : WSAECONNREFUSED));
  }
  return true;
}

// Reads SO_ERROR of a connect whose end was seen some other way: 0 means connected.
Status connect_outcome(int s) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(int_to_socket(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return fail(socket_error());
  if (err != 0) return fail(os::os_error(err));
  return {};
}

Status set_blocking(int s) {
  u_long off = 0;
  if (ioctlsocket(int_to_socket(s), FIONBIO, &off) != 0) return fail(socket_error());
  return {};
}

Status set_nonblocking(int s) {
  u_long on = 1;
  if (ioctlsocket(int_to_socket(s), FIONBIO, &on) != 0) return fail(socket_error());
  return {};
}

bool would_block(const Error& e) { return e.os_code == WSAEWOULDBLOCK; }

Error connect_timed_out() { return os::os_error(WSAETIMEDOUT); }

// Winsock takes the time-out as a DWORD of milliseconds.
Status set_timeout(int s, Direction direction, std::uint64_t millis) {
  // Larger values are clamped rather than cast, since 2^32 ms cast to a DWORD would wrap to 0.
  DWORD ms = millis > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<DWORD>(millis);
  const int option = direction == Direction::Receive ? SO_RCVTIMEO : SO_SNDTIMEO;
  if (::setsockopt(int_to_socket(s), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    return fail(socket_error());
  return {};
}

// A blocking call that ran past its set_timeout limit and a non-blocking call that would block
// both count as a time-out.
bool is_timeout(const Error& e) { return e.os_code == WSAETIMEDOUT || e.os_code == WSAEWOULDBLOCK; }

Result<size_t> receive(int s, std::span<char> out) {
  // chunk_size caps a call at 0x40000000 bytes, so a 3 GiB span moves at most 1 GiB here and the
  // count tells the caller how far it got.
  int n = ::recv(int_to_socket(s), out.data(), chunk_size(out.size()), 0);
  if (n == SOCKET_ERROR) return fail(socket_error());
  return static_cast<size_t>(n);
}

Result<size_t> send(int s, std::string_view data) {
  int n = ::send(int_to_socket(s), data.data(), chunk_size(data.size()), 0);
  if (n == SOCKET_ERROR) return fail(socket_error());
  return static_cast<size_t>(n);
}

Status shutdown_send(int s) {
  if (::shutdown(int_to_socket(s), SD_SEND) != 0) return fail(socket_error());
  return {};
}

}  // namespace pellor::net::sock
