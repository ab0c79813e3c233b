#include "walk.h"

#include <chrono>
#include <cstring>

#include "exclusions.h"
#include "first_changes.h"
#include "interrupts.h"
#include "kept_metadata.h"
#include "path_rules.h"

namespace {

// More open directories only save reopening ancestors of very deep trees.
constexpr int kMostOpenDirectories = 64;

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

}  // namespace

Walk::Walk(RunState& state, const SweepRules& rules, DirectoryLayer& layer, Report& report,
           Handoff* handoff)
    : state_(state), rules_(rules), layer_(&layer), report_(&report), handoff_(handoff),
      separator_(pathSyntax().separator), optimism_(rules.removeUnopened, handoff ? handoff->successRates() : nullptr) {}

// An event for the directory at path_.
void Walk::say(EventKind kind, int error, bool unopened) {
  Event event{kind};
  event.path = path();
  event.pathLength = path_.size();
  event.level = level_;
  event.error = error;
  event.unopened = unopened;
  report_->record(event);
}

void Walk::entering() {
  if (rules_.passages) say(EventKind::entering);
}

void Walk::leaving() {
  if (rules_.passages) say(EventKind::leaving);
}

void Walk::outOfMemory() { say(EventKind::outOfMemory); }

// A failure of the directory at path_; it and its ancestors stand.
void Walk::failed(EventKind kind, int error) { say(kind, error); }

// Whether the entry whose name ends path_ is left alone, like a file.
bool Walk::excluded(std::size_t nameLength, bool directory) {
  return excluded(path_, nameLength, directory);
}

bool Walk::excluded(const Growable<char>& path, std::size_t nameLength, bool directory) {
  if (!rules_.exclusions || path.size() <= topLength_ + nameLength) return false;
  std::size_t below = topLength_ + 1;  // past the separator after the top
  return rules_.exclusions->matchesPath(path.data() + below, path.size() - below, directory);
}

// The directory just listed, the deepest level, has git's shape: it is kept
// whole, like an excluded entry, and nothing in it is entered or reported.
// A path named that has it is ignored instead.
void Walk::keepRepository() {
  Level& self = levels_.back();
  names_.truncate(self.namesBegin);
  junk_.truncate(self.junkBegin);
  layer_->close(self.handle);
  openCount_--;
  std::size_t depth = levels_.size();
  levels_.truncate(depth - 1);
  if (oldestOpen_ > depth - 1) oldestOpen_ = depth - 1;
  level_--;
  if (levels_.size() > 0) {
    say(EventKind::excluded);
    Level& parent = levels_.back();
    path_.truncate(parent.pathLength);
    parent.remains = 1;
  } else if (subtree_) {
    say(EventKind::excluded);
    subtree_->log.close();
    subtree_->logClosed = true;
    done(1);
  } else {
    ignoreTop(Ignored::versionControl);
  }
}

// The path named is not swept, for `why`.
void Walk::ignoreTop(Ignored why) {
  Event event{EventKind::ignored};
  event.path = path();
  event.pathLength = path_.size();
  event.why = why;
  report_->record(event);
}

// Whether the directory changed within the minimum age. Its times are read
// when it is opened, before the sweep removed anything in it, unless an
// earlier path of the run did; one whose times can't be read counts as
// young.
bool Walk::isYoung(DirHandle handle) {
  Changed changed;
  if (handle == kNoHandle || !layer_->lastChange(handle, changed)) return true;
  if (rules_.firstChanges) rules_.firstChanges->before(changed.id, changed.at);
  return changed.at > rules_.now - rules_.minAge;
}

// Keeps the times of a directory the sweep is about to change, for the
// later paths of the run.
void Walk::noteChange(Level& level) {
  Changed changed;
  if (!rules_.firstChanges || level.changeNoted || level.handle == kNoHandle) return;
  if (layer_->lastChange(level.handle, changed)) rules_.firstChanges->note(changed);
  level.changeNoted = true;
}

template <typename Call>
Result Walk::timed(Call call) {
  if (!handoff_) return call();
  auto before = std::chrono::steady_clock::now();
  Result result = call();
  callNanoseconds_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - before)
                          .count();
  calls_++;
  return result;
}

// Pushes the level for the directory whose path now stands in path_, as it
// was opened (or not), and lists it. Its junk files are content, unless they
// are all it holds besides directories that go.
bool Walk::enter(const Opened& opened) {
  Level level{};
  level.handle = opened.handle;
  level.pathLength = path_.size();
  level.namesBegin = level.namesEnd = level.nextName = names_.size();
  level.junkBegin = level.junkEnd = junk_.size();
  level.subtreesBegin = subtrees_.size();
  level.scan = opened.result;
  if (rules_.minAge > 0) level.young = isYoung(opened.result.ok() ? opened.handle : kNoHandle);
  if (!levels_.push(level)) return false;
  Level& self = levels_.back();
  level_++;
  if (!opened.result.ok()) {
    entering();
    return true;
  }
  openCount_++;

  Listing listing{names_};
  if (rules_.junk && !rules_.junk->empty()) {
    listing.junk = rules_.junk;
    listing.junkNames = &junk_;
  }
  Result listed = timed([&] { return layer_->list(self.handle, listing); });
  // Entered only once its listing tells that it is no git directory.
  if (rules_.defaultExcludes && listing.repository == kRepositoryShape) {
    keepRepository();
    return true;
  }
  entering();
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
void Walk::closeOldest() {
  Level& oldest = levels_[oldestOpen_];
  if (!layer_->identify(oldest.handle, oldest.id)) oldest.id = DirectoryId{~0ull, ~0ull};
  layer_->close(oldest.handle);
  oldest.handle = kNoHandle;
  openCount_--;
  oldestOpen_++;
}

// Keeps the open directories within the budget, counting the one about to
// be opened.
void Walk::makeRoomForOneMore() {
  if (openCount_ >= budget_ && openCount_ >= 2) closeOldest();
}

// Opens the subdirectory at path_. Should the handles run out all the same
// (the budget is an estimate), ancestors are closed until it opens or only
// its parent is left open: the budget then is what was held.
Opened Walk::openChild(Level& parent) {
  makeRoomForOneMore();
  for (;;) {
    Opened opened = layer_->openChild(parent.handle, nameAt(parent.pathLength + 1));
    if (opened.result.outcome != Outcome::outOfHandles || openCount_ < 2) return opened;
    budget_ = openCount_;
    closeOldest();
  }
}

// Steps into the next subdirectory of the deepest level, or hands it over.
void Walk::descend() {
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
  if (handedOver(opened)) {
    path_.truncate(self.pathLength);
    return;
  }
  std::size_t parentPathLength = self.pathLength;
  if (!enter(opened)) {
    if (opened.result.ok()) layer_->close(opened.handle);
    path_.truncate(parentPathLength);
    outOfMemory();
    levels_.back().remains = 1;
  }
}

// Another thread walks the subdirectory just opened at path_, when one is
// idle. Its events go to a log of its own, marked here.
bool Walk::handedOver(const Opened& opened) {
  if (!handoff_ || !opened.result.ok() || ++sinceHandover_ < handoff_->offerEvery() ||
      !handoff_->wanted() || !subtrees_.push(nullptr)) {
    return false;
  }
  Subtree* subtree = handoff_->take(*this, opened, path(), path_.size(), topLength_,
                                    level_ + 1);
  if (!subtree) {
    subtrees_.truncate(subtrees_.size() - 1);
    return false;
  }
  subtrees_.back() = subtree;
  handoff_->place(*this, *subtree);
  sinceHandover_ = 0;
  return true;
}

// A thread is idle: rather than the next subdirectory of the deepest level,
// which is mostly small, it gets the next one of the shallowest level that
// has one left, a whole branch of the tree. That one's events come after
// what the walk still does below that level, so it is placed when the walk
// is back there; until then its events wait, so this is done only while
// little is held back. The deepest level and the one above it are left to
// descend(), which first tries to remove their subdirectories unopened.
void Walk::offerAhead() {
  if (!handoff_ || levels_.size() < 3 || sinceHandover_ < handoff_->offerEvery() ||
      !handoff_->wanted() || !handoff_->roomAhead()) {
    return;
  }
  for (std::size_t i = 0; i + 2 < levels_.size(); i++) {
    Level& level = levels_[i];
    if (level.nextName < level.namesEnd && level.handle != kNoHandle) {
      handOverAhead(level, i);
      return;
    }
  }
}

bool Walk::handOverAhead(Level& level, std::size_t index) {
  sinceHandover_ = 0;  // tried or not, not again at once
  const char* name = names_.data() + level.nextName;
  std::size_t nameLength = std::strlen(name);
  aheadPath_.truncate(0);
  if (!aheadPath_.append(path(), level.pathLength) || !aheadPath_.push(separator_) ||
      !aheadPath_.append(name, nameLength) || !subtrees_.ensure(taken_ + 1) ||
      excluded(aheadPath_, nameLength, true)) {
    return false;  // descend() meets it as usual
  }
  Opened opened = layer_->openChild(level.handle, name);
  if (!opened.result.ok()) return false;
  int levelNumber = level_ - static_cast<int>(levels_.size() - 1 - index) + 1;
  Subtree* subtree = handoff_->take(*this, opened, aheadPath_.data(), aheadPath_.size(),
                                    topLength_, levelNumber);
  if (!subtree) {
    layer_->close(opened.handle);
    return false;
  }
  level.nextName += nameLength + 1;
  if (level.lastTaken) {
    level.lastTaken->nextTaken = subtree;
  } else {
    level.taken = subtree;
  }
  level.lastTaken = subtree;
  taken_++;
  return true;
}

// The deepest level is back where the subtrees taken from it belong.
void Walk::placeTaken(Level& level) {
  for (Subtree* subtree = level.taken; subtree; subtree = subtree->nextTaken) {
    subtrees_.push(subtree);  // room was made when it was taken
    handoff_->place(*this, *subtree);
    taken_--;
  }
  level.taken = level.lastTaken = nullptr;
}

void Walk::placeAllTaken() {
  for (std::size_t i = levels_.size(); i-- > 0;) {
    for (Subtree* subtree = levels_[i].taken; subtree; subtree = subtree->nextTaken) {
      handoff_->place(*this, *subtree);
    }
    levels_[i].taken = levels_[i].lastTaken = nullptr;
  }
  taken_ = 0;
}

// An empty subdirectory at path_ goes with one call before it is opened, and
// the events are the ones its sweep would have reported. A refusal says
// nothing: the subdirectory is then opened and swept as usual.
bool Walk::removedUnopened(Level& parent) {
  // The parent's level in the whole tree, so that a walk handed a subtree
  // goes on from what its donor learnt at the same depth.
  std::size_t depth = level_;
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
  bool removed =
      timed([&] { return layer_->removeChild(parent.handle, name, false); }).ok();
  optimism_.record(depth, removed);
  if (!removed) return false;
  sinceHandover_++;
  level_++;
  entering();
  say(EventKind::removed, 0, true);
  leaving();
  level_--;
  path_.truncate(parent.pathLength);
  return true;
}

bool Walk::reopenParent(Level& parent, Level& child) {
  Opened opened = layer_->openParent(child.handle);
  DirectoryId id;
  if (opened.result.ok() && layer_->identify(opened.handle, id) && id == parent.id) {
    parent.handle = opened.handle;
    openCount_++;
    oldestOpen_--;
    return true;
  }
  if (opened.result.ok()) layer_->close(opened.handle);
  return false;
}

// Removes the deepest level's directory, or with dryRun says what its
// removal would do.
Result Walk::removal(Level& self, Level* parent, bool dryRun) {
  if (parent) {
    if (!dryRun) noteChange(*parent);
    return layer_->removeChild(parent->handle, nameAt(parent->pathLength + 1), dryRun);
  }
  Changed before;
  bool noting = rules_.firstChanges && !dryRun;
  Result result = layer_->removeTop(path(), self.identified ? &self.id : nullptr, dryRun,
                                    noting ? &before : nullptr);
  if (noting && result.ok()) rules_.firstChanges->note(before);
  return result;
}

// Writes the restore record of the deepest level's directory, before its
// removal is tried. Without it the directory stays: one that can't be read
// for its record is reported as a refused removal, one whose record can't
// be written as such.
bool Walk::recorded(Level& self, Level* parent) {
  if (!rules_.recorder) return true;
  Result result =
      parent ? rules_.recorder->beforeRemoval(parent->handle, path(), parent->pathLength,
                                              nameAt(parent->pathLength + 1), false)
             : rules_.recorder->beforeTopRemoval(path(), self.identified ? &self.id : nullptr);
  if (result.ok()) return true;
  if (result.outcome == Outcome::moved) {
    failed(EventKind::moved, 0);
  } else {
    failed(result.outcome == Outcome::unrecorded ? EventKind::cantRecord
                                                 : EventKind::cantRemove,
           result.error);
  }
  return false;
}

// The same for a junk file of the deepest level's directory, at path_. One
// that is no junk file any more is left for its removal to pass over.
bool Walk::recordedJunk(Level& self, const char* name) {
  if (!rules_.recorder || state_.dryRun) return true;
  Result result =
      rules_.recorder->beforeRemoval(self.handle, path(), self.pathLength, name, true);
  if (result.ok() || result.outcome == Outcome::outsideTree) return true;
  failed(result.outcome == Outcome::unrecorded ? EventKind::cantRecord : EventKind::cantRemove,
         result.error);
  self.remains = 1;
  return false;
}

// Removes the deepest level's directory, which is empty as far as the sweep
// saw, or with dryRun says what the removal would do. An interrupt waits
// until the outcome is reported.
void Walk::remove(Level& self, Level* parent) {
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
    failed(EventKind::moved, 0);
  } else {
    failed(EventKind::cantRemove, result.error);
  }
  self.remains = 1;
}

// What becomes of the deepest level's directory, now that all below it is
// decided: it is reported or previewed, or it stands; or it is left to
// act() to remove it, or to tell its refusal. What could not be read can't
// be said to be empty; a preview still tells when its removal would be
// refused whatever it holds, and so does a removal that must know its age.
// One that changed within the minimum age stands.
Pending Walk::decide(Level& self, bool top) {
  bool keep = top && (state_.keepTop || topNamesItself_);
  if (keep || state_.listOnly) {
    if (!self.scan.ok()) {
      failed(EventKind::cantScan, self.scan.error);
    } else if (!keep && self.remains == 0) {
      say(self.young ? EventKind::tooYoung : EventKind::foundEmpty);
    }
    self.remains = 1;
  } else if (!self.scan.ok() && (state_.dryRun || rules_.minAge > 0)) {
    return Pending::predict;
  } else if (self.remains == 0 && self.young) {
    say(EventKind::tooYoung);
    self.remains = 1;
  } else if (self.remains == 0) {
    return Pending::remove;
  }
  return Pending::nothing;
}

// What decide() left to do, with the parent's handle (none for the top).
void Walk::act(Pending pending, Level& self, Level* parent) {
  if (pending == Pending::remove) {
    remove(self, parent);
  } else if (pending == Pending::predict) {
    Result refusal = removal(self, parent, true);
    bool told = refusal.outcome == Outcome::failed || refusal.outcome == Outcome::outOfHandles;
    failed(told ? EventKind::cantRemove : EventKind::cantScan,
           told ? refusal.error : self.scan.error);
    self.remains = 1;
  }
}

// Removes the junk files of the deepest level's directory, which is about
// to go, relative to its handle, each with its own event; with dryRun says
// that it would. A file that is no longer junk is left for the directory's
// removal to meet.
void Walk::removeJunk(Level& self) {
  bool dryRun = state_.dryRun != 0;
  if (!dryRun) noteChange(self);
  for (std::size_t at = self.junkBegin; at < self.junkEnd && self.remains == 0;) {
    const char* name = junk_.data() + at;
    std::size_t length = std::strlen(name);
    at += length + 1;
    if (!path_.push(separator_) || !path_.append(name, length)) {
      outOfMemory();
      self.remains = 1;
    } else if (recordedJunk(self, name)) {
      InterruptHold hold;
      Result result = layer_->removeFile(self.handle, name, dryRun);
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

bool Walk::subtreesFinished(const Level& self) const {
  for (std::size_t i = self.subtreesBegin; i < subtrees_.size(); i++) {
    if (subtrees_[i] && !subtrees_[i]->finished.load(std::memory_order_acquire)) {
      return false;
    }
  }
  return true;
}

// Settles the subtrees handed over that are done, at whatever level they
// lie, so that the output need not wait for the rest of that level: the
// directory each lies in is still this walk's. One whose directory was
// closed for the budget waits for its level's finish.
void Walk::settleFinished() {
  std::size_t level = 0;
  for (std::size_t i = 0; i < subtrees_.size(); i++) {
    Subtree* subtree = subtrees_[i];
    if (!subtree || !subtree->finished.load(std::memory_order_acquire)) continue;
    while (level + 1 < levels_.size() && levels_[level + 1].subtreesBegin <= i) level++;
    if (levels_[level].handle == kNoHandle) continue;
    if (!savedPath_.append(path(), path_.size())) return;
    settle(*subtree, levels_[level], unwinding_);
    path_.truncate(0);
    path_.append(savedPath_.data(), savedPath_.size());
    savedPath_.truncate(0);
    subtrees_[i] = nullptr;
    subtree->release();
  }
}

// Does for a subtree handed over what its walk left to the directory it
// lies in: its removal, or the prediction of its refusal, and its leaving;
// then its log is whole. Unwinding, nothing is removed.
void Walk::settle(Subtree& subtree, Level& parent, bool unwinding) {
  if (subtree.logClosed) {
    if (subtree.remains) parent.remains = 1;
    return;
  }
  Report* own = report_;
  int ownLevel = level_;
  report_ = &subtree.log;
  level_ = subtree.level;
  path_.truncate(parent.pathLength);
  path_.append(subtree.path.data() + parent.pathLength,
               subtree.path.size() - parent.pathLength);
  Level self{};
  self.scan = subtree.scan;
  self.remains = subtree.remains;
  if (!unwinding) act(subtree.pending, self, &parent);
  leaving();
  subtree.log.close();
  if (self.remains || unwinding) parent.remains = 1;
  path_.truncate(parent.pathLength);
  report_ = own;
  level_ = ownLevel;
}

// Makes the decision for the deepest level and pops it. Returns its remains,
// or -1 when the tree was moved under the sweep and this path's run must stop.
int Walk::finish() {
  std::size_t depth = levels_.size();
  Level& self = levels_.back();
  Level* parent = depth > 1 ? &levels_[depth - 2] : nullptr;

  if (parent && parent->handle == kNoHandle && self.handle != kNoHandle &&
      !reopenParent(*parent, self)) {
    return -1;
  }
  for (std::size_t i = self.subtreesBegin; i < subtrees_.size(); i++) {
    if (!subtrees_[i]) continue;
    settle(*subtrees_[i], self, false);
    subtrees_[i]->release();
  }
  subtrees_.truncate(self.subtreesBegin);
  bool top = !parent && !subtree_;
  bool keep = top && (state_.keepTop || topNamesItself_);
  if (self.junkEnd > self.junkBegin && self.remains == 0 && self.scan.ok() &&
      !self.young && !keep && !state_.listOnly && !self.outOfMemory) {
    removeJunk(self);
  }
  if (self.handle != kNoHandle) {
    layer_->close(self.handle);
    self.handle = kNoHandle;
    openCount_--;
  }

  Pending pending = self.outOfMemory ? Pending::nothing : decide(self, top);
  if (parent || !subtree_) {
    act(pending, self, parent);
    leaving();
  } else if (pending == Pending::nothing) {
    leaving();  // the handed-over top needs nothing of its parent
    subtree_->log.close();
    subtree_->logClosed = true;
  } else {
    subtree_->pending = pending;  // the donor acts and leaves
    subtree_->scan = self.scan;
  }
  level_--;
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
void Walk::abandon() {
  path_.truncate(levels_[levels_.size() - 2].pathLength);
  failed(EventKind::moved, 0);
  if (handoff_) handoff_->abandoned();
  unwinding_ = true;
}

// Pops every level, with its leaving and without a decision, once the
// subtrees handed over below it are done.
Walk::Step Walk::unwind() {
  while (levels_.size() > 0) {
    Level& level = levels_.back();
    if (level.taken) placeTaken(level);
    if (!subtreesFinished(level)) return Step::waiting;
    for (std::size_t i = level.subtreesBegin; i < subtrees_.size(); i++) {
      if (!subtrees_[i]) continue;
      settle(*subtrees_[i], level, true);
      subtrees_[i]->release();
    }
    subtrees_.truncate(level.subtreesBegin);
    if (level.handle != kNoHandle) {
      layer_->close(level.handle);
      openCount_--;
    }
    path_.truncate(level.pathLength);
    leaving();
    level_--;
    names_.truncate(level.namesBegin);
    junk_.truncate(level.junkBegin);
    levels_.truncate(levels_.size() - 1);
  }
  if (subtree_) {
    subtree_->log.close();
    subtree_->logClosed = true;
  }
  done(1);
  return Step::done;
}

void Walk::done(int remains) {
  remains_ = remains;
  if (subtree_) subtree_->remains = remains;
}

// Opens the path named on the command line and tells which directory it is.
// The decisions about the top are made on this handle, never on the path
// text again, so a link swapped in meanwhile can't redirect them.
Opened Walk::openTop(DirectoryId& id) {
  Opened opened = layer_->openTop(path());
  if (opened.result.ok() && !layer_->identify(opened.handle, id)) {
    layer_->close(opened.handle);
    return Opened{kNoHandle, Result{Outcome::failed, 0}};
  }
  return opened;
}

void Walk::start(const char* top, int budget) {
  topNamesItself_ = namesItself(top);
  topLength_ = std::strlen(top);
  if (!path_.append(top, std::strlen(top))) {
    outOfMemory();
    return;
  }
  DirectoryId id;
  Opened opened = openTop(id);
  if (rules_.recorder) {
    rules_.recorder->beginTop(opened.result.ok() ? opened.handle : kNoHandle, top);
  }
  budget_ = budget > 0 ? budget : layer_->openBudget(kMostOpenDirectories);
  if (opened.result.ok() && layer_->isSystemRoot(id)) {
    layer_->close(opened.handle);
    ignoreTop(Ignored::rootDirectory);
    return;
  }
  if (opened.result.ok() && rules_.defaultExcludes &&
      withinKeptMetadata(*layer_, opened.handle)) {
    layer_->close(opened.handle);
    ignoreTop(Ignored::versionControl);
    return;
  }
  if (!enter(opened)) {
    if (opened.result.ok()) layer_->close(opened.handle);
    outOfMemory();
    return;
  }
  if (levels_.size() == 0) return;  // it has git's shape
  levels_[0].id = id;
  levels_[0].identified = opened.result.ok();
}

void Walk::start(Subtree& subtree, int budget) {
  subtree_ = &subtree;
  report_ = &subtree.log;
  budget_ = budget < 2 ? 2 : budget;
  topLength_ = subtree.topLength;
  level_ = subtree.level - 1;
  if (!path_.append(subtree.path.data(), subtree.path.size()) || !enter(subtree.opened)) {
    if (subtree.opened.result.ok()) layer_->close(subtree.opened.handle);
    path_.truncate(0);
    outOfMemory();
    subtree.log.close();
    subtree.logClosed = true;
    done(1);
  }
}

Walk::Step Walk::resume() {
  for (;;) {
    if (levels_.size() == 0) return Step::done;
    if (settleable_.exchange(false, std::memory_order_acquire)) settleFinished();
    if (handoff_) {
      switch (handoff_->check(*this)) {
        case Handoff::Go::on: break;
        case Handoff::Go::pause: return Step::paused;
        case Handoff::Go::stop: return Step::stopped;
        case Handoff::Go::unwind: unwinding_ = true; break;
      }
    }
    if (unwinding_) return unwind();
    Level& self = levels_.back();
    if (self.taken) placeTaken(self);
    offerAhead();
    if (self.nextName < self.namesEnd) {
      descend();
      continue;
    }
    if (!subtreesFinished(self)) return Step::waiting;
    int remains = finish();
    if (remains < 0) {
      abandon();
      continue;
    }
    if (levels_.size() == 0) {
      done(remains);
      return Step::done;
    }
  }
}
