#include "platform/net_server.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/host_port.h"
#include "platform/os.h"
#include "platform/socket.h"

namespace pellor::net {

std::string peer_address_text(const PeerAddress& peer) {
  return sock::address_text(peer.family == PeerAddress::Family::V6, peer.bytes.data()).value_or("?");
}

Connection::Connection(int fd) : fd_(fd), accepted_nanos_(os::monotonic_nanos()) {}

Connection::Connection(Connection&& other) noexcept
    : fd_(other.fd_),
      write_timeout_ms_(other.write_timeout_ms_),
      accepted_nanos_(other.accepted_nanos_),
      early_(std::move(other.early_)),
      early_pos_(other.early_pos_),
      early_error_(std::move(other.early_error_)) {
  other.fd_ = -1;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sock::close(fd_);
    fd_ = other.fd_;
    write_timeout_ms_ = other.write_timeout_ms_;
    accepted_nanos_ = other.accepted_nanos_;
    early_ = std::move(other.early_);
    early_pos_ = other.early_pos_;
    early_error_ = std::move(other.early_error_);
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

std::string Connection::take_early_input() {
  std::string out = early_.substr(early_pos_);
  std::string().swap(early_);
  early_pos_ = 0;
  return out;
}

Result<size_t> Connection::read_some(std::span<char> out) {
  if (early_pos_ < early_.size() && !out.empty()) {
    const size_t n = std::min(out.size(), early_.size() - early_pos_);
    std::copy_n(early_.data() + early_pos_, n, out.data());
    early_pos_ += n;
    if (early_pos_ == early_.size()) {
      std::string().swap(early_);
      early_pos_ = 0;
    }
    return n;
  }
  if (early_error_) {
    Error e = std::move(*early_error_);
    early_error_.reset();
    return fail(std::move(e));
  }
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

// The event loop of serve_forever and the threads it hands connections to.
class ServeLoop {
 public:
  ServeLoop(const Listener& listener, const ServeRules& rules, const ConnectionHandler& handle)
      : listener_(listener), rules_(rules), handle_(handle) {}

  [[noreturn]] void run() {
    os::raise_descriptor_limit();
    max_waiting_ = rules_.max_waiting;
    if (max_waiting_ == 0) {
      const std::uint64_t limit = os::descriptor_limit().value_or(2 * kMaxWaiting);
      max_waiting_ = static_cast<size_t>(std::clamp<std::uint64_t>(limit / 4, kMinWaiting, kMaxWaiting));
    }
    max_per_peer_ = rules_.max_waiting_per_peer != 0 ? rules_.max_waiting_per_peer
                                                      : std::max<size_t>(1, max_waiting_ / 4);
    if (auto s = sock::set_nonblocking(listener_.fd_); !s) handle_(fail(std::move(s.error())));
    start_threads();
    std::vector<sock::PollEntry> entries;
    std::vector<std::list<Waiting>::iterator> polled;
    for (;;) {
      std::uint64_t now = os::monotonic_nanos();
      // Out of time: handed on as they are; reading further times out at once.
      while (!waiting_.empty() && waiting_.front().deadline <= now) hand_on(waiting_.begin(), /*late=*/true);

      entries.clear();
      polled.clear();
      const bool listening = now >= paused_until_;
      if (listening) entries.push_back({listener_.fd_});
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        entries.push_back({it->conn.fd_});
        polled.push_back(it);
      }
      std::uint64_t wake = listening ? UINT64_MAX : paused_until_;
      if (!waiting_.empty()) wake = std::min(wake, waiting_.front().deadline);
      const int millis = wake == UINT64_MAX ? -1 : static_cast<int>(std::min<std::uint64_t>(
                                                       (wake - now + 999999) / 1000000, 1000000));
      auto ready = sock::poll_readable(entries, millis);
      if (!ready) {
        // Not expected with valid sockets; report and do not spin on it.
        handle_(fail(std::move(ready.error())));
        os::sleep_millis(100);
        continue;
      }
      const size_t first = listening ? 1 : 0;
      for (size_t i = 0; i < polled.size(); ++i)
        if (entries[first + i].ready) read_from(polled[i]);
      if (listening && entries[0].ready) accept_waiting();
    }
  }

 private:
  struct Waiting {
    Connection conn;
    std::uint64_t deadline;
    std::string peer;  // the address bytes; empty when unknown
  };

  static std::string peer_key(const Connection& conn) {
    auto peer = conn.peer_address();
    if (!peer) return {};
    return std::string(reinterpret_cast<const char*>(peer->bytes.data()),
                       peer->family == PeerAddress::Family::V4 ? 4 : 16);
  }

  // Room for one more waiting connection from `peer`: the longest waiting one
  // (of that peer, when it holds its share) is closed.
  void make_room(const std::string& peer) {
    size_t of_peer = 0;
    auto oldest_of_peer = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->peer != peer) continue;
      if (oldest_of_peer == waiting_.end()) oldest_of_peer = it;
      ++of_peer;
    }
    if (of_peer >= max_per_peer_ && oldest_of_peer != waiting_.end()) {
      waiting_.erase(oldest_of_peer);
      return;
    }
    if (waiting_.size() >= max_waiting_) waiting_.pop_front();
  }

  void start_threads() {
    for (size_t i = 0; i < rules_.threads; ++i) {
      try {
        std::thread([this] { work(); }).detach();
        ++started_;
      } catch (const std::system_error& e) {
        handle_(fail(ErrorKind::Other, "cannot start a connection thread: " + e.code().message()));
        break;
      }
    }
  }

  // The threads refer to this loop, which never ends.
  [[noreturn]] void work() {
    for (;;) {
      Connection conn;
      {
        std::unique_lock lock(mutex_);
        ready_cv_.wait(lock, [this] { return !ready_.empty() || !late_.empty(); });
        // Requests first: a wave of connections that ran out of time together
        // must not delay the ones that are waiting for an answer.
        std::deque<Connection>& from = ready_.empty() ? late_ : ready_;
        conn = std::move(from.front());
        from.pop_front();
      }
      handle_(std::move(conn));
    }
  }

  void hand_on(std::list<Waiting>::iterator it, bool late = false) {
    Connection conn = std::move(it->conn);
    waiting_.erase(it);
    // The threads read and write with blocking calls bounded by time-outs.
    if (auto s = sock::set_blocking(conn.fd_); !s) {
      handle_(fail(std::move(s.error())));
      return;
    }
    if (started_ == 0) {
      handle_(std::move(conn));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      (late ? late_ : ready_).push_back(std::move(conn));
    }
    ready_cv_.notify_one();
  }

  void read_from(std::list<Waiting>::iterator it) {
    Connection& conn = it->conn;
    char chunk[4096];
    auto n = sock::receive(conn.fd_, chunk);
    if (!n) {
      if (sock::would_block(n.error())) return;
      conn.early_error_ = std::move(n.error());
    } else if (*n > 0) {
      conn.early_.append(chunk, *n);
      if (!rules_.complete(conn.early_)) return;
    }
    // Complete, ended or failed: the handler reads the rest and tells which.
    hand_on(it);
  }

  void accept_waiting() {
    // A bounded batch, so that a flood of new connections cannot starve the
    // ones already waiting.
    for (int taken = 0; taken < 64;) {
      auto fd = sock::accept(listener_.fd_);
      if (fd) {
        ++taken;
        Connection conn(*fd);
        if (auto s = sock::set_nonblocking(*fd); !s) {
          handle_(fail(std::move(s.error())));
          continue;
        }
        if (rules_.at_once && rules_.at_once(conn)) {
          waiting_.push_back({std::move(conn), 0, {}});
          hand_on(std::prev(waiting_.end()));
          continue;
        }
        const std::uint64_t deadline = conn.accepted_nanos() + rules_.request_millis * 1000000ull;
        std::string peer = peer_key(conn);
        make_room(peer);
        waiting_.push_back({std::move(conn), deadline, std::move(peer)});
        continue;
      }
      switch (sock::accept_failure(fd.error().os_code)) {
        case sock::AcceptFailure::TryAgain:
          if (sock::would_block(fd.error())) return;
          continue;
        case sock::AcceptFailure::OutOfDescriptors:
          if (!waiting_.empty()) {
            // The longest idle connection makes room; the listener stays.
            waiting_.pop_front();
            continue;
          }
          [[fallthrough]];
        case sock::AcceptFailure::Lasting:
          handle_(fail(std::move(fd.error())));
          // A lasting error must not spin and flood the log.
          paused_until_ = os::monotonic_nanos() + 100000000ull;
          return;
      }
    }
  }

  const Listener& listener_;
  const ServeRules& rules_;
  const ConnectionHandler& handle_;
  std::list<Waiting> waiting_;  // in the order of acceptance, so of deadline
  std::uint64_t paused_until_ = 0;
  size_t max_waiting_ = kMaxWaiting;
  size_t max_per_peer_ = kMaxWaiting;
  size_t started_ = 0;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  std::deque<Connection> ready_;  // complete, ended or failed, in that order
  std::deque<Connection> late_;   // out of time
};

void serve_forever(const Listener& listener, const ServeRules& rules, const ConnectionHandler& handle) {
  // Never returns, so the threads may refer to the loop on this stack.
  ServeLoop loop(listener, rules, handle);
  loop.run();
}

}  // namespace pellor::net
