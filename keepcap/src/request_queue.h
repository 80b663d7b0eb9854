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

class RequestQueue {
 public:
  enum class Wait { Text, TimedOut, Closed };

  // Never blocks: the reader must not wait for a capture to finish.
  void push(std::string text);
  // The producer is done; a waiting consumer wakes once the queue is empty.
  void close();
  // Waits up to `timeout` for the next text.
  Wait pop(std::string& out, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> texts_;
  bool closed_ = false;
};

}  // namespace pellor
