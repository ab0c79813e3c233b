#include "journal/restore_log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "base/interrupts.h"
#include "base/path_rules.h"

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
                                 const char* name, bool junk, bool& timesLogged) {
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
  bool timesNeeded = !timesLogged && layer_.describe(parent, nullptr, false, times).ok();
  Result written = write(line, {{&above, timesNeeded ? &times : nullptr}}, true);
  if (written.ok() && timesNeeded) timesLogged = true;
  return written;
}

// The times of a directory that its listing will change, written first:
// a path's first times in the file are the ones a restore gives back. (Not
// written, they are read as before, with the first entry that goes.)
bool RestoreLog::beforeListing(DirHandle dir, const char* path, std::size_t length) {
  Growable<char> above, nothing;
  Metadata times;
  return absolute(path, length, above) && layer_.describe(dir, nullptr, false, times).ok() &&
         write(nothing, {{&above, &times}}, true).ok();
}

// The records of a batch go in one write, after their parent's times if
// those are not in the file yet, and its own record when asked. An entry
// that can't be read is left out: it is not tried, and its removal later
// says why.
void RestoreLog::beforeRemovals(Batch& batch) {
  batch.recorded = 0;
  batch.parentRecorded = false;
  Growable<char> parent, above, lines;
  if (!absolute(batch.path, batch.parentLength, parent) ||
      (batch.above != kNoHandle && !absolute(batch.path, batch.aboveLength, above))) {
    return;
  }
  std::size_t wanted = wantedReads(batch);
  if (wanted == 0) return;
  readBatch(batchReads.data(), wanted);
  std::uint64_t written = 0;
  if (!appendBatch(batch, parent, wanted, lines, written) || written == 0) return;
  const Metadata* times[2] = {};
  for (std::size_t i = 0; i < wanted; i++) {
    const BatchRead& read = batchReads[i];
    if (!read.name && read.ok) times[read.dir == batch.parent] = &read.metadata;
  }
  if (!write(lines, {{&above, times[0]}, {&parent, times[1]}}, true).ok()) return;
  batch.aboveTimesLogged = batch.aboveTimesLogged || times[0];
  batch.parentTimesLogged = batch.parentTimesLogged || times[1];
  batch.recorded = written;
  batch.parentRecorded = batch.above != kNoHandle && batchReads[wanted - 1].ok;
}

// Lays out the reads a batch needs in this thread's batchReads: its
// entries, the times of the parent and of its own parent where they are
// needed, and last the parent itself (by its own parent). How many; none
// when no entry is wanted.
std::size_t RestoreLog::wantedReads(const Batch& batch) {
  std::vector<BatchRead>& reads = batchReads;
  std::size_t wanted = 0;
  auto want = [&reads, &wanted](DirHandle dir, const char* name, std::size_t index) {
    if (wanted == reads.size()) reads.emplace_back();
    reads[wanted].dir = dir;
    reads[wanted].name = name;
    reads[wanted++].index = index;
  };
  const char* name = batch.names;
  for (std::size_t i = 0; i < batch.count; name += std::strlen(name) + 1, i++) {
    if (!(batch.skip & (std::uint64_t{1} << i))) want(batch.parent, name, i);
  }
  if (wanted == 0) return 0;
  if (!batch.parentTimesLogged) want(batch.parent, nullptr, 0);
  if (batch.above != kNoHandle && !batch.aboveTimesLogged) want(batch.above, nullptr, 0);
  if (batch.above != kNoHandle) want(batch.above, batch.parentName, 0);
  return wanted;
}

// The batch's records, the parent's own first: false without memory.
// `written`: the entries recorded.
bool RestoreLog::appendBatch(const Batch& batch, const Growable<char>& parent,
                             std::size_t wanted, Growable<char>& lines,
                             std::uint64_t& written) {
  const BatchRead& self = batchReads[wanted - 1];
  if (batch.above != kNoHandle && self.ok &&
      !appendBelowTop(lines, RecordKind::directory, parent, self.metadata)) {
    return false;
  }
  Growable<char> entry;
  char separator = pathSyntax().separator;
  for (std::size_t i = 0; i < wanted; i++) {
    const BatchRead& read = batchReads[i];
    if (!read.name || read.dir != batch.parent || !read.ok) continue;
    entry.truncate(0);
    if (!entry.append(parent.data(), parent.size()) || !entry.push(separator) ||
        !entry.append(read.name, std::strlen(read.name)) ||
        !appendBelowTop(lines, RecordKind::directory, entry, read.metadata)) {
      return false;
    }
    written |= std::uint64_t{1} << read.index;
  }
  return true;
}

// Reads what a batch's records need. Where a read waits on the file system
// (a network's round trip), the batch's reads are made at once: the batch
// then waits about as long as one read, not as long as all. Whether they
// wait is learnt from the first read of a batch, and unlearnt once they
// come back quickly.
void RestoreLog::readBatch(BatchRead* reads, std::size_t count) {
  using Clock = std::chrono::steady_clock;
  auto describe = [this](BatchRead& at) {
    at.ok = layer_.describe(at.dir, at.name, false, at.metadata).ok();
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

// The top, through its parent, which gives its path and its own times in
// the same call: a top that could not be opened is recorded too.
Result RestoreLog::beforeTopRemoval(const char* path, const DirectoryId* swept) {
  Metadata metadata, times;
  Growable<char> top;
  Result described = layer_.describeTop(path, swept, metadata, times, top);
  if (!described.ok()) return described;
  std::size_t end = parentLength(top.data(), top.size());
  Growable<char> above, line;
  topRecorded_.truncate(0);
  if (!above.append(top.data(), end) || !topRecorded_.append(top.data(), top.size()) ||
      !appendRecord(line, RecordKind::directory, top.data(), top.size(), metadata)) {
    return unrecorded(ENOMEM);
  }
  return write(line, {{&above, &times}}, false, &topRecorded_);
}

// The note follows the record it speaks of: a restore of the run passes
// that record over. It waits for the next write (whatever thread makes
// it), which is at the latest the one that records the same path afresh,
// and so costs no call of its own. A kill may lose it: the restore then
// makes the entry only if it is missing.
void RestoreLog::kept(const char* path, std::size_t length, bool top) {
  Growable<char> entry, line;
  Metadata none;
  bool built = top ? appendRecord(line, RecordKind::kept, topRecorded_.data(),
                                  topRecorded_.size(), none)
                   : absolute(path, length, entry) &&
                         appendBelowTop(line, RecordKind::kept, entry, none);
  if (!built) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!notes_.append(line.data(), line.size()) && opened_) {
    file_.append(line.data(), line.size());
    dirty_ = true;
  }
}

void RestoreLog::notesOut() {
  std::lock_guard<std::mutex> lock(mutex_);
  writeNotes();
}

// Called locked.
void RestoreLog::writeNotes() {
  if (notes_.size() == 0 || !opened_) return;
  file_.append(notes_.data(), notes_.size());
  notes_.truncate(0);
  dirty_ = true;
}

// Writes `line`, after the times of each of `times` that has them (those
// a directory had before its first entry went; `belowTop`: the top or
// below it) and after the notes that wait. The first line written of a
// path named comes after its tree line: where it led (top_), or with
// `tree` that path instead (the top's own record, when nothing below it
// was written). All that can be is built before the lock is taken.
Result RestoreLog::write(Growable<char>& line, std::initializer_list<Times> times,
                         bool belowTop, const Growable<char>* tree) {
  Growable<char> timed;
  if (!appendTimes(timed, times, belowTop) ||
      (timed.size() > 0 && !timed.append(line.data(), line.size()))) {
    return unrecorded(ENOMEM);
  }
  const Growable<char>& body = timed.size() > 0 ? timed : line;
  lockAwake();
  std::lock_guard<std::mutex> lock(mutex_, std::adopt_lock);
  if (!opened_) return unrecorded(EBADF);
  bool treeFirst = (belowTop || tree) && !treeWritten_;
  Growable<char> before;
  std::size_t notes = notes_.size();
  if (notes > 0 && !before.append(notes_.data(), notes)) {
    writeNotes();
    notes = 0;
  }
  const Growable<char>& treePath = tree ? *tree : top_;
  if ((treeFirst && !appendTree(before, treePath.data(), treePath.size())) ||
      (before.size() > 0 && !before.append(body.data(), body.size()))) {
    return unrecorded(ENOMEM);
  }
  const Growable<char>& out = before.size() > 0 ? before : body;
  if (int error = file_.append(out.data(), out.size())) return unrecorded(error);
  notes_.truncate(notes_.size() - notes);
  dirty_ = true;
  if (treeFirst) treeWritten_ = true;
  return Result{};
}

// The lock is held for one write(2): waiting for it awake costs less than
// sleeping and being woken, which the other threads' records did about
// every other time.
void RestoreLog::lockAwake() {
  for (int tries = 0; !mutex_.try_lock(); tries++) {
    if (tries == kTriesAwake) {
      mutex_.lock();
      return;
    }
    std::this_thread::yield();
  }
}

// The times lines of `times` that have them. False without memory.
bool RestoreLog::appendTimes(Growable<char>& out, std::initializer_list<Times> times,
                             bool belowTop) const {
  for (const Times& each : times) {
    const Growable<char>& path = *each.path;
    if (each.metadata &&
        !(belowTop ? appendBelowTop(out, RecordKind::times, path, *each.metadata)
                   : appendRecord(out, RecordKind::times, path.data(), path.size(),
                                  *each.metadata))) {
      return false;
    }
  }
  return true;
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
    if (!opened_) {
      // A file whose header could not be written is closed all the same.
      file_.close();
      return syncError_;
    }
    writeNotes();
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
