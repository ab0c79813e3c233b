#include "restore_log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "interrupts.h"
#include "path_rules.h"

namespace {

// The log could not be written: the removal is not tried.
Result unrecorded(int error) { return Result{Outcome::unrecorded, error}; }

std::atomic<std::uint64_t> logsOpened{0};
constexpr int kTriesAwake = 64;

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
// where that path led when it was opened.
void RestoreLog::beginTop(DirHandle top, const char* path) {
  topLength_ = std::strlen(path);
  topError_ = layer_.absolutePath(top, top_);
}

bool RestoreLog::absolute(const char* path, std::size_t length, Growable<char>& out) const {
  if (topError_ || length < topLength_) return false;
  out.truncate(0);
  return out.append(top_.data(), top_.size()) &&
         out.append(path + topLength_, length - topLength_);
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
  if (!appendRecord(line, junk ? RecordKind::junk : RecordKind::directory, entry.data(),
                    entry.size(), metadata)) {
    return unrecorded(ENOMEM);
  }
  Metadata times;
  bool timesNeeded = !timesKept(above) && layer_.describe(parent, nullptr, false, times).ok();
  return write(line, above, timesNeeded ? &times : nullptr);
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
// the same call: a top that could not be opened is recorded too.
Result RestoreLog::beforeTopRemoval(const char* path, const DirectoryId* swept) {
  Metadata metadata, times;
  Growable<char> top;
  Result described = layer_.describeTop(path, swept, metadata, times, top);
  if (!described.ok()) return described;
  std::size_t end = top.size();
  const char* separators = pathSyntax().separators;
  while (end > 0 && !std::strchr(separators, top[end - 1])) end--;
  if (end > 1 && top[end - 2] != ':') end--;  // "/a/b": "/a"; "/b": "/"; "C:\b": "C:\"
  Growable<char> above, line;
  if (!above.append(top.data(), end) ||
      !appendRecord(line, RecordKind::directory, top.data(), top.size(), metadata)) {
    return unrecorded(ENOMEM);
  }
  return write(line, above, &times);
}

// Writes `line`, after the times of `parent` when they are not in the file
// yet: those it had before its first entry went.
Result RestoreLog::write(Growable<char>& line, const Growable<char>& parent,
                         const Metadata* times) {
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
  if (times) {
    try {
      lookup_.assign(parent.data(), parent.size());
      first = !timesKept_.count(lookup_);
    } catch (const std::bad_alloc&) {
      return unrecorded(ENOMEM);
    }
  }
  if (first && (!appendRecord(both, RecordKind::times, parent.data(), parent.size(), *times) ||
                !both.append(line.data(), line.size()))) {
    return unrecorded(ENOMEM);
  }
  const Growable<char>& out = first ? both : line;
  if (int error = file_.append(out.data(), out.size())) return unrecorded(error);
  dirty_ = true;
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
