// Hashing files on several threads while the caller goes on producing them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "platform/file_id.h"
#include "sha256.h"

namespace pellor {

// Hashes files on several threads, handing the results back in the order the
// files were given. Bounded: at most `window` batches are in flight, so memory
// does not grow with the number of files. A file with several names (hard
// links, or links from outside the walked tree) is read once: every further
// name gets the same result.
class OrderedHasher {
 public:
  struct Job {
    std::string path;
    std::string rel;
    // Other names may lead to this file even when it has a single hard link.
    bool through_link = false;
    // Bytes, not text: workers allocate nothing, so no thread's heap grows
    // with what another one frees.
    Result<Sha256Bytes> hash = Sha256Bytes{};
    // Set when the file may have other names: its identity.
    std::optional<fs::FileId> shared{};
  };
  using Batch = std::vector<Job>;
  using Consume = std::function<void(Batch&)>;

  explicit OrderedHasher(unsigned threads);
  OrderedHasher(const OrderedHasher&) = delete;
  OrderedHasher& operator=(const OrderedHasher&) = delete;
  ~OrderedHasher();

  // Queues a batch; hands every finished batch at the front to `consume`, and
  // waits for the front one while the window is full.
  void submit(Batch batch, const Consume& consume);

  // Waits for every queued batch and hands them to `consume` in order.
  void finish(const Consume& consume);

 private:
  struct Slot {
    Batch batch;
    bool done = false;
  };

  void drain(std::unique_lock<std::mutex>& lock, const Consume& consume, std::size_t must);
  void work();
  Result<Sha256Bytes> hash_job(Job& job, std::vector<char>& buffer);

  struct Shared {
    bool done = false;
    Result<Sha256Bytes> hash = Sha256Bytes{};
  };

  const std::size_t window_;
  std::mutex mutex_;
  std::condition_variable work_ready_, done_ready_;
  std::deque<Slot> slots_;
  std::uint64_t base_ = 0;     // sequence number of slots_.front()
  std::uint64_t queued_ = 0;   // batches ever queued
  std::uint64_t claimed_ = 0;  // batches ever taken by a worker
  bool stopping_ = false;
  std::map<fs::FileId, Shared> shared_;  // the files with several names, by identity
  std::condition_variable shared_ready_;
  std::vector<std::thread> workers_;
};

// Worker threads for a hasher: one per core, 1 to 32.
unsigned hashing_threads();

}  // namespace pellor
