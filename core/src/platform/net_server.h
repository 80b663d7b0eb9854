// Server side of TCP: a listening socket and the connections it accepts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace pellor::net {

// The address of a connected peer, as the socket layer reports it.
struct PeerAddress {
  enum class Family { V4, V6 } family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};  // V4 uses the first 4
  std::uint16_t port = 0;
};

// 127.0.0.0/8 or exactly ::1. An IPv4 address in IPv6 form (::ffff:127.0.0.1)
// does not count: only peers that really came over the loopback interface do.
bool is_loopback_peer(const PeerAddress& peer);

// "127.0.0.1", "::1" and the like.
std::string peer_address_text(const PeerAddress& peer);

// One accepted connection; closed when the owner goes. Not copyable.
class Connection {
 public:
  Connection() = default;
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& other) noexcept : fd_(other.fd_), write_timeout_ms_(other.write_timeout_ms_) {
    other.fd_ = -1;
  }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] Result<PeerAddress> peer_address() const;

  // Bounds every later receive call; 0 means no bound.
  [[nodiscard]] Status set_read_timeout_millis(std::uint64_t ms);
  // Bounds each later write_all as a whole (not each send call, so a peer
  // that reads a byte now and then cannot stretch it); 0 means no bound.
  [[nodiscard]] Status set_write_timeout_millis(std::uint64_t ms);

  // Up to out.size() bytes; 0 at the end of the stream. A time-out is an
  // error of kind TimedOut ("read timed out").
  [[nodiscard]] Result<size_t> read_some(std::span<char> out);
  // All bytes, or the first error ("write timed out" on a time-out). A peer
  // that has gone is an error, never a signal.
  [[nodiscard]] Status write_all(std::string_view data);

  // Ends the sending side and, for at most a second, discards what the peer
  // still sends, then closes; without this, unread input would make the
  // system reset the connection and the peer could lose the reply.
  void linger_close();

 private:
  int fd_ = -1;
  std::uint64_t write_timeout_ms_ = 0;
};

class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Binds to "host:port": an IPv4 address, a bracketed IPv6 address
  // ("[::1]:9086"), or a host name that is resolved; the resolved addresses
  // are tried in order and the first that binds is used. Port 0 picks a free one.
  [[nodiscard]] static Result<Listener> bind(std::string_view address_text, int backlog = 128);

  // Waits for the next connection; several threads may wait at once.
  [[nodiscard]] Result<Connection> accept() const;

  // The port actually bound.
  std::uint16_t local_port() const;

 private:
  explicit Listener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Receives each accepted connection, or the error of a failed accept.
using ConnectionHandler = std::function<void(Result<Connection>)>;

// Serves `listener` forever on `threads` threads at once, the calling thread
// being one of them: each accepts its next connection itself and hands it to
// `handle`, so a slow or idle client holds one thread and never the others,
// and no more than `threads` connections are served at a time (the rest wait
// in the listen queue). `handle` runs on several threads at once. A thread the
// system refuses to start is reported once through `handle` as an error; the
// others serve on.
[[noreturn]] void serve_forever(const Listener& listener, size_t threads, const ConnectionHandler& handle);

}  // namespace pellor::net
