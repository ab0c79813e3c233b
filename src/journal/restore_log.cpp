#include "journal/restore_log.h"

#include <cerrno>
#include <cstring>

namespace {

// The log could not be written: the removal is not tried.
Result unrecorded(int error) { return Result{Outcome::unrecorded, error}; }

}  // namespace

void RestoreLog::beginTop(DirHandle top, const char* path) {
  lines_.beginTop(layer_, top, path);
  writer_.beginTree();
}

// The parent's times go first, read as its first entry goes, unless the
// walk says they are in the log already.
Result RestoreLog::beforeRemoval(DirHandle parent, const char* path, std::size_t parentLength,
                                 const char* name, bool junk, bool& timesLogged) {
  Growable<char> entry, above, lines;
  if (!lines_.absolute(path, std::strlen(path), entry) ||
      !lines_.absolute(path, parentLength, above)) {
    return unrecorded(lines_.treeError() ? lines_.treeError() : ENOMEM);
  }
  Metadata metadata;
  Result described = layer_.describe(parent, name, junk, metadata);
  if (!described.ok()) return described;
  Metadata times;
  bool timesNeeded = !timesLogged && layer_.describe(parent, nullptr, false, times).ok();
  if ((timesNeeded && !lines_.appendBelow(lines, RecordKind::times, above, times)) ||
      !lines_.appendBelow(lines, junk ? RecordKind::junk : RecordKind::directory, entry,
                          metadata)) {
    return unrecorded(ENOMEM);
  }
  Result written = writer_.write(lines, lines_.tree());
  if (written.ok() && timesNeeded) timesLogged = true;
  return written;
}

// The times of a directory that its listing will change, written first:
// a path's first times in the file are the ones a restore gives back. (Not
// written, they are read as before, with the first entry that goes.)
bool RestoreLog::beforeListing(DirHandle dir, const char* path, std::size_t length) {
  Growable<char> above, lines;
  Metadata times;
  return lines_.absolute(path, length, above) &&
         layer_.describe(dir, nullptr, false, times).ok() &&
         lines_.appendBelow(lines, RecordKind::times, above, times) &&
         writer_.write(lines, lines_.tree()).ok();
}

// The records of a batch go in one write, after their parent's times if
// those are not in the file yet, and its own record when asked. An entry
// that can't be read is left out: it is not tried, and its removal later
// says why.
void RestoreLog::beforeRemovals(Batch& batch) {
  batch.recorded = 0;
  batch.parentRecorded = false;
  Growable<char> parent, above, lines;
  bool hasAbove = batch.above != kNoHandle;
  if (!lines_.absolute(batch.path, batch.parentLength, parent) ||
      (hasAbove && !lines_.absolute(batch.path, batch.aboveLength, above))) {
    return;
  }
  std::span<const BatchReads::Read> reads = reads_.read(batch);
  if (reads.empty()) return;
  const Metadata* aboveTimes = hasAbove ? BatchReads::timesOf(reads, batch.above) : nullptr;
  const Metadata* parentTimes = BatchReads::timesOf(reads, batch.parent);
  std::uint64_t recorded = 0;
  if ((aboveTimes && !lines_.appendBelow(lines, RecordKind::times, above, *aboveTimes)) ||
      (parentTimes && !lines_.appendBelow(lines, RecordKind::times, parent, *parentTimes)) ||
      !lines_.appendBatch(batch, parent, reads, lines, recorded) || recorded == 0 ||
      !writer_.write(lines, lines_.tree()).ok()) {
    return;
  }
  batch.aboveTimesLogged = batch.aboveTimesLogged || aboveTimes;
  batch.parentTimesLogged = batch.parentTimesLogged || parentTimes;
  batch.recorded = recorded;
  batch.parentRecorded = hasAbove && reads.back().ok;
}

// The top, through its parent, which gives its path and its own times in
// the same call: a top that could not be opened is recorded too. When
// nothing below it was written, its own path is its tree line.
Result RestoreLog::beforeTopRemoval(const char* path, const DirectoryId* swept) {
  Metadata metadata, times;
  Growable<char> top, lines;
  Result described = layer_.describeTop(path, swept, metadata, times, top);
  if (!described.ok()) return described;
  if (!lines_.appendTop(lines, top, metadata, times)) return unrecorded(ENOMEM);
  return writer_.write(lines, lines_.topRecorded());
}

// The note follows the record it speaks of: a restore of the run passes
// that record over. It waits for the next write (whatever thread makes
// it), which is at the latest the one that records the same path afresh,
// and so costs no call of its own. A kill may lose it: the restore then
// makes the entry only if it is missing.
void RestoreLog::kept(const char* path, std::size_t length, bool top) {
  Growable<char> line;
  if (lines_.appendKept(line, path, length, top)) writer_.note(line);
}
