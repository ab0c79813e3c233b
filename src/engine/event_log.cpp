#include "engine/event_log.h"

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

// An event's record is small: its kind, with 0x40 for `unopened`; `why`,
// for an ignored path alone; its level and its error, and how much of the
// path before it (in this log) its path keeps, and how many bytes it adds,
// each as a varint; then those bytes. A walk's paths share most of their
// bytes with the one before, so a directory's two events with -v take a
// few bytes where whole paths took many (README.md, Benchmark): a walk
// ahead of the output goes much further before the bound on what is held
// pauses it, and a run holds less.
constexpr unsigned char kUnopened = 0x40;
static_assert(kEventKinds <= kUnopened, "a kind takes the low six bits");
constexpr std::size_t kMostVarint = 10;
constexpr std::size_t kMostHeader = 2 + 4 * kMostVarint;

std::size_t putVarint(char* at, std::uint64_t value) {
  std::size_t size = 0;
  for (; value >= 0x80; value >>= 7) at[size++] = static_cast<char>(value | 0x80);
  at[size++] = static_cast<char>(value);
  return size;
}

std::uint64_t getVarint(const char*& at) {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    auto byte = static_cast<unsigned char>(*at++);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return value;
  }
}

// Appends, waiting for memory: an event once done can't be left out.
void keep(Growable<char>& path, const char* bytes, std::size_t size) {
  while (!path.append(bytes, size)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// One place for the readers to wait: a process has one per sweep under
// way, and mostly one sweep (a test may run several, as walkers of other
// processes). A writer wakes every reader waiting. The count of wakes
// keeps one that comes before a reader sleeps. The log a writer closes
// may be freed by its reader as soon as it sees the end, so closing
// touches nothing of the log after it.
std::mutex wakeMutex;
std::condition_variable wakeCondition;
std::uint64_t wakes = 0;
std::atomic<int> readersWaiting{0};

void wakeReader() {
  if (readersWaiting.exchange(0) == 0) return;
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    wakes++;
  }
  wakeCondition.notify_all();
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

void EventLog::publish(std::size_t size) {
  last_->used.store(last_->used.load(std::memory_order_relaxed) + size,
                    std::memory_order_release);
}

void EventLog::record(const Event& event) {
  std::size_t kept = 0;
  std::size_t most = written_.size() < event.pathLength ? written_.size() : event.pathLength;
  while (kept < most && written_[kept] == event.path[kept]) kept++;
  std::size_t added = event.pathLength - kept;
  char* at = room(kMostHeader + added);
  std::size_t size = 0;
  at[size++] = static_cast<char>(static_cast<unsigned char>(event.kind) |
                                 (event.unopened ? kUnopened : 0));
  if (event.kind == EventKind::ignored) at[size++] = static_cast<char>(event.why);
  size += putVarint(at + size, static_cast<std::uint32_t>(event.level));
  size += putVarint(at + size, static_cast<std::uint32_t>(event.error));
  size += putVarint(at + size, kept);
  size += putVarint(at + size, added);
  std::memcpy(at + size, event.path + kept, added);
  publish(size + added);
  written_.truncate(kept);
  keep(written_, event.path + kept, added);
}

// A waiting reader is woken by a mark and by the end of a log: the walk
// behind a mark may wait for the output to reach it (a walk ahead of the
// output pauses), and the walk that placed the mark then waits for that
// one. Left to look again by itself after a while, the reader kept every
// thread waiting there for much of a run (README.md, Benchmark). For
// events it looks again by itself:
// waking it for each would cost more calls than they are worth.
void EventLog::mark(SubtreeId subtree) {
  char* at = room(1 + sizeof subtree);
  at[0] = static_cast<char>(kMark);
  std::memcpy(at + 1, &subtree, sizeof subtree);
  publish(1 + sizeof subtree);
  wakeReader();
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

// The reader is counted before the log is looked at again, so a writer
// either sees the count and wakes it, or published before the look. Both
// sides change the count by a read-modify-write, which reads the latest
// value: the writer's swap then either reads this one's count, or this one
// reads the writer's, and so sees what the writer published before it.
// A reader no writer woke takes its count back, unless a writer cleared it.
void EventLog::wait(std::chrono::milliseconds most) {
  std::unique_lock<std::mutex> lock(wakeMutex);
  std::uint64_t seen = wakes;
  readersWaiting.fetch_add(1);
  if (!hasNews()) {
    wakeCondition.wait_for(lock, most, [seen] { return wakes != seen; });
  }
  int waiting = readersWaiting.load();
  while (waiting > 0 && !readersWaiting.compare_exchange_weak(waiting, waiting - 1)) {
  }
}

EventLog::Next EventLog::next(Event& event, SubtreeId& mark) {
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
  auto head = static_cast<unsigned char>(*at++);
  event = Event{static_cast<EventKind>(head & ~kUnopened)};
  event.unopened = (head & kUnopened) != 0;
  if (event.kind == EventKind::ignored) event.why = static_cast<Ignored>(*at++);
  event.level = static_cast<int>(static_cast<std::uint32_t>(getVarint(at)));
  event.error = static_cast<int>(static_cast<std::uint32_t>(getVarint(at)));
  std::size_t kept = getVarint(at);
  std::size_t added = getVarint(at);
  read_.truncate(kept);
  keep(read_, at, added);
  at += added;
  event.path = read_.size() > 0 ? read_.data() : "";
  event.pathLength = read_.size();
  readAt_ = static_cast<std::size_t>(at - first_->data());
  return Next::event;
}
