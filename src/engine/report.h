// What the sweep reports: one event for everything it does or meets, in the
// order it happens. The sweep decides nothing about wording; the writers
// (text_writer, json_writer, null_writer) and the status line read the same
// events, each for itself.
#pragma once

#include <cstddef>

enum class EventKind {
  entering,     // a directory, before anything below it
  leaving,      // the same directory, once all of it is decided
  removed,      // `unopened` when it went before it was opened
  foundEmpty,   // list mode
  wouldRemove,  // a preview
  cantRemove,   // `error`
  cantScan,     // `error`
  moved,        // no longer where the sweep found it
  outOfMemory,  // the directory stands, unsearched
  ignored,      // `why`
  summary,      // the run's end, with `counts`
  removedJunk,      // a junk file, just before its directory
  wouldRemoveJunk,  // a preview
  excluded,         // left alone, like a file: it keeps its parent
  tooYoung,         // changed within --min-age: it stands
  cantRecord,       // `error`: its restore record could not be written, so it stands
  restored,         // --restore: made again, with all its metadata
  restoredWithout,  // made again without `field` (and `name`, of an xattr)
  wouldRestore,     // a preview of a restore
  cantRestore,      // `error`
  restoredJunk,     // a junk file made again, with all its metadata
  wouldRestoreJunk,
  gone,  // named by its parent's listing, then removed by another process first
};

constexpr int kEventKinds = static_cast<int>(EventKind::gone) + 1;

enum class Ignored { none, emptyPath, rootDirectory, versionControl };

// What a run's events came to, kept by the output as they reach it
// (output/tally.h).
struct Counts {
  long long ofKind[kEventKinds] = {};
  // What failed: removals, listings, records, restores; and directories
  // moved away during the sweep.
  int errors = 0;
  int failures = 0;  // the errors and every other failure: any sets the exit status
  // Under -d: the deepest level entered, and the longest path.
  int maxLevel = 0;
  int maxPathLength = 0;

  long long of(EventKind kind) const { return ofKind[static_cast<int>(kind)]; }
};

struct Event {
  EventKind kind;
  const char* path = "";  // NUL-terminated, as the platform gives it
  std::size_t pathLength = 0;
  int level = 0;  // of entering and leaving: 1 for the path named
  int error = 0;  // the platform's code, of cantRemove and cantScan
  bool unopened = false;
  Ignored why = Ignored::none;
  const char* field = nullptr;  // of restoredWithout: "owner", "xattr", ...
  const char* name = nullptr;   // of restoredWithout: the xattr's name, or null
  const Counts* counts = nullptr;  // of summary
};

class Report {
 public:
  virtual ~Report() = default;
  virtual void record(const Event& event) = 0;
};

// Hands every event to each of a few reports, in turn.
class Reports final : public Report {
 public:
  void add(Report& report) {
    if (count_ < kMost) reports_[count_++] = &report;
  }
  void record(const Event& event) override {
    for (int i = 0; i < count_; i++) reports_[i]->record(event);
  }

 private:
  static constexpr int kMost = 4;
  Report* reports_[kMost] = {};
  int count_ = 0;
};
