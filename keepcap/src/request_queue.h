// The unbounded queue between the reader thread (one producer) and the
// protocol loop (one consumer). Shared through a shared_ptr, so either side
// may end first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace pellor {

// One line from the mail server without its line end.
struct RequestLine {
  std::string text;
  bool cut = false;  // only the line's head is kept: it was too long

  bool operator==(const RequestLine&) const = default;
};

class RequestQueue {
 public:
  enum class Wait { Text, TimedOut, Closed };

  // Never blocks: the reader must not wait for a capture to finish. When it
  // throws (std::bad_alloc), `line` is left as it was.
  void push(RequestLine&& line);
  // The producer is done; a waiting consumer wakes once the queue is empty.
  void close();
  // Waits up to `timeout` for the next line.
  Wait pop(RequestLine& out, std::chrono::milliseconds timeout);
  // Waits up to `timeout` for close(); whether it came.
  bool wait_closed(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<RequestLine> lines_;
  bool closed_ = false;
};

}  // namespace pellor
