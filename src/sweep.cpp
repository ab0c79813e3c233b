// The sweep: depth first, bottom-up removal (or listing) of empty directories.
//
// The walk keeps its own stack of levels instead of recursing, so depth is
// bounded by memory alone, and it keeps at most the layer's budget of
// directories open: a deeper walk closes its oldest open ancestor and, on the
// way back up, reopens it through ".." and checks that it is still the same
// directory. Every directory below the top is opened and removed relative to
// its parent's handle, and the top relative to its own parent; the path text
// serves the report.

#include "sweep.h"

#include <cstring>

#include "directory_layer.h"
#include "exclusions.h"
#include "interrupts.h"
#include "optimistic_removal.h"
#include "report.h"

namespace {

// Whether the last component of `path` is "." or "..": a directory can't
// be removed by such a name, so it is kept, as -k keeps a top.
bool namesItself(const char* path) {
  const char* separators = pathSyntax().separators;
  std::size_t end = std::strlen(path);
  while (end > 0 && std::strchr(separators, path[end - 1])) end--;
  std::size_t start = end;
  while (start > 0 && !std::strchr(separators, path[start - 1])) start--;
  std::size_t length = end - start;
  return (length == 1 || length == 2) &&
         std::strncmp(path + start, "..", length) == 0;
}

struct Level {
  DirHandle handle;
  DirectoryId id;          // the top's from the start; others' when closed early
  std::size_t pathLength;  // this directory's path is path[0, pathLength)
  std::size_t namesBegin;  // its subdirectory names: names[namesBegin, namesEnd)
  std::size_t namesEnd;
  std::size_t nextName;
  std::size_t junkBegin;   // its junk files' names: junk[junkBegin, junkEnd)
  std::size_t junkEnd;
  int remains;
  Result scan;        // not ok: it could not be opened, or not read to the end
  bool identified;    // id holds what the top was when opened
  bool outOfMemory;   // stands untouched, no decision is made for it
  bool young;         // changed within the minimum age, before the run touched it
};

class Sweep {
 public:
  Sweep(RunState& state, DirectoryLayer& layer, Report& report, const SweepRules& rules)
      : state_(state), layer_(layer), report_(report), rules_(rules),
        separator_(pathSyntax().separator), optimism_(rules.removeUnopened) {}

  int run(const char* path);

 private:
  Opened openTop(DirectoryId& id);
  bool enter(const Opened& opened);
  bool excluded(std::size_t nameLength, bool directory);
  bool isYoung(DirHandle handle);
  void removeJunk(Level& self);
  void descend();
  Opened openChild(Level& parent);
  bool removedUnopened(Level& parent);
  int finish();
  void decide(Level& self, Level* parent);
  Result removal(Level& self, Level* parent, bool dryRun);
  bool recorded(Level& self, Level* parent);
  bool recordedJunk(Level& self, const char* name);
  void remove(Level& self, Level* parent);
  void failed(EventKind kind, int error);
  void movedDuringSweep();
  bool reopenParent(Level& parent, Level& child);
  void closeOldest();
  void makeRoomForOneMore();
  int abandon(Level& moved);
  void say(EventKind kind, int error = 0, bool unopened = false);
  void entering();
  void leaving();
  void outOfMemory();
  const char* path() { return path_.data(); }
  const char* nameAt(std::size_t offset) { return path_.data() + offset; }

  RunState& state_;
  DirectoryLayer& layer_;
  Report& report_;
  const SweepRules& rules_;
  char separator_;
  int budget_ = 2;
  bool topNamesItself_ = false;
  std::size_t topLength_ = 0;  // the path named, at the start of every path
  Growable<char> path_;
  Growable<char> names_;
  Growable<char> junk_;
  Growable<Level> levels_;
  std::size_t oldestOpen_ = 0;  // levels [oldestOpen_, top] hold open handles
  int openCount_ = 0;
  OptimisticRemoval optimism_;
};

// An event for the directory at path_.
void Sweep::say(EventKind kind, int error, bool unopened) {
  Event event{kind};
  event.path = path();
  event.pathLength = path_.size();
  event.level = state_.level;
  event.error = error;
  event.unopened = unopened;
  report_.record(event);
}

void Sweep::entering() {
  int length = static_cast<int>(path_.size());
  if (state_.diagTrace) {
    if (state_.level > state_.maxLevel) state_.maxLevel = state_.level;
    if (length > state_.maxPathLength) state_.maxPathLength = length;
  }
  say(EventKind::entering);
}

void Sweep::leaving() { say(EventKind::leaving); }

void Sweep::outOfMemory() {
  say(EventKind::outOfMemory);
  state_.failureCount++;
}

// A failure of the directory at path_; it and its ancestors stand.
void Sweep::failed(EventKind kind, int error) {
  say(kind, error);
  state_.errorCount++;
  state_.failureCount++;
}

// The directory at path_ is no longer where the sweep found it.
void Sweep::movedDuringSweep() {
  say(EventKind::moved);
  state_.errorCount++;
  state_.failureCount++;
}

// Whether the entry whose name ends path_ is left alone, like a file.
bool Sweep::excluded(std::size_t nameLength, bool directory) {
  if (!rules_.exclusions || path_.size() <= topLength_ + nameLength) return false;
  std::size_t below = topLength_ + 1;  // past the separator after the top
  return rules_.exclusions->matchesPath(path() + below, path_.size() - below, directory);
}

// Whether the directory changed within the minimum age. Its times are read
// when it is opened, before the sweep removed anything in it; one whose
// times can't be read counts as young.
bool Sweep::isYoung(DirHandle handle) {
  std::int64_t changed;
  return handle == kNoHandle || !layer_.lastChange(handle, changed) ||
         changed > rules_.now - rules_.minAge;
}

// Pushes the level for the directory whose path now stands in path_, as it
// was opened (or not), and lists it. Its junk files are content, unless they
// are all it holds besides directories that go.
bool Sweep::enter(const Opened& opened) {
  Level level{};
  level.handle = opened.handle;
  level.pathLength = path_.size();
  level.namesBegin = level.namesEnd = level.nextName = names_.size();
  level.junkBegin = level.junkEnd = junk_.size();
  level.scan = opened.result;
  if (rules_.minAge > 0) level.young = isYoung(opened.result.ok() ? opened.handle : kNoHandle);
  if (!levels_.push(level)) return false;
  Level& self = levels_.back();
  state_.level++;
  entering();
  if (!opened.result.ok()) return true;
  openCount_++;

  Listing listing{names_};
  if (rules_.junk && !rules_.junk->empty()) {
    listing.junk = rules_.junk;
    listing.junkNames = &junk_;
  }
  Result listed = layer_.list(self.handle, listing);
  if (listed.outcome == Outcome::noMemory) {
    outOfMemory();
    self.outOfMemory = true;
    names_.truncate(self.namesBegin);
  } else if (!listed.ok()) {
    self.scan = listed;
  }
  self.namesEnd = names_.size();
  self.junkEnd = junk_.size();
  self.remains = (listing.holdsOther || self.outOfMemory) ? 1 : 0;
  // A junk file that is excluded is content like any file.
  for (std::size_t at = self.junkBegin; at < self.junkEnd && !self.remains;) {
    const char* name = junk_.data() + at;
    std::size_t length = std::strlen(name);
    at += length + 1;
    if (!path_.push(separator_) || !path_.append(name, length)) {
      self.remains = 1;
    } else if (excluded(length, false)) {
      self.remains = 1;
    }
    path_.truncate(self.pathLength);
  }
  return true;
}

// Closes the oldest open directory. It is never the deepest, which is still
// needed.
void Sweep::closeOldest() {
  Level& oldest = levels_[oldestOpen_];
  if (!layer_.identify(oldest.handle, oldest.id)) oldest.id = DirectoryId{~0ull, ~0ull};
  layer_.close(oldest.handle);
  oldest.handle = kNoHandle;
  openCount_--;
  oldestOpen_++;
}

// Keeps the open directories within the budget, counting the one about to
// be opened.
void Sweep::makeRoomForOneMore() {
  if (openCount_ >= budget_ && openCount_ >= 2) closeOldest();
}

// Opens the subdirectory at path_. Should the handles run out all the same
// (the budget is an estimate), ancestors are closed until it opens or only
// its parent is left open: the budget then is what was held.
Opened Sweep::openChild(Level& parent) {
  makeRoomForOneMore();
  for (;;) {
    Opened opened = layer_.openChild(parent.handle, nameAt(parent.pathLength + 1));
    if (opened.result.outcome != Outcome::outOfHandles || openCount_ < 2) return opened;
    budget_ = openCount_;
    closeOldest();
  }
}

// Steps into the next subdirectory of the deepest level.
void Sweep::descend() {
  Level& self = levels_.back();
  const char* name = names_.data() + self.nextName;
  std::size_t nameLength = std::strlen(name);
  self.nextName += nameLength + 1;
  path_.truncate(self.pathLength);
  if (!path_.push(separator_) || !path_.append(name, nameLength)) {
    path_.truncate(self.pathLength);
    outOfMemory();
    self.remains = 1;
    return;
  }
  if (excluded(nameLength, true)) {
    say(EventKind::excluded);
    path_.truncate(self.pathLength);
    self.remains = 1;
    return;
  }
  if (removedUnopened(self)) return;
  Opened opened = openChild(self);
  if (opened.result.outcome == Outcome::outsideTree) {
    path_.truncate(self.pathLength);
    self.remains = 1;
    return;
  }
  std::size_t parentPathLength = self.pathLength;
  if (!enter(opened)) {
    if (opened.result.ok()) layer_.close(opened.handle);
    path_.truncate(parentPathLength);
    outOfMemory();
    levels_.back().remains = 1;
  }
}

// An empty subdirectory at path_ goes with one call before it is opened, and
// the events are the ones its sweep would have reported. A refusal says
// nothing: the subdirectory is then opened and swept as usual.
bool Sweep::removedUnopened(Level& parent) {
  std::size_t depth = levels_.size();
  if (state_.listOnly || state_.dryRun || rules_.minAge > 0 ||
      !optimism_.shouldTry(depth)) {
    return false;
  }
  InterruptHold hold;
  const char* name = nameAt(parent.pathLength + 1);
  if (rules_.recorder &&
      !rules_.recorder->beforeRemoval(parent.handle, path(), parent.pathLength, name, false)
           .ok()) {
    return false;  // swept as usual; its removal then says why
  }
  bool removed = layer_.removeChild(parent.handle, name, false).ok();
  optimism_.record(depth, removed);
  if (!removed) return false;
  state_.level++;
  entering();
  say(EventKind::removed, 0, true);
  leaving();
  state_.level--;
  path_.truncate(parent.pathLength);
  return true;
}

bool Sweep::reopenParent(Level& parent, Level& child) {
  Opened opened = layer_.openParent(child.handle);
  DirectoryId id;
  if (opened.result.ok() && layer_.identify(opened.handle, id) && id == parent.id) {
    parent.handle = opened.handle;
    openCount_++;
    oldestOpen_--;
    return true;
  }
  if (opened.result.ok()) layer_.close(opened.handle);
  return false;
}

// Removes the deepest level's directory, or with dryRun says what its
// removal would do.
Result Sweep::removal(Level& self, Level* parent, bool dryRun) {
  return parent ? layer_.removeChild(parent->handle, nameAt(parent->pathLength + 1), dryRun)
                : layer_.removeTop(path(), self.identified ? &self.id : nullptr, dryRun);
}

// Writes the restore record of the deepest level's directory, before its
// removal is tried. Without it the directory stays: one that can't be read
// for its record is reported as a refused removal, one whose record can't
// be written as such.
bool Sweep::recorded(Level& self, Level* parent) {
  if (!rules_.recorder) return true;
  Result result =
      parent ? rules_.recorder->beforeRemoval(parent->handle, path(), parent->pathLength,
                                              nameAt(parent->pathLength + 1), false)
             : rules_.recorder->beforeTopRemoval(path(), self.identified ? &self.id : nullptr);
  if (result.ok()) return true;
  if (result.outcome == Outcome::moved) {
    movedDuringSweep();
  } else {
    failed(result.outcome == Outcome::unrecorded ? EventKind::cantRecord
                                                 : EventKind::cantRemove,
           result.error);
  }
  return false;
}

// The same for a junk file of the deepest level's directory, at path_. One
// that is no junk file any more is left for its removal to pass over.
bool Sweep::recordedJunk(Level& self, const char* name) {
  if (!rules_.recorder || state_.dryRun) return true;
  Result result = rules_.recorder->beforeRemoval(self.handle, path(), self.pathLength, name, true);
  if (result.ok() || result.outcome == Outcome::outsideTree) return true;
  failed(result.outcome == Outcome::unrecorded ? EventKind::cantRecord : EventKind::cantRemove,
         result.error);
  self.remains = 1;
  return false;
}

// Removes the deepest level's directory, which is empty as far as the sweep
// saw, or with dryRun says what the removal would do. An interrupt waits
// until the outcome is reported.
void Sweep::remove(Level& self, Level* parent) {
  InterruptHold hold;
  if (self.scan.outcome == Outcome::outOfHandles) {
    failed(EventKind::cantRemove, self.scan.error);
    self.remains = 1;
    return;
  }
  bool dryRun = state_.dryRun != 0;
  if (!dryRun && !recorded(self, parent)) {
    self.remains = 1;
    return;
  }
  Result result = removal(self, parent, dryRun);
  if (result.ok()) {
    say(dryRun ? EventKind::wouldRemove : EventKind::removed);
    return;
  }
  if (result.outcome == Outcome::moved) {
    movedDuringSweep();
  } else {
    failed(EventKind::cantRemove, result.error);
  }
  self.remains = 1;
}

// What becomes of the deepest level's directory, now that all below it is
// decided: it is reported, removed or previewed, or it stands. What could
// not be read can't be said to be empty; a preview still tells when its
// removal would be refused whatever it holds, and so does a removal that
// must know its age. One that changed within the minimum age stands.
void Sweep::decide(Level& self, Level* parent) {
  bool keep = !parent && (state_.keepTop || topNamesItself_);
  if (keep || state_.listOnly) {
    if (!self.scan.ok()) {
      failed(EventKind::cantScan, self.scan.error);
    } else if (!keep && self.remains == 0) {
      say(self.young ? EventKind::tooYoung : EventKind::foundEmpty);
    }
    self.remains = 1;
  } else if (!self.scan.ok() && (state_.dryRun || rules_.minAge > 0)) {
    Result refusal = removal(self, parent, true);
    bool told = refusal.outcome == Outcome::failed || refusal.outcome == Outcome::outOfHandles;
    failed(told ? EventKind::cantRemove : EventKind::cantScan,
           told ? refusal.error : self.scan.error);
    self.remains = 1;
  } else if (self.remains == 0 && self.young) {
    say(EventKind::tooYoung);
    self.remains = 1;
  } else if (self.remains == 0) {
    remove(self, parent);
  }
}

// Removes the junk files of the deepest level's directory, which is about
// to go, relative to its handle, each with its own event; with dryRun says
// that it would. A file that is no longer junk is left for the directory's
// removal to meet.
void Sweep::removeJunk(Level& self) {
  bool dryRun = state_.dryRun != 0;
  for (std::size_t at = self.junkBegin; at < self.junkEnd && self.remains == 0;) {
    const char* name = junk_.data() + at;
    std::size_t length = std::strlen(name);
    at += length + 1;
    if (!path_.push(separator_) || !path_.append(name, length)) {
      outOfMemory();
      self.remains = 1;
    } else if (recordedJunk(self, name)) {
      InterruptHold hold;
      Result result = layer_.removeFile(self.handle, name, dryRun);
      if (result.ok()) {
        say(dryRun ? EventKind::wouldRemoveJunk : EventKind::removedJunk);
      } else if (result.outcome != Outcome::outsideTree) {
        failed(EventKind::cantRemove, result.error);
        self.remains = 1;
      }
    }
    path_.truncate(self.pathLength);
  }
}

// Makes the decision for the deepest level and pops it. Returns its remains,
// or -1 when the tree was moved under the sweep and this path's run must stop.
int Sweep::finish() {
  std::size_t depth = levels_.size();
  Level& self = levels_.back();
  Level* parent = depth > 1 ? &levels_[depth - 2] : nullptr;

  if (parent && parent->handle == kNoHandle && self.handle != kNoHandle &&
      !reopenParent(*parent, self)) {
    return -1;
  }
  bool keep = !parent && (state_.keepTop || topNamesItself_);
  if (self.junkEnd > self.junkBegin && self.remains == 0 && self.scan.ok() &&
      !self.young && !keep && !state_.listOnly && !self.outOfMemory) {
    removeJunk(self);
  }
  if (self.handle != kNoHandle) {
    layer_.close(self.handle);
    self.handle = kNoHandle;
    openCount_--;
  }

  if (!self.outOfMemory) decide(self, parent);

  leaving();
  state_.level--;
  names_.truncate(self.namesBegin);
  junk_.truncate(self.junkBegin);
  int remains = self.remains;
  levels_.truncate(depth - 1);
  if (oldestOpen_ > depth - 1) oldestOpen_ = depth - 1;
  if (parent) {
    if (remains == 1) parent->remains = 1;
    path_.truncate(parent->pathLength);
  }
  return remains;
}

// The parent of the deepest level is no longer where the sweep left it:
// everything still on the stack stands, and the sweep of this path ends.
int Sweep::abandon(Level& moved) {
  path_.truncate(moved.pathLength);
  movedDuringSweep();
  while (levels_.size() > 0) {
    Level& level = levels_.back();
    if (level.handle != kNoHandle) layer_.close(level.handle);
    path_.truncate(level.pathLength);
    leaving();
    state_.level--;
    levels_.truncate(levels_.size() - 1);
  }
  return 1;
}

// Opens the path named on the command line and tells which directory it is.
// The decisions about the top are made on this handle, never on the path
// text again, so a link swapped in meanwhile can't redirect them.
Opened Sweep::openTop(DirectoryId& id) {
  Opened opened = layer_.openTop(path());
  if (opened.result.ok() && !layer_.identify(opened.handle, id)) {
    layer_.close(opened.handle);
    return Opened{kNoHandle, Result{Outcome::failed, 0}};
  }
  return opened;
}

int Sweep::run(const char* top) {
  topNamesItself_ = namesItself(top);
  topLength_ = std::strlen(top);
  if (!path_.append(top, std::strlen(top))) {
    outOfMemory();
    return 1;
  }
  DirectoryId id;
  Opened opened = openTop(id);
  if (rules_.recorder) {
    rules_.recorder->beginTop(opened.result.ok() ? opened.handle : kNoHandle, top);
  }
  budget_ = layer_.openBudget();  // a layer may share it out once it knows the tree
  if (opened.result.ok() && layer_.isSystemRoot(id)) {
    layer_.close(opened.handle);
    Event event{EventKind::ignored};
    event.path = top;
    event.pathLength = path_.size();
    event.why = Ignored::rootDirectory;
    report_.record(event);
    state_.failureCount++;
    return 1;
  }
  if (!enter(opened)) {
    if (opened.result.ok()) layer_.close(opened.handle);
    outOfMemory();
    return 1;
  }
  levels_[0].id = id;
  levels_[0].identified = opened.result.ok();
  for (;;) {
    Level& self = levels_.back();
    if (self.nextName < self.namesEnd) {
      descend();
      continue;
    }
    int remains = finish();
    if (remains < 0) return abandon(levels_[levels_.size() - 2]);
    if (levels_.size() == 0) return remains;
  }
}

}  // namespace

int sweepDirectory(RunState& state, DirectoryLayer& layer, Report& report,
                   const SweepRules& rules, const char* path) {
  Sweep sweep(state, layer, report, rules);
  return sweep.run(path);
}
