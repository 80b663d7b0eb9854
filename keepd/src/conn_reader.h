// Buffered reading from one accepted connection, bounded in time and size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/net_server.h"

namespace pellor::keepd {

class ConnReader {
 public:
  // Every read must finish before `timeout_millis` from the connection's
  // accept have passed, so a client that trickles bytes cannot hold a server
  // any longer than one that sends nothing. What the event loop read already
  // is read first, whatever the time.
  ConnReader(net::Connection& conn, std::uint64_t timeout_millis);

  // The bytes up to and including the next LF, or up to the end of the stream
  // (empty when it has ended). More than `max` bytes before the LF is an
  // InvalidData error with the text `too_long`.
  [[nodiscard]] Result<std::string> read_line(size_t max, std::string_view too_long);

  // Exactly `n` bytes, buffered ones first; a stream that ends earlier is an
  // InvalidData error "<what> ended after <k> of <n> bytes".
  [[nodiscard]] Result<std::string> read_exact(size_t n, std::string_view what);

 private:
  // Reads more into the buffer; false at the end of the stream.
  [[nodiscard]] Result<bool> fill();

  net::Connection& conn_;
  std::uint64_t deadline_nanos_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace pellor::keepd
