// A walk of a tree, depth first, removing (or listing) its empty directories
// from the bottom up: the whole tree of a path named on the command line,
// or a subtree that another walk handed over to another thread.
//
// The walk keeps its own stack of levels instead of recursing, so depth is
// bounded by memory alone, and it keeps at most its budget of directories
// open: a deeper walk closes its oldest open ancestor and, on the way back
// up, reopens it through ".." and checks that it is still the same
// directory. Every directory below the top is opened and removed relative
// to its parent's handle, and the top relative to its own parent; the path
// text serves the report. What becomes of each directory, and what is
// left alone, the walk asks of the removal rules (removal_rules.h) from
// what it learnt; it makes the calls and reports.
//
// The order in which a walk reports is the sweep's order, stated here
// once: a directory's entering, then its subdirectories' events one after
// the other in the order of its listing, then its verdict and its leaving.
// A subtree handed over keeps its place in that order (its walk reports to
// a log of its own, marked where it belongs), and a directory gets its
// verdict only once every subtree below it has. A directory is listed before its
// entering is reported: one of git's shape is not entered at all, and is
// reported as an excluded entry is, also where it is the top of a subtree
// handed over.
//
// With a handoff (handoff.h), the walk offers the subdirectories it opens
// to other threads, and asks before every step whether to go on. It keeps
// the books of what it handed over, and completes what finished at the
// start of a step, or once it is done at that level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/growable.h"
#include "engine/directory_layer.h"
#include "engine/handoff.h"
#include "engine/handovers.h"
#include "engine/owned_handle.h"
#include "engine/report.h"
#include "engine/sweep_rules.h"
#include "rules/optimistic_removal.h"

class Walk {
 public:
  Walk(const SweepRules& rules, DirectoryLayer& layer, Report& report,
       Handoff* handoff = nullptr);
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // The path named on the command line, with `budget` directories open at
  // most (0: as many as the layer allows, up to HandleBudget::kMostUseful).
  void start(const char* top, int budget = 0);
  // A subtree handed over: its top, opened, at `path` (whose first
  // `topLength` bytes are the path named), at level `level`.
  void start(DirHandle opened, const char* path, std::size_t length, std::size_t topLength,
             int level, int budget);

  using Step = WalkStep;
  // Walks on until done, until it waits for subtrees handed over, or until
  // it is paused or stopped: by the handoff, or, without one, by the
  // rules' stop token (an interrupt, for the driver).
  Step resume();
  // Whether the top still stands, once done: 1, or 0 when it was removed.
  int remains() const { return remains_; }
  // Once stopped for good: the branches it handed over go in its log,
  // deepest level first, so that the events done there are read; and the
  // recorder learns that the removals it was told of ahead, of
  // subdirectories not reached yet, will not be tried.
  void windUp();
  // The layer of the thread the walk goes on on.
  void useLayer(DirectoryLayer& layer);

 private:
  struct Level {
    OwnedHandle handle;
    DirectoryId id;              // the top's from the start; others' when closed early
    std::size_t pathLength = 0;  // this directory's path is path[0, pathLength)
    std::size_t namesBegin = 0;  // its subdirectory names: names[namesBegin, namesEnd)
    std::size_t namesEnd = 0;
    std::size_t nextName = 0;
    // Subdirectories whose records were written ahead of their removals
    // before opening, in one batch: names[nextName, batchEnd); bit i of
    // `batchRecorded` is set when the i-th of them from nextName was
    // recorded.
    std::size_t batchEnd = 0;
    std::uint64_t batchRecorded = 0;
    std::size_t junkBegin = 0;   // its junk files' names: junk[junkBegin, junkEnd)
    std::size_t junkEnd = 0;
    int remains = 0;
    Result scan;                 // not ok: it could not be opened, or not read to the end
    // What removing any of its entries would be refused for, as a preview
    // tells it: asked once while its handle is open.
    Result refusal;
    bool refusalKnown = false;
    bool identified = false;     // id holds what the top was when opened
    bool young = false;          // changed within the minimum age, before the run touched it
    bool changeNoted = false;    // its times from before the run changed it are kept
    bool recorded = false;       // its own record is written ahead of its removal
    bool timesLogged = false;    // its times from before the run are in the log

    // Moves on past the next name, of `length` bytes.
    void passName(std::size_t length) {
      if (nextName < batchEnd) batchRecorded >>= 1;
      nextName += length + 1;
    }
  };
  static_assert(RemovalRecorder::Batch::kMost <=
                    std::numeric_limits<decltype(Level::batchRecorded)>::digits,
                "every subdirectory of a batch has a bit");

  // The directory an event is about, and where its events go: the walk's
  // deepest, or the top of a subtree another walk walked.
  struct Subject {
    Report& report;
    const char* path;
    std::size_t length;
    int level;
  };

  Subject deepest() { return Subject{report_, path_.data(), path_.size(), level_}; }
  template <typename Call>
  Result timed(Call call);
  OwnedHandle openTop(DirectoryId& id, Result& result);
  bool enter(OwnedHandle handle, const Result& opened);
  void keepRepository();
  void ignoreTop(Ignored why);
  bool excluded(std::size_t nameLength, bool directory);
  bool excluded(const Growable<char>& path, std::size_t nameLength, bool directory);
  bool withinKeptMetadata(DirHandle top);
  bool isYoung(DirHandle handle);
  void noteChange(Level& level);
  void removeJunk(Level& self);
  void descend();
  bool handOver(OwnedHandle& child);
  void offerBranch();
  void handOverBranch(Level& level, std::size_t depth);
  void bringInBranches(std::size_t depth);
  bool levelCompleted(std::size_t depth);
  void completeFinished();
  void completeSubtree(std::size_t depth, Subtree& subtree);
  OwnedHandle openChild(Level& parent, Result& result);
  Result removeUnopened(Level& parent, std::size_t at, bool covered, bool& recorded);
  void goneBelow(Level& parent);
  void noteUntriedBatch(Level& level);
  bool recordBatch(Level& parent, std::size_t at);
  void recordAlong(Level& self, RemovalRecorder::Batch& batch);
  int finish();
  Findings findingsOf(const Level& self, bool top) const;
  Pending reportVerdict(Verdict verdict, Level& self);
  void carryOut(Pending pending, const Subject& subject, Level& self, Level* parent);
  Result removal(const Subject& subject, Level& self, Level* parent, bool dryRun);
  Result refusalIn(Level& level);
  Result record(const Subject& subject, Level& self, Level* parent);
  bool recordJunk(Level& self, const char* name);
  void removeJunkFile(Level& self, const char* name, bool dryRun);
  void remove(const Subject& subject, Level& self, Level* parent);
  bool reopenParent(Level& parent, Level& child);
  void closeOldest();
  void makeRoomForOneMore();
  bool pushLevel();
  void popLevel();
  void abandon();
  Step unwind();
  void report(const Subject& subject, EventKind kind, int error = 0, bool unopened = false);
  void report(EventKind kind, int error = 0, bool unopened = false);
  void entering();
  void leaving(const Subject& subject);
  void outOfMemory();
  const char* nameAt(std::size_t offset) { return path_.data() + offset; }

  const SweepRules& rules_;
  DirectoryLayer* layer_;
  Report& report_;
  Handoff* handoff_;
  HandleBudget handles_;
  char separator_;
  int level_ = 0;  // of the deepest level: 1 is the path named
  int remains_ = 1;
  bool handedTop_ = false;  // the top is a subtree another walk handed over
  bool topKept_ = false;  // the path named is kept (RemovalRules::keepsTop)
  bool unwinding_ = false;
  std::size_t topLength_ = 0;  // the path named, at the start of every path
  CallTimes callTimes_;        // kept only with a handoff
  std::uint64_t callsMade_ = 0;  // listings and removals before opening, timed or not
  Growable<char> path_;
  Growable<char> names_;
  Growable<char> junk_;
  Growable<char> otherPath_;
  Growable<char> parentName_;
  std::vector<Level> levels_;
  std::size_t oldestOpen_ = 0;  // levels [oldestOpen_, deepest] hold open handles
  OptimisticRemoval optimism_;
  Handovers handovers_;  // kept only with a handoff
};
