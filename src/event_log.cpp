#include "event_log.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

constexpr std::size_t kChunkBytes = 4096;
constexpr unsigned char kMark = 0xFF;

// kind, unopened, why, then level, error and the path's length, then the
// path and its NUL.
constexpr std::size_t kHeader = 3 + 3 * 4;

// There is one reader, so one place for it to wait. The count of wakes
// keeps one that comes before the reader sleeps. The log a writer closes
// may be freed by the reader as soon as it sees the end, so closing
// touches nothing of the log after it.
std::mutex wakeMutex;
std::condition_variable wakeCondition;
std::uint64_t wakes = 0;
std::atomic<bool> readerWaiting{false};

void wakeReader() {
  if (!readerWaiting.exchange(false)) return;
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    wakes++;
  }
  wakeCondition.notify_one();
}

void put32(char* at, std::uint32_t value) { std::memcpy(at, &value, 4); }

std::uint32_t get32(const char* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

}  // namespace

std::atomic<std::int64_t> EventLog::held_{0};

struct EventLog::Chunk {
  std::atomic<Chunk*> next{nullptr};
  std::atomic<std::size_t> used{0};  // published
  std::size_t capacity;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

EventLog::~EventLog() {
  if (!first_) first_ = head_.load(std::memory_order_acquire);
  while (first_) {
    Chunk* next = first_->next.load(std::memory_order_acquire);
    held_.fetch_sub(static_cast<std::int64_t>(first_->capacity), std::memory_order_relaxed);
    first_->~Chunk();
    std::free(first_);
    first_ = next;
  }
}

// Room for `size` more bytes at the end; a new chunk when the last is
// full. Without memory it waits for the reader to free some: an event
// once done can't be left out.
char* EventLog::room(std::size_t size) {
  if (last_) {
    std::size_t used = last_->used.load(std::memory_order_relaxed);
    if (last_->capacity - used >= size) return last_->data() + used;
  }
  std::size_t capacity = size > kChunkBytes ? size : kChunkBytes;
  void* memory;
  while (!(memory = std::malloc(sizeof(Chunk) + capacity))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Chunk* chunk = new (memory) Chunk;
  chunk->capacity = capacity;
  held_.fetch_add(static_cast<std::int64_t>(capacity), std::memory_order_relaxed);
  if (last_) {
    last_->next.store(chunk, std::memory_order_release);
  } else {
    head_.store(chunk, std::memory_order_release);
  }
  last_ = chunk;
  return chunk->data();
}

// A waiting reader is woken by the end of a log, where it goes on into
// another; for events and marks it looks again by itself after a while:
// waking it for each would cost more calls than they are worth.
void EventLog::publish(std::size_t size) {
  last_->used.store(last_->used.load(std::memory_order_relaxed) + size,
                    std::memory_order_release);
}

void EventLog::record(const Event& event) {
  std::size_t size = kHeader + event.pathLength + 1;
  char* at = room(size);
  at[0] = static_cast<char>(event.kind);
  at[1] = static_cast<char>(event.unopened);
  at[2] = static_cast<char>(event.why);
  put32(at + 3, static_cast<std::uint32_t>(event.level));
  put32(at + 7, static_cast<std::uint32_t>(event.error));
  put32(at + 11, static_cast<std::uint32_t>(event.pathLength));
  std::memcpy(at + kHeader, event.path, event.pathLength);
  at[kHeader + event.pathLength] = '\0';
  publish(size);
}

void EventLog::mark(Subtree* subtree) {
  char* at = room(1 + sizeof subtree);
  at[0] = static_cast<char>(kMark);
  std::memcpy(at + 1, &subtree, sizeof subtree);
  publish(1 + sizeof subtree);
}

void EventLog::close() {
  closed_.store(true, std::memory_order_release);
  wakeReader();
}

// Whether next() would find anything but nothing yet.
bool EventLog::hasNews() {
  if (closed_.load(std::memory_order_acquire)) return true;
  Chunk* chunk = first_ ? first_ : head_.load(std::memory_order_acquire);
  if (!chunk) return false;
  std::size_t at = first_ ? readAt_ : 0;
  return at < chunk->used.load(std::memory_order_acquire) ||
         chunk->next.load(std::memory_order_acquire) != nullptr;
}

// The flag is set before the log is looked at again, so a writer either
// sees it and wakes the reader, or published before the look.
void EventLog::wait(std::chrono::milliseconds most) {
  std::unique_lock<std::mutex> lock(wakeMutex);
  std::uint64_t seen = wakes;
  readerWaiting.store(true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!hasNews()) {
    wakeCondition.wait_for(lock, most, [seen] { return wakes != seen; });
  }
  readerWaiting.store(false);
}

EventLog::Next EventLog::next(Event& event, Subtree*& mark) {
  for (;;) {
    bool closed = closed_.load(std::memory_order_acquire);
    if (!first_) first_ = head_.load(std::memory_order_acquire);
    if (!first_) {
      if (closed) return Next::end;
      return Next::wait;
    }
    std::size_t used = first_->used.load(std::memory_order_acquire);
    if (readAt_ < used) break;
    Chunk* next = first_->next.load(std::memory_order_acquire);
    if (next) {
      if (readAt_ < first_->used.load(std::memory_order_acquire)) break;
      held_.fetch_sub(static_cast<std::int64_t>(first_->capacity), std::memory_order_relaxed);
      first_->~Chunk();
      std::free(first_);
      first_ = next;
      readAt_ = 0;
      continue;
    }
    if (closed) return Next::end;
    return Next::wait;
  }
  const char* at = first_->data() + readAt_;
  if (static_cast<unsigned char>(at[0]) == kMark) {
    std::memcpy(&mark, at + 1, sizeof mark);
    readAt_ += 1 + sizeof mark;
    return Next::mark;
  }
  event = Event{static_cast<EventKind>(at[0])};
  event.unopened = at[1] != 0;
  event.why = static_cast<Ignored>(at[2]);
  event.level = static_cast<int>(get32(at + 3));
  event.error = static_cast<int>(get32(at + 7));
  event.pathLength = get32(at + 11);
  event.path = at + kHeader;
  readAt_ += kHeader + event.pathLength + 1;
  return Next::event;
}
