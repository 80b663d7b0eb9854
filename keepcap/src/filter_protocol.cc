#include "filter_protocol.h"

#include <new>

#include "platform/os.h"
#include "text.h"

namespace pellor {
namespace {

// A cut may fall inside a character; the bytes before it are what is judged.
bool head_is_utf8(std::string_view head) {
  for (size_t drop = 0; drop < 4 && drop <= head.size(); ++drop)
    if (is_valid_utf8(head.substr(0, head.size() - drop))) return true;
  return false;
}

// Memory held by a capture comes back when it ends; try again shortly.
template <class F>
auto retry_on_bad_alloc(F&& step) {
  for (;;) {
    try {
      return step();
    } catch (const std::bad_alloc&) {
      os::sleep_millis(10);
    }
  }
}

// The reply to a rejected FILE request. Without a log the failure would be
// written nowhere, so the reply's reason carries it after the fixed words.
std::string rejected_reply(std::string_view seq, const FilterSettings& settings, std::string_view failure) {
  if (settings.log) return std::string(seq) + std::string(kRejectedReply);
  std::string reason = std::string(failure) + "; cannot open " + settings.log_path + ": " + settings.log_error;
  return std::string(seq) + std::string(kRejectedReply.substr(0, kRejectedReply.size() - 2)) + " (" +
         escape_control_chars(reason) + ")\r\n";
}

// Returns true when the request ends the loop.
bool answer(FilterSettings& settings, const RequestLine& line, const ProtocolIo& io, SpoolState& spool) {
  const auto request = split_request(line.text);
  if (!request) return false;
  // A reply that cannot be written still counts as answered.
  if (request->verb == "INTF") {
    (void)io.write_out(request->seq + " INTF 1\r\n");
  } else if (request->verb == "FILE") {
    const auto result = line.cut ? CaptureResult{false, std::string(kRequestTooLong)}
                                 : capture_message(settings, trim_white_space(request->arg), spool);
    (void)reopen_log(settings);
    write_log_line(settings, (result.ok ? "OK " : "FAIL ") + result.text);
    const bool rejected = !result.ok && settings.fail_closed;
    (void)io.write_out(rejected ? rejected_reply(request->seq, settings, result.text) : request->seq + " OK\r\n");
  } else if (request->verb == "QUIT") {
    (void)io.write_out(request->seq + " OK\r\n");
    return true;
  } else {
    (void)io.write_out(request->seq + " OK\r\n");
  }
  return false;
}

void answer_out_of_memory(FilterSettings& settings, const RequestLine& line, const ProtocolIo& io) {
  try {
    write_log_line(settings, "FAIL " + std::string(kOutOfMemory));
    const std::string_view seq = std::string_view(line.text).substr(0, line.text.find(' '));
    (void)io.write_out(std::string(seq) + (settings.fail_closed ? std::string(kRejectedReply) : " OK\r\n"));
  } catch (const std::bad_alloc&) {
    // Not even the reply fits; the server's time-out has to take over.
  }
}

}  // namespace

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

void read_request_lines(const std::function<std::optional<RequestLine>()>& next_line, RequestQueue& queue) {
  for (;;) {
    std::optional<RequestLine> line = retry_on_bad_alloc([&] { return next_line(); });
    if (!line) break;
    if (!(line->cut ? head_is_utf8(line->text) : is_valid_utf8(line->text))) break;
    line->text.resize(strip_line_end(line->text).size());
    retry_on_bad_alloc([&] { queue.push(std::move(*line)); });
  }
  retry_on_bad_alloc([&] { queue.push(RequestLine{}); });
  queue.close();
}

void serve_filter_protocol(FilterSettings& settings, RequestQueue& queue, const ProtocolIo& io, SpoolState& spool) {
  RequestLine line;
  for (;;) {
    const auto wait = queue.pop(line, io.keepalive_interval);
    if (wait == RequestQueue::Wait::TimedOut) {
      if (!io.write_out("* keepalive\r\n")) return;
      continue;
    }
    if (wait == RequestQueue::Wait::Closed || line.text.empty()) return;
    try {
      if (answer(settings, line, io, spool)) return;
    } catch (const std::bad_alloc&) {
      answer_out_of_memory(settings, line, io);
    }
  }
}

}  // namespace pellor
