// Many reads that each wait on the file system (a network's round trip, a
// disk's seek), made at once by a few threads of the pool's own: a batch of
// them then waits about as long as one. The thread that hands a batch over
// reads too, so a batch ends even while the pool's threads serve others.
//
// Safe from every thread: any walk may hand over a batch. The threads start
// with the first batch that needs them and end with the pool; without
// them, a batch is read on its caller's thread alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

class ReadPool {
 public:
  ReadPool() = default;
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // Calls read(i) once for every i below `count`, spread over the pool's
  // threads and this one; returns once every call has returned.
  template <class Read>
  void run(std::size_t count, Read& read) {
    runErased(count, [](void* context, std::size_t i) { (*static_cast<Read*>(context))(i); },
              &read);
  }

 private:
  struct Batch;
  using Call = void (*)(void*, std::size_t);

  void runErased(std::size_t count, Call call, void* context);
  bool started();
  std::size_t claim(Batch& batch);
  void serve();

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Batch*> waiting_;  // batches with calls not yet claimed
  std::vector<std::thread> threads_;
  bool tried_ = false;  // the threads were started, or could not be
  bool stopping_ = false;
};
