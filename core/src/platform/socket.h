// The socket calls of the operating system, thinly wrapped: the only network
// code written once per platform (posix_socket.cc, win32_socket.cc). Servers,
// clients and their time-out rules are built on it once (net_server.cc,
// net_client.cc).
//
// A socket is an int, -1 for none, as kept by the owners in net_server.h and
// net_client.h. Errors are the system's own (os::os_error: text and code). On
// Windows the socket library is started by the first call that needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/net_client.h"
#include "platform/net_server.h"

namespace pellor::net::sock {

// Closes `s`; -1 is left alone.
void close(int s);

// TCP endpoints of `host` and `port`, in the resolver's order; entries of other
// families are left out. A null host with `passive` gives the wildcard
// addresses to bind to. The error text is the resolver's message; a name that
// does not exist is kind NotFound.
[[nodiscard]] Result<std::vector<RemoteAddress>> resolve(const char* host, std::uint16_t port, bool passive);

// "127.0.0.1", "::1" for 4 or 16 network-order bytes; none when the system
// cannot write it.
std::optional<std::string> address_text(bool ipv6, const unsigned char* bytes);
// Reads `text` as a literal address into 4 or 16 bytes; false when it is not one.
bool parse_address(bool ipv6, const std::string& text, unsigned char* out);

// A socket bound to `address` and listening, or the error of the first call
// that failed.
[[nodiscard]] Result<int> listen_on(const RemoteAddress& address, int backlog);
// The next connection on `listener`; a signal is waited through. On a
// non-blocking listener with none waiting, an error that accept_failure calls
// TryAgain.
[[nodiscard]] Result<int> accept(int listener);

// What a failed accept means for the loop that called it: TryAgain for nothing
// waiting, a peer that left before it was taken, a signal and the like (accept
// again, say nothing); OutOfDescriptors when the process or system has none
// left; Lasting for anything else. By the system's code of the error only.
enum class AcceptFailure { TryAgain, OutOfDescriptors, Lasting };
AcceptFailure accept_failure(int os_code);

// Readiness of many sockets at once, for one event loop written for both systems.
struct PollEntry {
  int s = -1;
  // Set by poll_readable: a receive would not wait (bytes, the end of the
  // stream, an error, or a connection waiting on a listener).
  bool ready = false;
};
// Waits up to `millis` (negative: no bound) until some of `entries` are
// ready; a signal ends the wait early. Says how many are.
[[nodiscard]] Result<size_t> poll_readable(std::span<PollEntry> entries, int millis);
// The local port of `s`; 0 when the system does not say.
std::uint16_t local_port(int s);
// The address of the connected peer of `s`.
[[nodiscard]] Result<PeerAddress> peer_address(int s);

// Connecting with a bounded wait: a non-blocking TCP socket for the family of
// `address`, then start_connect; while it is pending, wait_connected until it
// says true, then connect_outcome; last set_blocking.
[[nodiscard]] Result<int> open_nonblocking(const RemoteAddress& address);
// True while the connection is still being made.
[[nodiscard]] Result<bool> start_connect(int s, const RemoteAddress& address);
// Waits up to `nanos` for a pending connect to end; false when the time ran
// out first (the caller decides whether to wait again).
[[nodiscard]] Result<bool> wait_connected(int s, std::uint64_t nanos);
// The error the pending connect ended with, if any.
[[nodiscard]] Status connect_outcome(int s);
[[nodiscard]] Status set_blocking(int s);
[[nodiscard]] Status set_nonblocking(int s);
// Whether `e` is what a receive on a non-blocking socket gives when nothing is there yet.
bool would_block(const Error& e);
// The system's own error for a connect that took too long.
Error connect_timed_out();

enum class Direction { Receive, Send };
// Bounds each later receive or send call on `s`; 0 means no bound.
[[nodiscard]] Status set_timeout(int s, Direction direction, std::uint64_t millis);
// Whether `e` is what a receive or send gives when its time-out ran out.
bool is_timeout(const Error& e);

// Up to out.size() bytes (Windows takes at most 1 GiB a call); 0 at the end of
// the stream. A signal is waited through.
[[nodiscard]] Result<size_t> receive(int s, std::span<char> out);
// Sends the head of `data` (Windows takes at most 1 GiB a call) and says how
// much went; 0 when a signal came before any byte did (call again). A peer that
// has gone is an error, never a signal.
[[nodiscard]] Result<size_t> send(int s, std::string_view data);
// Ends the sending side: the peer reads the end of the stream next.
[[nodiscard]] Status shutdown_send(int s);

}  // namespace pellor::net::sock
