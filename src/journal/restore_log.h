// --restore-log FILE: before every removal is tried, a record of what the
// removal loses is appended to FILE (log_format.h), so that `dustr
// --restore FILE` can make it all again. A record reaches the file with
// one write before its removal is tried; a crash or a kill at any moment
// leaves no removal without its record. The file is made durable at the
// end of the run and at least once a second while it goes on.
//
// Records may come from several threads: each is built apart and written
// whole, under one lock, with one write.
#pragma once

#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/sweep_rules.h"
#include "journal/log_file.h"
#include "journal/log_format.h"
#include "journal/metadata_layer.h"
#include "journal/read_pool.h"

class RestoreLog final : public RemovalRecorder {
 public:
  // `readsAtOnce`: whether a batch's reads are made at once, fixed for
  // tests, or learnt from how long they take.
  explicit RestoreLog(MetadataLayer& layer, Choice readsAtOnce = Choice::measured)
      : layer_(layer), readsAtOnce_(readsAtOnce) {}
  ~RestoreLog() override;
  RestoreLog(const RestoreLog&) = delete;
  RestoreLog& operator=(const RestoreLog&) = delete;

  // Opens `path` and writes the run's header: 0, or the platform's code.
  int open(const char* path, int argc, char** argv);
  // The same for a file already open for writing (a journal store's).
  int adopt(std::intptr_t handle, int argc, char** argv);
  // Appends the run's end: how many directories and junk files it removed.
  int end(std::int64_t removed, std::int64_t removedJunk);
  void beginTop(DirHandle top, const char* path) override;
  Result beforeRemoval(DirHandle parent, const char* path, std::size_t parentLength,
                       const char* name, bool junk, bool& timesLogged) override;
  void beforeRemovals(Batch& batch) override;
  Result beforeTopRemoval(const char* path, const DirectoryId* swept) override;
  void kept(const char* path, std::size_t length, bool top) override;
  void notesOut() override;
  bool beforeListing(DirHandle dir, const char* path, std::size_t length) override;
  // Makes what was written durable, ends the syncing and closes the file
  // (also one whose header could not be written): 0, or the code of the
  // first sync that failed.
  int finish();

  // One read of a batch: entry `name` of `dir`'s record, or with no name
  // the times of `dir`. `index`: the entry's place in the batch.
  struct BatchRead {
    DirHandle dir = kNoHandle;
    const char* name = nullptr;
    std::size_t index = 0;
    Metadata metadata;
    bool ok = false;
  };

 private:
  int begin(int argc, char** argv);
  bool absolute(const char* path, std::size_t length, Growable<char>& out) const;
  bool appendBelowTop(Growable<char>& line, RecordKind kind, const Growable<char>& path,
                      const Metadata& metadata) const;
  // A directory whose times go in the file ahead of what changes it (no
  // `metadata`: none to write).
  struct Times {
    const Growable<char>* path;
    const Metadata* metadata;
  };
  Result write(Growable<char>& line, std::initializer_list<Times> times, bool belowTop,
               const Growable<char>* tree = nullptr);
  void lockAwake();
  bool appendTimes(Growable<char>& out, std::initializer_list<Times> times, bool belowTop) const;
  void readBatch(BatchRead* reads, std::size_t count);
  std::size_t wantedReads(const Batch& batch);
  bool appendBatch(const Batch& batch, const Growable<char>& parent, std::size_t wanted,
                   Growable<char>& lines, std::uint64_t& written);
  void syncEverySecond();
  void writeNotes();

  MetadataLayer& layer_;
  Choice readsAtOnce_;
  ReadPool readPool_;
  std::atomic<bool> readsWait_{false};  // a batch's reads are made at once
  LogFile file_;
  Growable<char> top_;  // the top's absolute path, from its handle
  std::size_t topLength_ = 0;
  int topError_ = 0;    // why top_ is not known
  Growable<char> topRecorded_;  // the top's own record's path, by the thread removing it
  std::uint64_t id_ = 0;  // this log among those opened by the process

  std::mutex mutex_;
  Growable<char> notes_;      // kept notes that wait for the next write
  bool treeWritten_ = false;  // the top's tree line is in the file
  std::condition_variable wake_;
  std::thread syncer_;
  bool opened_ = false;
  bool dirty_ = false;
  bool stopping_ = false;
  int syncError_ = 0;
};
