#include "request_queue.h"

namespace pellor {

void RequestQueue::push(std::string text) {
  {
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(text));
  }
  ready_.notify_one();
}

void RequestQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_one();
}

RequestQueue::Wait RequestQueue::pop(std::string& out, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, timeout, [&] { return !texts_.empty() || closed_; })) return Wait::TimedOut;
  if (texts_.empty()) return Wait::Closed;
  out = std::move(texts_.front());
  texts_.pop_front();
  return Wait::Text;
}

}  // namespace pellor
