#include "restore_log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "interrupts.h"
#include "path_rules.h"

namespace {

// The log could not be written: the removal is not tried.
Result unrecorded(int error) { return Result{Outcome::unrecorded, error}; }

std::atomic<std::uint64_t> logsOpened{0};
constexpr int kTriesAwake = 64;

// A read of a record that takes this long waits on the file system rather
// than the processor.
constexpr auto kWaitingRead = std::chrono::microseconds(100);

// Each thread's reads of its current batch, kept for the next.
thread_local std::vector<RestoreLog::BatchRead> batchReads;

// The parent whose times this thread last found in the file, and in which
// log. Records come for the entries of one directory after another, and a
// parent's times, once in the file, stay there: most records need no lock
// to know it. (On several threads, taking the lock for each record put a
// thread to sleep about every other directory.)
struct KeptHere {
  std::uint64_t log = 0;
  std::string parent;
};
thread_local KeptHere keptHere;

bool keptHereAlready(std::uint64_t log, const Growable<char>& parent) {
  return keptHere.log == log && keptHere.parent.size() == parent.size() &&
         std::memcmp(keptHere.parent.data(), parent.data(), parent.size()) == 0;
}

void noteKeptHere(std::uint64_t log, const Growable<char>& parent) {
  try {
    keptHere.parent.assign(parent.data(), parent.size());
    keptHere.log = log;
  } catch (const std::bad_alloc&) {
    keptHere.log = 0;
  }
}

}  // namespace

RestoreLog::~RestoreLog() { finish(); }

int RestoreLog::open(const char* path, int argc, char** argv) {
  if (int error = file_.open(path)) return error;
  return begin(argc, argv);
}

int RestoreLog::adopt(std::intptr_t handle, int argc, char** argv) {
  if (int error = file_.adopt(handle)) return error;
  return begin(argc, argv);
}

int RestoreLog::end(std::int64_t removed, std::int64_t removedJunk) {
  char time[64];
  utcNow(time, sizeof time);
  Growable<char> line;
  if (!appendEnd(line, time, removed, removedJunk)) return ENOMEM;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_) return EBADF;
  if (int error = file_.append(line.data(), line.size())) return error;
  dirty_ = true;
  return 0;
}

int RestoreLog::begin(int argc, char** argv) {
  id_ = ++logsOpened;
  char host[256], time[64];
  hostName(host, sizeof host);
  utcNow(time, sizeof time);
  Growable<char> line;
  if (!appendHeader(line, time, host, argc, argv)) return ENOMEM;
  if (int error = file_.append(line.data(), line.size())) return error;
  opened_ = true;
  dirty_ = true;
  try {
    syncer_ = std::thread([this] { syncEverySecond(); });
  } catch (const std::system_error&) {
    // Made durable at the end alone.
  }
  return 0;
}

// A sweep's paths all start with the path named; the log's all start with
// where that path led when it was opened: its tree line, written with the
// first record below it, which the records below it then follow.
void RestoreLog::beginTop(DirHandle top, const char* path) {
  topLength_ = std::strlen(path);
  topError_ = layer_.absolutePath(top, top_);
  std::lock_guard<std::mutex> lock(mutex_);
  treeWritten_ = false;
}

bool RestoreLog::absolute(const char* path, std::size_t length, Growable<char>& out) const {
  if (topError_ || length < topLength_) return false;
  out.truncate(0);
  return out.append(top_.data(), top_.size()) &&
         out.append(path + topLength_, length - topLength_);
}

// The record of `path`, an absolute path from absolute(), below the tree.
bool RestoreLog::appendBelowTop(Growable<char>& line, RecordKind kind,
                                const Growable<char>& path, const Metadata& metadata) const {
  return appendRecord(line, kind, path.data() + top_.size(), path.size() - top_.size(),
                      metadata, true);
}

Result RestoreLog::beforeRemoval(DirHandle parent, const char* path, std::size_t parentLength,
                                 const char* name, bool junk) {
  Growable<char> entry, above, line;
  if (!absolute(path, std::strlen(path), entry) || !absolute(path, parentLength, above)) {
    return unrecorded(topError_ ? topError_ : ENOMEM);
  }
  Metadata metadata;
  Result described = layer_.describe(parent, name, junk, metadata);
  if (!described.ok()) return described;
  if (!appendBelowTop(line, junk ? RecordKind::junk : RecordKind::directory, entry, metadata)) {
    return unrecorded(ENOMEM);
  }
  Metadata times;
  bool timesNeeded = !timesKept(above) && layer_.describe(parent, nullptr, false, times).ok();
  return write(line, above, timesNeeded ? &times : nullptr, true);
}

// The times of a directory that its listing will change, written first:
// a path's first times in the file are the ones a restore gives back. (Not
// written, they are read as before, with the first entry that goes.)
void RestoreLog::beforeListing(DirHandle dir, const char* path, std::size_t length) {
  Growable<char> above, nothing;
  Metadata times;
  if (!absolute(path, length, above) || timesKept(above) ||
      !layer_.describe(dir, nullptr, false, times).ok()) {
    return;
  }
  write(nothing, above, &times, true);
}

// The records of a batch go in one write, after their parent's times if
// those are not in the file yet. An entry that can't be read is left out:
// it is not tried, and its removal later says why.
void RestoreLog::beforeRemovals(DirHandle parent, const char* path, std::size_t parentLength,
                                const char* names, std::size_t count, std::uint64_t skip,
                                std::uint64_t& recorded) {
  recorded = 0;
  Growable<char> above, entry, lines;
  if (!absolute(path, parentLength, above)) return;
  std::vector<BatchRead>& reads = batchReads;
  std::size_t wanted = 0;
  auto want = [&reads, &wanted](const char* name, std::size_t index) {
    if (wanted == reads.size()) reads.emplace_back();
    reads[wanted].name = name;
    reads[wanted++].index = index;
  };
  const char* name = names;
  for (std::size_t i = 0; i < count; name += std::strlen(name) + 1, i++) {
    if (!(skip & (std::uint64_t{1} << i))) want(name, i);
  }
  if (wanted == 0) return;
  bool timesNeeded = !timesKept(above);
  if (timesNeeded) want(nullptr, 0);
  readBatch(parent, reads.data(), wanted);
  char separator = pathSyntax().separator;
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < wanted; i++) {
    const BatchRead& read = reads[i];
    if (!read.name || !read.ok) continue;
    entry.truncate(0);
    if (!entry.append(above.data(), above.size()) || !entry.push(separator) ||
        !entry.append(read.name, std::strlen(read.name)) ||
        !appendBelowTop(lines, RecordKind::directory, entry, read.metadata)) {
      break;
    }
    written |= std::uint64_t{1} << read.index;
  }
  const BatchRead& last = reads[wanted - 1];
  const Metadata* times = timesNeeded && last.ok ? &last.metadata : nullptr;
  if (written && write(lines, above, times, true).ok()) recorded = written;
}

// Reads what a batch's records need. Where a read waits on the file system
// (a network's round trip), the batch's reads are made at once: the batch
// then waits about as long as one read, not as long as all. Whether they
// wait is learnt from the first read of a batch, and unlearnt once they
// come back quickly.
void RestoreLog::readBatch(DirHandle parent, BatchRead* reads, std::size_t count) {
  using Clock = std::chrono::steady_clock;
  auto describe = [this, parent](BatchRead& at) {
    at.ok = layer_.describe(parent, at.name, false, at.metadata).ok();
  };
  std::size_t first = 0;
  if (readsAtOnce_ == Choice::never) {
    for (; first < count; first++) describe(reads[first]);
    return;
  }
  if (readsAtOnce_ == Choice::measured && !readsWait_.load(std::memory_order_relaxed)) {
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
  readPool_.run(count - first, read);
  if (readsAtOnce_ != Choice::measured || first != 0) return;
  Clock::duration average(waited.load() / static_cast<Clock::rep>(count));
  if (average < kWaitingRead / 4) readsWait_.store(false, std::memory_order_relaxed);
}

bool RestoreLog::timesKept(const Growable<char>& parent) {
  if (keptHereAlready(id_, parent)) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      lookup_.assign(parent.data(), parent.size());
      if (timesKept_.count(lookup_) == 0) return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  noteKeptHere(id_, parent);
  return true;
}

// The top, through its parent, which gives its path and its own times in
// the same call: a top that could not be opened is recorded too, after a
// tree line of its own.
Result RestoreLog::beforeTopRemoval(const char* path, const DirectoryId* swept) {
  Metadata metadata, times;
  Growable<char> top;
  Result described = layer_.describeTop(path, swept, metadata, times, top);
  if (!described.ok()) return described;
  std::size_t end = top.size();
  const char* separators = pathSyntax().separators;
  while (end > 0 && !std::strchr(separators, top[end - 1])) end--;
  if (end > 1 && top[end - 2] != ':') end--;  // "/a/b": "/a"; "/b": "/"; "C:\b": "C:\"
  // Its own tree line first: a restore makes only what lies within a tree.
  Growable<char> above, line;
  if (!above.append(top.data(), end) || !appendTree(line, top.data(), top.size()) ||
      !appendRecord(line, RecordKind::directory, top.data(), top.size(), metadata)) {
    return unrecorded(ENOMEM);
  }
  return write(line, above, &times, false);
}

// Writes `line`, after the times of `parent` when they are not in the file
// yet: those it had before its first entry went. `belowTop`: the parent is
// the top or below it.
Result RestoreLog::write(Growable<char>& line, const Growable<char>& parent,
                         const Metadata* times, bool belowTop) {
  // The lock is held for one write(2): waiting for it awake costs less
  // than sleeping and being woken, which the other threads' records did
  // about every other time.
  for (int tries = 0; !mutex_.try_lock(); tries++) {
    if (tries == kTriesAwake) {
      mutex_.lock();
      break;
    }
    std::this_thread::yield();
  }
  std::lock_guard<std::mutex> lock(mutex_, std::adopt_lock);
  if (!opened_) return unrecorded(EBADF);
  bool first = false;
  Growable<char> both;
  bool tree = belowTop && !treeWritten_;
  if (tree && !appendTree(both, top_.data(), top_.size())) return unrecorded(ENOMEM);
  if (times) {
    try {
      lookup_.assign(parent.data(), parent.size());
      first = !timesKept_.count(lookup_);
    } catch (const std::bad_alloc&) {
      return unrecorded(ENOMEM);
    }
  }
  bool timesWritten =
      first && (belowTop ? appendBelowTop(both, RecordKind::times, parent, *times)
                         : appendRecord(both, RecordKind::times, parent.data(), parent.size(),
                                        *times));
  if ((first && !timesWritten) || ((tree || first) && !both.append(line.data(), line.size()))) {
    return unrecorded(ENOMEM);
  }
  const Growable<char>& out = tree || first ? both : line;
  if (int error = file_.append(out.data(), out.size())) return unrecorded(error);
  dirty_ = true;
  if (tree) treeWritten_ = true;
  if (first) {
    try {
      timesKept_.insert(lookup_);
      noteKeptHere(id_, parent);
    } catch (const std::bad_alloc&) {
      // Written again with a later entry: the earliest times come first.
    }
  }
  return Result{};
}

void RestoreLog::syncEverySecond() {
  blockInterruptsInThisThread();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::seconds(1));
    if (!dirty_) continue;
    dirty_ = false;
    lock.unlock();
    int error = file_.sync();
    lock.lock();
    if (error && !syncError_) syncError_ = error;
  }
}

int RestoreLog::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!opened_) return syncError_;
    stopping_ = true;
  }
  wake_.notify_all();
  if (syncer_.joinable()) syncer_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  opened_ = false;
  int error = file_.sync();
  if (error && !syncError_) syncError_ = error;
  file_.close();
  return syncError_;
}
