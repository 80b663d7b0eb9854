#include "platform/net_server.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <thread>

#include "platform/host_port.h"
#include "platform/os.h"
#include "platform/socket.h"

namespace pellor::net {

std::string peer_address_text(const PeerAddress& peer) {
  return sock::address_text(peer.family == PeerAddress::Family::V6, peer.bytes.data()).value_or("?");
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sock::close(fd_);
    fd_ = other.fd_;
    write_timeout_ms_ = other.write_timeout_ms_;
    other.fd_ = -1;
  }
  return *this;
}

Connection::~Connection() { sock::close(fd_); }

Result<PeerAddress> Connection::peer_address() const { return sock::peer_address(fd_); }

Status Connection::set_read_timeout_millis(std::uint64_t ms) {
  return sock::set_timeout(fd_, sock::Direction::Receive, ms);
}

Status Connection::set_write_timeout_millis(std::uint64_t ms) {
  if (auto s = sock::set_timeout(fd_, sock::Direction::Send, ms); !s) return s;
  write_timeout_ms_ = ms;
  return {};
}

Result<size_t> Connection::read_some(std::span<char> out) {
  auto n = sock::receive(fd_, out);
  if (!n && sock::is_timeout(n.error())) return fail(ErrorKind::TimedOut, "read timed out");
  return n;
}

Status Connection::write_all(std::string_view data) {
  const std::uint64_t deadline = os::monotonic_nanos() + write_timeout_ms_ * 1000000ull;
  bool first = true;
  while (!data.empty()) {
    if (write_timeout_ms_ > 0 && !first) {
      // Each send waits only for what is left of the whole budget.
      std::uint64_t now = os::monotonic_nanos();
      if (now >= deadline) return fail(ErrorKind::TimedOut, "write timed out");
      const std::uint64_t left_ms = std::max<std::uint64_t>(1, (deadline - now) / 1000000ull);
      if (auto s = sock::set_timeout(fd_, sock::Direction::Send, left_ms); !s) return s;
    }
    first = false;
    auto n = sock::send(fd_, data);
    if (!n) {
      if (sock::is_timeout(n.error())) return fail(ErrorKind::TimedOut, "write timed out");
      return fail(std::move(n.error()));
    }
    data.remove_prefix(*n);
  }
  return {};
}

void Connection::linger_close() {
  if (fd_ < 0) return;
  (void)sock::shutdown_send(fd_);
  // One second in all: a peer that trickles bytes must not keep the server here.
  const std::uint64_t deadline = os::monotonic_nanos() + 1000000000ull;
  char sink[4096];
  for (size_t total = 0; total < 256 * 1024;) {
    std::uint64_t now = os::monotonic_nanos();
    if (now >= deadline) break;
    std::uint64_t left_ms = std::max<std::uint64_t>(1, (deadline - now) / 1000000ull);
    (void)sock::set_timeout(fd_, sock::Direction::Receive, std::min<std::uint64_t>(200, left_ms));
    auto n = sock::receive(fd_, sink);
    if (!n || *n == 0) break;
    total += *n;
  }
  sock::close(fd_);
  fd_ = -1;
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    sock::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() { sock::close(fd_); }

Result<Listener> Listener::bind(std::string_view address_text, int backlog) {
  std::string host, port_text;
  if (!split_host_port(address_text, host, port_text))
    return fail(ErrorKind::InvalidInput, "invalid socket address: " + std::string(address_text));
  std::uint16_t port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  auto found = sock::resolve(host.empty() ? nullptr : host.c_str(), port, /*passive=*/true);
  if (!found)
    return fail(ErrorKind::InvalidInput, "cannot resolve " + std::string(address_text) + ": " + found.error().text);
  // The addresses are tried in the resolver's order; the first that binds is kept.
  Error last{ErrorKind::Other, "no address to bind", 0};
  for (const RemoteAddress& a : *found) {
    auto fd = sock::listen_on(a, backlog);
    if (fd) return Listener(*fd);
    last = std::move(fd.error());
  }
  return fail(with_context(std::move(last), "cannot listen on " + std::string(address_text) + ": "));
}

Result<Connection> Listener::accept() const {
  PELLOR_TRY(fd, sock::accept(fd_));
  return Connection(fd);
}

std::uint16_t Listener::local_port() const { return sock::local_port(fd_); }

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
      handle(fail(ErrorKind::Other, "cannot start a connection thread: " + e.code().message()));
      break;
    }
  }
  for (;;) handle(listener.accept());
}

}  // namespace pellor::net
