// The read pool: every call of a batch made once, and the batch over when
// its caller returns, with batches handed over from several threads at
// once.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "journal/read_pool.h"

namespace {

TEST(ReadPool, EveryCallOnceFromEveryThread) {
  ReadPool pool;
  constexpr int kCallers = 4, kBatches = 200;
  std::vector<int> failures(kCallers, 0);
  std::vector<std::thread> callers;
  for (int caller = 0; caller < kCallers; caller++) {
    callers.emplace_back([&pool, &failures, caller] {
      for (int batch = 0; batch < kBatches; batch++) {
        std::size_t count = static_cast<std::size_t>(batch % 67);
        std::vector<std::atomic<int>> calls(count);
        auto read = [&calls](std::size_t i) { calls[i]++; };
        pool.run(count, read);
        for (auto& made : calls) failures[caller] += made.load() != 1;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(failures, std::vector<int>(kCallers, 0));
}

}  // namespace
