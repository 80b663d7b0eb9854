/*
 * Hashes files on a pool of worker threads and hands results back in submission order. submit
 * appends a batch to a deque of slots under one mutex and wakes a worker. Workers claim slots by a
 * running sequence number, hash every job outside the lock and mark the slot done. drain passes
 * finished front slots to the consumer in order and blocks while the window of twice the thread
 * count is full. A file that may have several names is read once, keyed by its identity, and other
 * workers wait for that result.
 */
#include "ordered_hasher.h"

#include <algorithm>

#include "platform/file_reader.h"

namespace pellor {
namespace {

// The file's bytes as read_file gives them, hashed a piece at a time.
Result<Sha256Bytes> hash_file(fs::FileReader& reader, std::vector<char>& buffer) {
  Sha256 sha;
  for (;;) {
    PELLOR_TRY(n, reader.read(buffer.data(), buffer.size()));
    if (n == 0) break;
    sha256_update(sha, std::string_view(buffer.data(), n));
  }
  return sha256_finalize(sha);
}

}  // namespace

Result<Sha256Bytes> OrderedHasher::hash_job(Job& job, std::vector<char>& buffer) {
  PELLOR_TRY(reader, fs::FileReader::open(job.path));
  auto identity = reader.identity();
  // A file with one name that was not reached through a link is hashed directly; without an
  // identity no sharing is possible either.
  if (!identity || (identity->names <= 1 && !job.through_link)) return hash_file(reader, buffer);
  // One sparse file of many gigabytes behind a hundred names is still read once.
  job.shared = identity->id;
  std::unique_lock lock(mutex_);
  auto [at, first] = shared_.try_emplace(identity->id);
  Shared& shared = at->second;
  if (!first) {
    // Another worker already claimed this identity; wait and reuse its result, a failure included.
    shared_ready_.wait(lock, [&] { return shared.done; });
    return shared.hash;
  }
  // The entry already exists, so other names of this file wait instead of reading, while the
  // unlocked read lets other workers go on.
  lock.unlock();
  Result<Sha256Bytes> hash = hash_file(reader, buffer);
  lock.lock();
  shared.hash = hash;
  shared.done = true;
  shared_ready_.notify_all();
  return hash;
}

OrderedHasher::OrderedHasher(unsigned threads) : window_(std::size_t{2} * threads) {
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

OrderedHasher::~OrderedHasher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& t : workers_) t.join();
}

void OrderedHasher::submit(Batch batch, const Consume& consume) {
  std::unique_lock lock(mutex_);
  slots_.push_back(Slot{std::move(batch), false});
  ++queued_;
  work_ready_.notify_one();
  // With a window of 8 and 8 slots queued, must is 1, so the caller waits for the front batch
  // before producing more.
  drain(lock, consume, slots_.size() >= window_ ? slots_.size() - window_ + 1 : 0);
}

void OrderedHasher::finish(const Consume& consume) {
  std::unique_lock lock(mutex_);
  drain(lock, consume, slots_.size());
}

// Hands on finished front batches; waits until at least `must` were handed on.
void OrderedHasher::drain(std::unique_lock<std::mutex>& lock, const Consume& consume, std::size_t must) {
  for (std::size_t handed = 0;; ++handed) {
    if (handed < must) {
      done_ready_.wait(lock, [&] { return slots_.front().done; });
    } else if (slots_.empty() || !slots_.front().done) {
      return;
    }
    Batch batch = std::move(slots_.front().batch);
    slots_.pop_front();
    // base_ follows the front, so a worker's slots_[seq - base_] still finds its slot after
    // earlier slots are popped.
    ++base_;
    // The lock is released during consume so workers can keep marking slots done.
    lock.unlock();
    consume(batch);
    lock.lock();
  }
}

void OrderedHasher::work() {
  std::vector<char> buffer(std::size_t{1} << 16);
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || claimed_ < queued_; });
    // A stop with every batch claimed ends the worker; batches still unclaimed are hashed first.
    if (claimed_ >= queued_) return;
    std::uint64_t seq = claimed_++;
    // The batch is moved out so hashing runs without the lock; the slot is looked up again
    // afterwards because base_ may have advanced meanwhile.
    Batch batch = std::move(slots_[seq - base_].batch);
    lock.unlock();
    for (Job& job : batch) job.hash = hash_job(job, buffer);
    lock.lock();
    Slot& slot = slots_[seq - base_];
    slot.batch = std::move(batch);
    slot.done = true;
    done_ready_.notify_one();
  }
}

unsigned hashing_threads() {
  // hardware_concurrency returns 0 when the count is unknown, and the clamp then gives 1.
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 32u);
}

}  // namespace pellor
