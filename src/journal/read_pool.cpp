#include "journal/read_pool.h"

#include <algorithm>
#include <system_error>

#include "base/interrupts.h"

namespace {

// As many reads under way per batch as a walk's batches hold entries in the
// benchmark's trees, and well within what a network file system takes at
// once.
constexpr int kThreads = 8;

}  // namespace

struct ReadPool::Batch {
  Call call;
  void* context;
  std::size_t count;
  std::size_t next = 0;  // the first call not yet claimed
  std::size_t done = 0;  // calls returned
};

ReadPool::~ReadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

// The batch's next call, taken off the queue with its last. A batch is
// touched by the pool's threads only under the lock, and its caller
// returns, under the lock, once every claimed call has returned.
std::size_t ReadPool::claim(Batch& batch) {
  std::size_t i = batch.next++;
  if (batch.next == batch.count) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &batch));
  }
  return i;
}

void ReadPool::runErased(std::size_t count, Call call, void* context) {
  if (count < 2 || !started()) {
    for (std::size_t i = 0; i < count; i++) call(context, i);
    return;
  }
  Batch batch{call, context, count};
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_.push_back(&batch);
  work_.notify_all();
  while (batch.next < batch.count) {
    std::size_t i = claim(batch);
    lock.unlock();
    call(context, i);
    lock.lock();
    batch.done++;
  }
  done_.wait(lock, [&batch] { return batch.done == batch.count; });
}

bool ReadPool::started() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tried_) return !threads_.empty();
  tried_ = true;
  try {
    for (int i = 0; i < kThreads; i++) threads_.emplace_back([this] { serve(); });
  } catch (const std::system_error&) {
    // Those started serve; with none, batches are read by their callers.
  }
  return !threads_.empty();
}

void ReadPool::serve() {
  blockInterruptsInThisThread();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    Batch& batch = *waiting_.front();
    std::size_t i = claim(batch);
    lock.unlock();
    batch.call(batch.context, i);
    lock.lock();
    if (++batch.done == batch.count) done_.notify_all();
  }
}
