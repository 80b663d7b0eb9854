// The mail server's line protocol on standard input and output: requests
// come in through the reader thread's queue, replies go out with CR LF.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "filter_settings.h"
#include "request_queue.h"

namespace pellor {

struct FilterRequest {
  std::string seq;   // echoed in the reply as received
  std::string verb;  // ASCII upper case
  std::string arg;   // the rest of the line after the second blank

  bool operator==(const FilterRequest&) const = default;
};

// Cuts a line (trailing white space already removed) at its first two
// blanks. A line without a blank is no request.
std::optional<FilterRequest> split_request(std::string_view line);

// The line without its trailing Unicode white space (CR and LF included).
std::string_view strip_line_end(std::string_view line);

// The reader thread's loop: every line goes on the queue without its line
// end, until the source ends, fails or gives a line that is not UTF-8; then
// an empty text marks the end and the queue closes.
void read_request_lines(const std::function<std::optional<std::string>()>& next_line, RequestQueue& queue);

struct ProtocolIo {
  // Writes and flushes; false when either failed.
  std::function<bool(std::string_view)> write_out;
  std::chrono::milliseconds keepalive_interval{5000};
};

// Answers requests until QUIT, an empty text, the end of the queue or a
// keep-alive line that cannot be written.
void serve_filter_protocol(FilterSettings& settings, RequestQueue& queue, const ProtocolIo& io,
                           std::atomic<std::uint64_t>& spool_file_counter);

}  // namespace pellor
