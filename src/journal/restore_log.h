// --restore-log FILE: before every removal is tried, a record of what the
// removal loses is appended to FILE (log_format.h), so that `dustr
// --restore FILE` can make it all again. A record reaches the file with
// one write before its removal is tried; a crash or a kill at any moment
// leaves no removal without its record.
//
// The recorder the sweep tells, made of the log's rooms: what each record
// needs is read through the metadata layer (a batch's reads by
// batch_reads.h), its lines are built apart (record_lines.h) and written
// whole (log_writer.h), which the syncer makes durable (log_syncer.h).
// Which directories' times are in the log the walks know (each level's
// flag), not the log.
#pragma once

#include <cstdint>

#include "engine/sweep_rules.h"
#include "journal/batch_reads.h"
#include "journal/log_writer.h"
#include "journal/metadata_layer.h"
#include "journal/record_lines.h"

class RestoreLog final : public RemovalRecorder {
 public:
  // `readsAtOnce`: whether a batch's reads are made at once, fixed for
  // tests, or learnt from how long they take.
  explicit RestoreLog(MetadataLayer& layer, Choice readsAtOnce = Choice::measured)
      : layer_(layer), reads_(layer, readsAtOnce) {}
  RestoreLog(const RestoreLog&) = delete;
  RestoreLog& operator=(const RestoreLog&) = delete;

  // Opens `path` and writes the run's header: 0, or the platform's code.
  int open(const char* path, int argc, char** argv) { return writer_.open(path, argc, argv); }
  // The same for a file already open for writing (a journal store's); of a
  // part of a run's journal, its header names the run's journal and the part.
  int adopt(std::intptr_t handle, int argc, char** argv, const char* run = nullptr,
            int part = 0) {
    return writer_.adopt(handle, argc, argv, run, part);
  }
  // Appends the run's end: how many directories and junk files it removed.
  int end(std::int64_t removed, std::int64_t removedJunk) {
    return writer_.end(removed, removedJunk);
  }
  // Makes what was written durable, ends the syncing and closes the file
  // (also one whose header could not be written): 0, or the code of the
  // first sync that failed.
  int finish() { return writer_.finish(); }

  void beginTop(DirHandle top, const char* path) override;
  Result beforeRemoval(DirHandle parent, const char* path, std::size_t parentLength,
                       const char* name, bool junk, bool& timesLogged) override;
  void beforeRemovals(Batch& batch) override;
  Result beforeTopRemoval(const char* path, const DirectoryId* swept) override;
  void kept(const char* path, std::size_t length, bool top) override;
  void notesOut() override { writer_.notesOut(); }
  bool beforeListing(DirHandle dir, const char* path, std::size_t length) override;

 private:
  MetadataLayer& layer_;
  BatchReads reads_;
  RecordLines lines_;
  LogWriter writer_;
};
