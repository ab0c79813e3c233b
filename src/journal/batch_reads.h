// The reads a batch of records needs (RemovalRecorder::Batch): its
// entries', the times of its parent and of the parent's own parent where
// the log lacks them, and the parent's own record. Where each read waits
// on the file system (a network's round trip), a batch's reads are made at
// once, on a pool's threads: the batch then waits about as long as one
// read, not as long as all. Whether they wait is learnt from the first read
// of a batch, and unlearnt once they come back quickly.
//
// Safe from every thread: each thread's reads are its own, kept for its
// next batch.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>

#include "base/metadata.h"
#include "engine/sweep_rules.h"
#include "journal/metadata_layer.h"
#include "journal/read_pool.h"
#include "rules/choice.h"

class BatchReads {
 public:
  // One read: entry `name` of `dir`, or with no name the times of `dir`.
  // `index`: the entry's place in the batch.
  struct Read {
    DirHandle dir = kNoHandle;
    const char* name = nullptr;
    std::size_t index = 0;
    Metadata metadata;
    bool ok = false;
  };

  // `atOnce`: whether a batch's reads are made at once, fixed for tests, or
  // learnt from how long they take.
  BatchReads(MetadataLayer& layer, Choice atOnce) : layer_(layer), atOnce_(atOnce) {}

  // Makes the reads `batch` needs: its entries' (those not skipped), in
  // their order; the parent's times, and those of `above`, where the log
  // lacks them; and last, with `above`, the parent itself. None when no
  // entry is wanted. They stand until this thread's next batch.
  std::span<const Read> read(const RemovalRecorder::Batch& batch);
  // The times of `dir` among `reads`, when they were read.
  static const Metadata* timesOf(std::span<const Read> reads, DirHandle dir);

 private:
  std::size_t layOut(const RemovalRecorder::Batch& batch);
  void readAll(Read* reads, std::size_t count);

  MetadataLayer& layer_;
  Choice atOnce_;
  ReadPool pool_;
  std::atomic<bool> readsWait_{false};  // learnt: a batch's reads are made at once
};
