#include "restore_log.h"

#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include "interrupts.h"

namespace {

// The log could not be written: the removal is not tried.
Result unrecorded(int error) { return Result{Outcome::unrecorded, error}; }

}  // namespace

RestoreLog::~RestoreLog() { finish(); }

int RestoreLog::open(const char* path, int argc, char** argv) {
  if (int error = file_.open(path)) return error;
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
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    lookup_.assign(parent.data(), parent.size());
    return timesKept_.count(lookup_) > 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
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
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_) return unrecorded(EBADF);
  bool first = false;
  Growable<char> both;
  try {
    lookup_.assign(parent.data(), parent.size());
    first = times && !timesKept_.count(lookup_);
  } catch (const std::bad_alloc&) {
    return unrecorded(ENOMEM);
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
