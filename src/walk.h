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
// text serves the report.
//
// The order in which a walk reports is the sweep's order, stated here
// once: a directory's entering, then its subdirectories' events one after
// the other in the order of its listing, then its decision and its leaving.
// A subtree handed over keeps its place in that order (its walk reports to
// a log of its own, marked where it belongs), and a directory is decided
// only once every subtree below it is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include "directory_layer.h"
#include "event_log.h"
#include "growable.h"
#include "optimistic_removal.h"
#include "report.h"
#include "sweep.h"

class Walk;

// What is left to do for a directory once it is decided, that needs its
// parent's handle: its removal, or the prediction of its refusal.
enum class Pending { nothing, remove, predict };

// A subdirectory one walk opened and handed to another thread to walk. The
// walk that handed it over still works in the directory it lies in: once
// the subtree's walk is done, it removes the subdirectory if it goes, and
// closes the subtree's log.
struct Subtree {
  EventLog log;
  // The handoff's own records of the walk that handed it over, and of the
  // one that walks it.
  void* donor = nullptr;
  void* walker = nullptr;
  Opened opened;
  Growable<char> path;
  std::size_t topLength = 0;  // the path named, at its start
  int level = 0;
  // Told by the subtree's walk, read by the donor once `finished`.
  int remains = 0;
  Pending pending = Pending::nothing;
  Result scan;
  // Taken from a level of the donor's walk below which the donor still
  // works: the next of them, in the order of that level's names.
  Subtree* nextTaken = nullptr;
  bool logClosed = false;  // its walk closed its log itself
  std::atomic<bool> finished{false};
  std::atomic<bool> onPath{false};  // the output has reached its log
  // The donor, once it settled it, and the output, once it read its log to
  // the end, let go of it; the last frees it.
  std::atomic<int> holders{2};
  void release() {
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

// How a walk shares its work with other threads, and when it must stop.
class Handoff {
 public:
  virtual ~Handoff() = default;
  enum class Go { on, pause, stop, unwind };
  // Asked before every step of `walk`.
  virtual Go check(Walk& walk) = 0;
  // Offered the subdirectory at `path`, just opened, at level `level`: a
  // subtree another thread walks from now, or null when the walk should go
  // on into it itself. The walk places it, once its events come next.
  virtual Subtree* take(Walk& walk, const Opened& opened, const char* path,
                        std::size_t length, std::size_t topLength, int level) = 0;
  // Its events come here, in the walk's own.
  virtual void place(Walk& walk, Subtree& subtree) = 0;
  // Whether a walk may hand over a subtree whose events come after much of
  // its own: while little is held back.
  virtual bool roomAhead() const = 0;
  // A tree was moved under `walk`: every walk of this path unwinds.
  virtual void abandoned() = 0;
  // Whether a thread is idle to take a subtree.
  virtual bool wanted() const = 0;
  // How many directories a walk opens or removes itself before it offers
  // a subtree again: handing over costs the threads a few calls to wake
  // each other, worth it for subtrees, not for every leaf, unless every
  // call waits on a disk or a network.
  virtual int offerEvery() const = 0;
  // Where the walks learn together which removals before opening succeed.
  virtual OptimisticRemoval::Rates* successRates() = 0;
};

class Walk {
 public:
  Walk(RunState& state, const SweepRules& rules, DirectoryLayer& layer, Report& report,
       Handoff* handoff = nullptr);
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // The path named on the command line, with `budget` directories open at
  // most (0: as many as the layer allows).
  void start(const char* top, int budget = 0);
  // A subtree handed over, by `donor`.
  void start(Subtree& subtree, int budget);
  // Stopped for good: the subtrees taken from it go in its log, after what
  // it did, so that the events done in them are read.
  void placeAllTaken();

  enum class Step { done, waiting, paused, stopped };
  // Walks on until done, until it waits for subtrees handed over, or until
  // the handoff pauses or stops it.
  Step resume();
  // Whether the top still stands, once done: 1, or 0 when it was removed.
  int remains() const { return remains_; }
  // The layer of the thread the walk goes on on.
  void useLayer(DirectoryLayer& layer) { layer_ = &layer; }
  Subtree* subtree() const { return subtree_; }
  // A subtree this walk handed over is done: its next step settles it.
  void subtreeFinished() { settleable_.store(true, std::memory_order_release); }
  // How long its listings and its removals before opening took since last
  // taken, in nanoseconds, and how many there were: what tells a file
  // system that makes its callers wait. Kept only for a handoff, and taken
  // a few at a time, as every thread adds them to the same sums.
  bool takeCallTimes(std::int64_t& nanoseconds, std::int64_t& calls) {
    if (calls_ < 8) return false;
    nanoseconds = callNanoseconds_;
    calls = calls_;
    callNanoseconds_ = 0;
    calls_ = 0;
    return true;
  }

 private:
  struct Level {
    DirHandle handle;
    DirectoryId id;          // the top's from the start; others' when closed early
    std::size_t pathLength;  // this directory's path is path[0, pathLength)
    std::size_t namesBegin;  // its subdirectory names: names[namesBegin, namesEnd)
    std::size_t namesEnd;
    std::size_t nextName;
    std::size_t junkBegin;   // its junk files' names: junk[junkBegin, junkEnd)
    std::size_t junkEnd;
    std::size_t subtreesBegin;  // handed over: subtrees[subtreesBegin, end)
    Subtree* taken;       // taken from its names ahead of the walk, not yet placed
    Subtree* lastTaken;
    int remains;
    Result scan;        // not ok: it could not be opened, or not read to the end
    bool identified;    // id holds what the top was when opened
    bool outOfMemory;   // stands untouched, no decision is made for it
    bool young;         // changed within the minimum age, before the run touched it
    bool changeNoted;   // its times from before the run changed it are kept
  };

  Opened openTop(DirectoryId& id);
  template <typename Call>
  Result timed(Call call);
  bool enter(const Opened& opened);
  void keepRepository();
  void ignoreTop(Ignored why);
  bool excluded(std::size_t nameLength, bool directory);
  bool isYoung(DirHandle handle);
  void noteChange(Level& level);
  void removeJunk(Level& self);
  void descend();
  bool handedOver(const Opened& opened);
  void offerAhead();
  bool handOverAhead(Level& level, std::size_t index);
  void placeTaken(Level& level);
  bool excluded(const Growable<char>& path, std::size_t nameLength, bool directory);
  Opened openChild(Level& parent);
  bool removedUnopened(Level& parent);
  bool subtreesFinished(const Level& self) const;
  void settleFinished();
  void settle(Subtree& subtree, Level& parent, bool unwinding);
  int finish();
  Pending decide(Level& self, bool top);
  void act(Pending pending, Level& self, Level* parent);
  Result removal(Level& self, Level* parent, bool dryRun);
  bool recorded(Level& self, Level* parent);
  bool recordedJunk(Level& self, const char* name);
  void remove(Level& self, Level* parent);
  void failed(EventKind kind, int error);
  bool reopenParent(Level& parent, Level& child);
  void closeOldest();
  void makeRoomForOneMore();
  void abandon();
  Step unwind();
  void done(int remains);
  void say(EventKind kind, int error = 0, bool unopened = false);
  void entering();
  void leaving();
  void outOfMemory();
  const char* path() { return path_.data(); }
  const char* nameAt(std::size_t offset) { return path_.data() + offset; }

  RunState& state_;
  const SweepRules& rules_;
  DirectoryLayer* layer_;
  Report* report_;
  Handoff* handoff_;
  Subtree* subtree_ = nullptr;  // the subtree this walk was handed
  char separator_;
  int budget_ = 2;
  int level_ = 0;  // of the deepest level: 1 is the path named
  int sinceHandover_ = 0;  // directories opened or removed unopened since
  std::int64_t callNanoseconds_ = 0;
  std::int64_t calls_ = 0;
  int remains_ = 1;
  bool topNamesItself_ = false;
  bool unwinding_ = false;
  std::size_t topLength_ = 0;  // the path named, at the start of every path
  Growable<char> path_;
  Growable<char> names_;
  Growable<char> junk_;
  Growable<Level> levels_;
  Growable<Subtree*> subtrees_;  // handed over; null once settled
  Growable<char> savedPath_;
  Growable<char> aheadPath_;
  std::size_t taken_ = 0;  // subtrees taken and not yet placed
  std::atomic<bool> settleable_{false};
  std::size_t oldestOpen_ = 0;   // levels [oldestOpen_, top] hold open handles
  int openCount_ = 0;
  OptimisticRemoval optimism_;
};
