/*
 * Hands request lines from one reader thread to the protocol loop under one mutex and condition
 * variable, which pop and wait_closed both wait on, so close wakes either wait.
 */
#include "request_queue.h"

namespace pellor {

void RequestQueue::push(RequestLine&& line) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
}

void RequestQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

RequestQueue::Wait RequestQueue::pop(RequestLine& out, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, timeout, [&] { return !lines_.empty() || closed_; })) return Wait::TimedOut;
  // Closed is reported only after every queued line has been taken.
  if (lines_.empty()) return Wait::Closed;
  out = std::move(lines_.front());
  lines_.pop_front();
  return Wait::Text;
}

bool RequestQueue::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return ready_.wait_for(lock, timeout, [&] { return closed_; });
}

}  // namespace pellor
