/*
 * Outgoing TCP connections built on the sock layer. connect_tcp opens the socket non-blocking so
 * the connect wait can be bounded, then sets it blocking again; later sends and receives are
 * bounded only by the time-outs set through set_receive_timeout and set_send_timeout. ClientSocket
 * owns the descriptor and closes it when dropped or replaced.
 */
#include "platform/net_client.h"

#include <string>

#include "platform/os.h"
#include "platform/socket.h"

namespace pellor::net {
namespace {

std::optional<RemoteAddress> literal_address(bool ipv6, std::string_view host, std::uint16_t port) {
  RemoteAddress a;
  // For IPv4 only the first 4 of the 16 bytes are filled.
  if (!sock::parse_address(ipv6, std::string(host), a.bytes.data())) return std::nullopt;
  a.ipv6 = ipv6;
  a.port = port;
  return a;
}

// 0 would mean "no bound" to the system.
Status set_timeout(const ClientSocket& s, sock::Direction direction, std::uint64_t millis) {
  return sock::set_timeout(s.native(), direction, millis == 0 ? 1 : millis);
}

}  // namespace

std::string RemoteAddress::to_text() const {
  // When the bytes cannot be turned into text the host is empty, giving ":80".
  std::string host = sock::address_text(ipv6, bytes.data()).value_or("");
  if (ipv6) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::optional<RemoteAddress> literal_ipv4_address(std::string_view host, std::uint16_t port) {
  return literal_address(false, host, port);
}

std::optional<RemoteAddress> literal_ipv6_address(std::string_view host, std::uint16_t port) {
  return literal_address(true, host, port);
}

Result<std::vector<RemoteAddress>> resolve_host(const std::string& host, std::uint16_t port) {
  return sock::resolve(host.c_str(), port, /*passive=*/false);
}

ClientSocket& ClientSocket::operator=(ClientSocket&& other) noexcept {
  if (this != &other) {
    // The self check keeps a self-move from closing the descriptor it would then keep.
    sock::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ClientSocket::~ClientSocket() { sock::close(fd_); }

Result<ClientSocket> connect_tcp(const RemoteAddress& address, std::uint64_t max_wait_millis) {
  // Non-blocking only for the connect, so its wait can be bounded.
  PELLOR_TRY(fd, sock::open_nonblocking(address));
  // Owned before the connect starts, so every early return below closes the descriptor.
  ClientSocket socket(fd);
  PELLOR_TRY(pending, sock::start_connect(fd, address));
  if (pending) {
    // One deadline for the whole loop: with 5000 ms each wait gets only what is left of the 5 s.
    const std::uint64_t end = os::monotonic_nanos() + max_wait_millis * 1000000ull;
    for (;;) {
      std::uint64_t now = os::monotonic_nanos();
      if (now >= end) return fail(sock::connect_timed_out());
      // Given the nanoseconds left; a false result before the deadline loops to wait again.
      PELLOR_TRY(done, sock::wait_connected(fd, end - now));
      if (done) break;
    }
    // The wait only says the connect finished; this tells whether it succeeded.
    if (auto s = sock::connect_outcome(fd); !s) return fail(std::move(s.error()));
  }
  // Blocking again, so send_all and receive_some wait up to their set time-outs.
  if (auto s = sock::set_blocking(fd); !s) return fail(std::move(s.error()));
  return socket;
}

Status set_receive_timeout(const ClientSocket& socket, std::uint64_t millis) {
  return set_timeout(socket, sock::Direction::Receive, millis);
}

Status set_send_timeout(const ClientSocket& socket, std::uint64_t millis) {
  return set_timeout(socket, sock::Direction::Send, millis);
}

Status send_all(const ClientSocket& socket, std::string_view bytes) {
  // sock::send may take only part of the bytes; the loop drops what went and sends the rest.
  while (!bytes.empty()) {
    PELLOR_TRY(sent, sock::send(socket.native(), bytes));
    bytes.remove_prefix(sent);
  }
  return {};
}

Result<size_t> receive_some(const ClientSocket& socket, char* buffer, size_t capacity) {
  return sock::receive(socket.native(), std::span<char>(buffer, capacity));
}

}  // namespace pellor::net
