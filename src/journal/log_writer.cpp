#include "journal/log_writer.h"

#include <cerrno>
#include <thread>

#include "journal/log_format.h"

namespace {

// The log could not be written: the removal is not tried.
Result unrecorded(int error) { return Result{Outcome::unrecorded, error}; }

constexpr int kTriesAwake = 64;

}  // namespace

int LogWriter::open(const char* path, int argc, char** argv) {
  if (int error = file_.open(path)) return error;
  return begin(argc, argv, nullptr, 0);
}

int LogWriter::adopt(std::intptr_t handle, int argc, char** argv, const char* run, int part) {
  if (int error = file_.adopt(handle)) return error;
  return begin(argc, argv, run, part);
}

int LogWriter::begin(int argc, char** argv, const char* run, int part) {
  char host[256], time[64];
  hostName(host, sizeof host);
  utcNow(time, sizeof time);
  Growable<char> line;
  if (!appendHeader(line, time, host, argc, argv, run, part)) return ENOMEM;
  if (int error = file_.append(line.data(), line.size())) return error;
  opened_ = true;
  syncer_.wrote();
  syncer_.start();
  return 0;
}

void LogWriter::beginTree() {
  std::lock_guard<std::mutex> lock(mutex_);
  treeWritten_ = false;
}

// All that can be is built before the lock is taken: under it, only the
// notes and the tree line, when there are any, are put ahead of `lines`.
Result LogWriter::write(const Growable<char>& lines, const Growable<char>& tree) {
  lockAwake();
  std::lock_guard<std::mutex> lock(mutex_, std::adopt_lock);
  if (!opened_) return unrecorded(EBADF);
  bool treeFirst = !treeWritten_;
  Growable<char> before;
  std::size_t notes = notes_.size();
  if (notes > 0 && !before.append(notes_.data(), notes)) {
    writeNotes();
    notes = 0;
  }
  if ((treeFirst && !appendTree(before, tree.data(), tree.size())) ||
      (before.size() > 0 && !before.append(lines.data(), lines.size()))) {
    return unrecorded(ENOMEM);
  }
  const Growable<char>& out = before.size() > 0 ? before : lines;
  if (int error = file_.append(out.data(), out.size())) return unrecorded(error);
  notes_.truncate(notes_.size() - notes);
  syncer_.wrote();
  treeWritten_ = true;
  return Result{};
}

// The lock is held for one write(2): waiting for it awake costs less than
// sleeping and being woken, which the other threads' records did about
// every other time.
void LogWriter::lockAwake() {
  for (int tries = 0; !mutex_.try_lock(); tries++) {
    if (tries == kTriesAwake) {
      mutex_.lock();
      return;
    }
    std::this_thread::yield();
  }
}

void LogWriter::note(const Growable<char>& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!notes_.append(line.data(), line.size()) && opened_) {
    file_.append(line.data(), line.size());
    syncer_.wrote();
  }
}

void LogWriter::notesOut() {
  std::lock_guard<std::mutex> lock(mutex_);
  writeNotes();
}

// Called locked.
void LogWriter::writeNotes() {
  if (notes_.size() == 0 || !opened_) return;
  file_.append(notes_.data(), notes_.size());
  notes_.truncate(0);
  syncer_.wrote();
}

int LogWriter::end(std::int64_t removed, std::int64_t removedJunk) {
  char time[64];
  utcNow(time, sizeof time);
  Growable<char> line;
  if (!appendEnd(line, time, removed, removedJunk)) return ENOMEM;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_) return EBADF;
  if (int error = file_.append(line.data(), line.size())) return error;
  syncer_.wrote();
  return 0;
}

int LogWriter::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!opened_) {
      // A file whose header could not be written is closed all the same.
      file_.close();
      return syncError_;
    }
    writeNotes();
  }
  syncError_ = syncer_.stop();
  std::lock_guard<std::mutex> lock(mutex_);
  opened_ = false;
  int error = file_.sync();
  if (error && !syncError_) syncError_ = error;
  file_.close();
  return syncError_;
}
