// What a sweep works by: the run's switches, what it leaves alone and may
// clear away, how it goes about it, and who is told before each removal.
// The driver sets them up; the walks read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/interrupts.h"
#include "engine/directory_handle.h"
#include "rules/choice.h"
#include "rules/removal_rules.h"

class FirstChanges;
class Patterns;

// Told before every removal is tried, so that the removal can be undone
// (restore_log.h). The sweep tries a removal only once its record is
// written. An entry that can't be read for its record can't be removed, and
// is reported as its removal would be; a record that can't be written
// (unrecorded) says so. Either way the entry stays.
class RemovalRecorder {
 public:
  virtual ~RemovalRecorder() = default;
  // A path's sweep begins: its top as opened (kNoHandle when it could not
  // be), the path as named.
  virtual void beginTop(DirHandle top, const char* path) = 0;
  // Entry `path` (the full path; its parent's is path[0, parentLength)),
  // named `name` in the open directory `parent`: a directory, or a junk file.
  // `timesLogged`: whether the parent's times are in the log; they go first
  // (before its first entry goes), and it is set once they are.
  virtual Result beforeRemoval(DirHandle parent, const char* path, std::size_t parentLength,
                               const char* name, bool junk, bool& timesLogged) = 0;
  // The subdirectories about to be tried for removal one after the other,
  // recorded in one write before any of them is tried: `count` names (at
  // most kMost), each NUL-terminated, one after the other from `names`, in
  // the open directory
  // `parent` at path[0, parentLength); those whose bit is set in `skip` are
  // passed over. Bit i of `recorded` tells that the i-th name's record was
  // written: only those may then be tried. With `above` open, the parent's
  // own parent, in which the parent is `parentName`, the parent's record
  // (and the times of `above`, before its first entry goes) are in the same
  // write, ahead of the parent's removal: it is likely to go once they
  // have.
  struct Batch {
    static constexpr std::size_t kMost = 64;
    // Whether the times of the parent and of `above` are in the log; set
    // once they are.
    bool parentTimesLogged = false;
    bool aboveTimesLogged = false;
    DirHandle parent = kNoHandle;
    const char* path = nullptr;
    std::size_t parentLength = 0;
    const char* names = nullptr;
    std::size_t count = 0;
    std::uint64_t skip = 0;
    DirHandle above = kNoHandle;
    std::size_t aboveLength = 0;       // path[0, aboveLength) is `above`'s
    const char* parentName = nullptr;  // in `above`
    std::uint64_t recorded = 0;   // told
    bool parentRecorded = false;  // told
  };
  // A name's bit in both masks.
  static_assert(Batch::kMost <= std::numeric_limits<decltype(Batch::skip)>::digits &&
                    Batch::kMost <= std::numeric_limits<decltype(Batch::recorded)>::digits,
                "every name of a batch has a bit");
  virtual void beforeRemovals(Batch& batch) = 0;
  // The top, reached through its parent as removeTop reaches it.
  virtual Result beforeTopRemoval(const char* path, const DirectoryId* swept) = 0;
  // The removal that the last record of entry `path` (of `length` bytes)
  // was written for did not happen after all: it was refused, the entry was
  // gone, or it was never tried (a subdirectory recorded ahead that is
  // opened instead, and recorded afresh should it go). With `top`, the path
  // named itself, recorded by beforeTopRemoval. The note may wait for the
  // next write, or for notesOut().
  virtual void kept(const char* path, std::size_t length, bool top) = 0;
  // Writes the notes that wait: the sweep stops.
  virtual void notesOut() = 0;
  // The open directory `dir` at `path` is about to be listed, and the
  // listing will set its access time (the system refused to open it so
  // that it would not): its times now are the ones it had before the run.
  // Whether they are in the log now.
  virtual bool beforeListing(DirHandle dir, const char* path, std::size_t length) = 0;
};

// What the sweep leaves alone and what it removes (the removal rules),
// what it may clear away, and how it goes about it. The driver sets them
// for each path; they don't change while its sweep goes on.
struct SweepRules : RemovalRules {
  const Patterns* junk = nullptr;  // files that go with their directory
  // Kept when a later path of the run may meet what this one changes.
  FirstChanges* firstChanges = nullptr;
  Choice removeUnopened = Choice::measured;  // try removing before opening
  RemovalRecorder* recorder = nullptr;       // --restore-log
  // Whether entering and leaving a directory are reported. Only the traces
  // and the status line read them, and on several threads every event
  // reported is held until the output reaches it.
  bool enteringAndLeaving = true;
  // Asked between steps: once it is set, the sweep stops.
  const StopToken* stop = &interruptToken();
};
