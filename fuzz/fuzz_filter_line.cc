// The mail server's request lines: read_request_lines on any byte stream
// queues each UTF-8 line without its line end and then the end mark, and
// split_request's three pieces put back together give the line again (the
// verb in upper case).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filter_protocol.h"
#include "fuzz_check.h"
#include "request_queue.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  size_t given = 0;
  auto next_line = [&]() -> std::optional<pellor::RequestLine> {
    if (pos >= bytes.size()) return std::nullopt;
    size_t lf = bytes.find('\n', pos);
    size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
    std::string line(bytes.substr(pos, end - pos));
    pos = end;
    ++given;
    return pellor::RequestLine{std::move(line), false};
  };
  pellor::RequestQueue queue;
  pellor::read_request_lines(next_line, queue);

  std::vector<std::string> texts;
  for (pellor::RequestLine line; queue.pop(line, std::chrono::milliseconds(0)) == pellor::RequestQueue::Wait::Text;)
    texts.push_back(line.text);
  FUZZ_CHECK(!texts.empty() && texts.back().empty() && texts.size() <= given + 1);
  for (const auto& text : texts) {
    FUZZ_CHECK(pellor::is_valid_utf8(text));
    FUZZ_CHECK(pellor::strip_line_end(text) == text);
    const auto request = pellor::split_request(text);
    if (!request) {
      FUZZ_CHECK(text.find(' ') == std::string::npos);
      continue;
    }
    FUZZ_CHECK(request->seq.find(' ') == std::string::npos && request->verb.find(' ') == std::string::npos);
    FUZZ_CHECK(pellor::ascii_upper(request->verb) == request->verb);
    const std::string joined = request->seq + " " + request->verb + (request->arg.empty() ? "" : " " + request->arg);
    FUZZ_CHECK(pellor::ascii_upper(joined) == pellor::ascii_upper(text));
  }
  return 0;
}
