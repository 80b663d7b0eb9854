#include "filter_protocol.h"

#include "capture.h"
#include "text.h"

namespace pellor {

std::optional<FilterRequest> split_request(std::string_view line) {
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  FilterRequest r;
  r.seq = std::string(line.substr(0, first));
  const std::string_view after = line.substr(first + 1);
  const size_t second = after.find(' ');
  r.verb = ascii_upper(after.substr(0, second));
  if (second != std::string_view::npos) r.arg = std::string(after.substr(second + 1));
  return r;
}

std::string_view strip_line_end(std::string_view line) {
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) return {};
  return line.substr(0, static_cast<size_t>(trimmed.data() + trimmed.size() - line.data()));
}

void read_request_lines(const std::function<std::optional<std::string>()>& next_line, RequestQueue& queue) {
  while (auto line = next_line()) {
    if (!is_valid_utf8(*line)) break;
    queue.push(std::string(strip_line_end(*line)));
  }
  queue.push(std::string());
  queue.close();
}

void serve_filter_protocol(FilterSettings& settings, RequestQueue& queue, const ProtocolIo& io,
                           std::atomic<std::uint64_t>& spool_file_counter) {
  std::string text;
  for (;;) {
    const auto wait = queue.pop(text, io.keepalive_interval);
    if (wait == RequestQueue::Wait::TimedOut) {
      if (!io.write_out("* keepalive\r\n")) return;
      continue;
    }
    if (wait == RequestQueue::Wait::Closed || text.empty()) return;
    const auto request = split_request(text);
    if (!request) continue;
    // A reply that cannot be written still counts as answered.
    if (request->verb == "INTF") {
      (void)io.write_out(request->seq + " INTF 1\r\n");
    } else if (request->verb == "FILE") {
      const auto result = capture_message(settings, trim_white_space(request->arg), spool_file_counter);
      write_log_line(settings, (result.ok ? "OK " : "FAIL ") + result.text);
      const bool rejected = !result.ok && settings.fail_closed;
      (void)io.write_out(request->seq + (rejected ? " REJECTED journaling unavailable\r\n" : " OK\r\n"));
    } else if (request->verb == "QUIT") {
      (void)io.write_out(request->seq + " OK\r\n");
      return;
    } else {
      (void)io.write_out(request->seq + " OK\r\n");
    }
  }
}

}  // namespace pellor
