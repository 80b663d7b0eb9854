// Server side of TCP: a listening socket and the connections it accepts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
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

class ServeLoop;

// One accepted connection; closed when the owner goes. Not copyable.
class Connection {
 public:
  Connection() = default;
  explicit Connection(int fd);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] Result<PeerAddress> peer_address() const;
  // The monotonic clock (os::monotonic_nanos) when the connection was taken:
  // time limits on the request count from there.
  std::uint64_t accepted_nanos() const { return accepted_nanos_; }
  // Hands out, once, the bytes serve_forever read before handing the
  // connection on; read_some then gives the error it met there, if any.
  std::string take_early_input();

  // Bounds every later receive call; 0 means no bound.
  [[nodiscard]] Status set_read_timeout_millis(std::uint64_t ms);
  // Bounds each later write_all as a whole (not each send call, so a peer
  // that reads a byte now and then cannot stretch it); 0 means no bound.
  [[nodiscard]] Status set_write_timeout_millis(std::uint64_t ms);

  // Up to out.size() bytes; 0 at the end of the stream. A time-out is an
  // error of kind TimedOut ("read timed out"). What serve_forever read before
  // handing the connection on comes first, then the error it met, if any.
  [[nodiscard]] Result<size_t> read_some(std::span<char> out);
  // All bytes, or the first error ("write timed out" on a time-out). A peer
  // that has gone is an error, never a signal.
  [[nodiscard]] Status write_all(std::string_view data);

  // Ends the sending side and, for at most a second, discards what the peer
  // still sends, then closes; without this, unread input would make the
  // system reset the connection and the peer could lose the reply.
  void linger_close();

 private:
  friend class ServeLoop;
  int fd_ = -1;
  std::uint64_t write_timeout_ms_ = 0;
  std::uint64_t accepted_nanos_ = 0;
  std::string early_;  // read by the event loop, not yet given out
  size_t early_pos_ = 0;
  std::optional<Error> early_error_;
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
  friend class ServeLoop;
  explicit Listener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Receives each connection with its request, or the error of a failed accept.
using ConnectionHandler = std::function<void(Result<Connection>)>;

// How serve_forever hands connections on.
struct ServeRules {
  // Threads that run `handle`, each on one connection at a time.
  size_t threads = 1;
  // Time a connection has from its accept to send a complete request; then it
  // is handed on as it is, and reading it further times out at once.
  std::uint64_t request_millis = 10000;
  // Whether the bytes a connection has sent so far are worth a thread: a
  // complete request, or one that can no longer become valid (too long).
  std::function<bool(std::string_view)> complete;
  // Whether a new connection is handed on at once, before it sends anything.
  std::function<bool(const Connection&)> at_once;
  // Connections held without a complete request, in all and from one peer
  // address; 0: a quarter of the descriptor limit (two servers share a
  // process), at most kMaxWaiting, and a quarter of that per peer. The rest of
  // the descriptors stay for files.
  size_t max_waiting = 0;
  size_t max_waiting_per_peer = 0;
};

inline constexpr size_t kMaxWaiting = 4096;
inline constexpr size_t kMinWaiting = 8;

// Serves `listener` forever. One event loop on the calling thread accepts
// every connection and reads what it sends, without waiting on any one of
// them; a connection goes to one of `rules.threads` threads only once its
// request is complete (or it has ended, failed or run out of time), in the
// order they became so. Idle and slow clients thus hold no thread. The
// descriptor limit is raised first. A new connection beyond the bounds of
// ServeRules (or when descriptors run out anyway) makes room by closing the one
// that has waited longest without a complete request (of the same peer, for the
// bound per peer), never the listener. Failed accepts that mean "try again" are
// retried silently; a lasting one is reported through `handle` and accepting
// pauses for a tenth of a second. A thread the system refuses to start is
// reported once; with none started the loop runs `handle` itself.
[[noreturn]] void serve_forever(const Listener& listener, const ServeRules& rules, const ConnectionHandler& handle);

}  // namespace pellor::net
