#include "journal/batch_reads.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A read of a record that takes this long waits on the file system rather
// than the processor.
constexpr auto kWaitingRead = std::chrono::microseconds(100);

// Each thread's reads of its current batch, kept for the next.
thread_local std::vector<BatchReads::Read> threadReads;

}  // namespace

std::span<const BatchReads::Read> BatchReads::read(const RemovalRecorder::Batch& batch) {
  std::size_t count = layOut(batch);
  if (count > 0) readAll(threadReads.data(), count);
  return std::span<const Read>(threadReads.data(), count);
}

const Metadata* BatchReads::timesOf(std::span<const Read> reads, DirHandle dir) {
  for (const Read& read : reads) {
    if (!read.name && read.dir == dir) return read.ok ? &read.metadata : nullptr;
  }
  return nullptr;
}

// Lays out the reads in this thread's threadReads: how many.
std::size_t BatchReads::layOut(const RemovalRecorder::Batch& batch) {
  std::vector<Read>& reads = threadReads;
  std::size_t count = 0;
  auto add = [&reads, &count](DirHandle dir, const char* name, std::size_t index) {
    if (count == reads.size()) reads.emplace_back();
    reads[count].dir = dir;
    reads[count].name = name;
    reads[count++].index = index;
  };
  const char* name = batch.names;
  for (std::size_t i = 0; i < batch.count; name += std::strlen(name) + 1, i++) {
    if (!(batch.skip & (std::uint64_t{1} << i))) add(batch.parent, name, i);
  }
  if (count == 0) return 0;
  if (!batch.parentTimesLogged) add(batch.parent, nullptr, 0);
  if (batch.above != kNoHandle && !batch.aboveTimesLogged) add(batch.above, nullptr, 0);
  if (batch.above != kNoHandle) add(batch.above, batch.parentName, 0);
  return count;
}

// One after the other, unless they wait: then the first read of the batch
// is timed, and the rest (all, once it is learnt that they wait) go to the
// pool, which times them to tell when they no longer do.
void BatchReads::readAll(Read* reads, std::size_t count) {
  using Clock = std::chrono::steady_clock;
  auto describe = [this](Read& at) {
    at.ok = layer_.describe(at.dir, at.name, false, at.metadata).ok();
  };
  std::size_t first = 0;
  if (atOnce_ == Choice::never) {
    for (; first < count; first++) describe(reads[first]);
    return;
  }
  if (atOnce_ == Choice::measured && !readsWait_.load(std::memory_order_relaxed)) {
    Clock::time_point start = Clock::now();
    describe(reads[first++]);
    if (Clock::now() - start < kWaitingRead) {
      for (; first < count; first++) describe(reads[first]);
      return;
    }
    readsWait_.store(true, std::memory_order_relaxed);
  }
  std::atomic<Clock::rep> waited{0};
  auto read = [&](std::size_t i) {
    Clock::time_point start = Clock::now();
    describe(reads[first + i]);
    waited.fetch_add((Clock::now() - start).count(), std::memory_order_relaxed);
  };
  pool_.run(count - first, read);
  if (atOnce_ != Choice::measured || first != 0) return;
  Clock::duration average(waited.load() / static_cast<Clock::rep>(count));
  if (average < kWaitingRead / 4) readsWait_.store(false, std::memory_order_relaxed);
}
