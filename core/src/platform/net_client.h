// Outgoing TCP connections: name resolution, connect, send and receive with time-outs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace pellor::net {

// One IPv4 or IPv6 endpoint, kept as plain bytes so no OS type leaks out.
struct RemoteAddress {
  bool ipv6 = false;
  std::array<unsigned char, 16> bytes{};  // network order; the first 4 for IPv4
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;             // IPv6 only

  // "127.0.0.1:80" or "[::1]:80".
  std::string to_text() const;
};

// Dotted-quad IPv4 text ("127.0.0.1"), or none.
std::optional<RemoteAddress> literal_ipv4_address(std::string_view host, std::uint16_t port);
// IPv6 text without brackets ("::1"), or none.
std::optional<RemoteAddress> literal_ipv6_address(std::string_view host, std::uint16_t port);

// Asks the system resolver for TCP endpoints of host and port, in the order
// it gives them. The error text is the resolver's own message; the result may
// be empty.
[[nodiscard]] Result<std::vector<RemoteAddress>> resolve_host(const std::string& host,
                                                              std::uint16_t port);

// Owns one connected socket; closed when the owner goes away.
class ClientSocket {
 public:
  ClientSocket() = default;
  explicit ClientSocket(int fd) : fd_(fd) {}
  ClientSocket(ClientSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ClientSocket& operator=(ClientSocket&& other) noexcept;
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;
  ~ClientSocket();

  bool is_open() const { return fd_ >= 0; }
  int native() const { return fd_; }

 private:
  int fd_ = -1;
};

// TCP connect. Waits at most `max_wait_millis` (a TimedOut error, "Connection
// timed out (os error 110)" on Linux), or less when the system gives up sooner.
[[nodiscard]] Result<ClientSocket> connect_tcp(const RemoteAddress& address,
                                               std::uint64_t max_wait_millis);

// Longest wait of one receive / one send before it fails with a time-out
// error (kind TimedOut). 0 is raised to 1 ms, since 0 would mean "forever".
[[nodiscard]] Status set_receive_timeout(const ClientSocket& socket, std::uint64_t millis);
[[nodiscard]] Status set_send_timeout(const ClientSocket& socket, std::uint64_t millis);

// Writes every byte; a broken connection is an error, never a signal.
[[nodiscard]] Status send_all(const ClientSocket& socket, std::string_view bytes);
// Reads what has arrived, up to `capacity` bytes; 0 when the peer has closed.
[[nodiscard]] Result<size_t> receive_some(const ClientSocket& socket, char* buffer, size_t capacity);

}  // namespace pellor::net
