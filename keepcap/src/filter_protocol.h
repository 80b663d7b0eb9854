// The mail server's line protocol on standard input and output: requests
// come in through the reader thread's queue, replies go out with CR LF.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "capture.h"
#include "filter_settings.h"
#include "request_queue.h"

namespace pellor {

// Longer request lines keep only this many bytes: far beyond any path a
// FILE request can name, and what bounds the reader's memory.
inline constexpr size_t kMaxRequestLine = 1 << 20;
// The failure text of a FILE request whose line was cut.
inline constexpr std::string_view kRequestTooLong = "request line longer than 1048576 bytes";
inline constexpr std::string_view kRejectedReply = " REJECTED journaling unavailable\r\n";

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
// end, until the source ends, fails or gives a line that is not UTF-8 (of a
// cut line, its kept head is judged); then an empty text marks the end and
// the queue closes. An allocation failure is waited out and the step
// repeated, so no line is lost or answered twice.
void read_request_lines(const std::function<std::optional<RequestLine>()>& next_line, RequestQueue& queue);

struct ProtocolIo {
  // Writes and flushes; false when either failed.
  std::function<bool(std::string_view)> write_out;
  std::chrono::milliseconds keepalive_interval{5000};
};

// Answers requests until QUIT, an empty text, the end of the queue or a
// keep-alive line that cannot be written. A request that runs out of memory
// is answered as a failed capture; the loop goes on.
void serve_filter_protocol(FilterSettings& settings, RequestQueue& queue, const ProtocolIo& io, SpoolState& spool);

}  // namespace pellor
