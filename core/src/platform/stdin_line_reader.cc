// The line splitting of StdinLineReader; the platform layer reads the bytes.
#include <algorithm>
#include <cstdint>

#include "platform/os.h"

namespace pellor::os {

namespace {
constexpr size_t kStdinChunk = 4096;
}

StdinLineReader::StdinLineReader(size_t max_line) : max_line_(max_line) {
  // Never more than one bound plus one chunk is buffered.
  if (max_line != SIZE_MAX) buf_.reserve(max_line + kStdinChunk);
}

std::optional<std::string> StdinLineReader::next() {
  cut_ = false;
  for (;;) {
    // Only the bytes read since the last search can hold the line feed, so a long
    // line is scanned once, not once per chunk.
    size_t nl = buf_.find('\n', std::max(pos_, scanned_));
    if (nl != std::string::npos) {
      if (dropping_) {
        std::string line = std::move(held_);
        held_.clear();
        dropping_ = false;
        cut_ = true;
        pos_ = nl + 1;
        return line;
      }
      const size_t len = nl - pos_;
      std::string line = buf_.substr(pos_, std::min(len, max_line_));
      cut_ = len > max_line_;
      pos_ = nl + 1;
      return line;
    }
    if (!dropping_ && buf_.size() - pos_ > max_line_) {
      held_ = buf_.substr(pos_, max_line_);
      dropping_ = true;
    }
    if (dropping_) {
      buf_.clear();
      pos_ = scanned_ = 0;
    }
    if (done_) {
      if (dropping_) {
        dropping_ = false;
        cut_ = true;
        std::string line = std::move(held_);
        held_.clear();
        return line;
      }
      if (pos_ >= buf_.size()) return std::nullopt;
      std::string line = buf_.substr(pos_);
      pos_ = buf_.size();
      return line;
    }
    buf_.erase(0, pos_);
    pos_ = 0;
    scanned_ = buf_.size();
    char chunk[kStdinChunk];
    const size_t n = read_stdin(chunk, sizeof chunk);
    if (n == 0) {
      done_ = true;
      continue;
    }
    buf_.append(chunk, n);
  }
}

}  // namespace pellor::os
