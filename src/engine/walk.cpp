#include "engine/walk.h"

#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "base/path_rules.h"
#include "engine/first_changes.h"
#include "rules/exclusions.h"
#include "rules/repository_shape.h"

Walk::Walk(const SweepRules& rules, DirectoryLayer& layer, Report& report, Handoff* handoff)
    : rules_(rules),
      layer_(&layer),
      report_(report),
      handoff_(handoff),
      handles_(layer),
      separator_(pathSyntax().separator),
      optimism_(rules.removeUnopened, handoff ? handoff->successRates() : nullptr) {}

void Walk::useLayer(DirectoryLayer& layer) {
  layer_ = &layer;
  handles_.useLayer(layer);
}

void Walk::report(const Subject& subject, EventKind kind, int error, bool unopened) {
  Event event{kind};
  event.path = subject.path;
  event.pathLength = subject.length;
  event.level = subject.level;
  event.error = error;
  event.unopened = unopened;
  subject.report.record(event);
}

// An event for the directory at path_.
void Walk::report(EventKind kind, int error, bool unopened) {
  report(deepest(), kind, error, unopened);
}

void Walk::entering() {
  if (rules_.enteringAndLeaving) report(EventKind::entering);
}

void Walk::leaving(const Subject& subject) {
  if (rules_.enteringAndLeaving) report(subject, EventKind::leaving);
}

void Walk::outOfMemory() { report(EventKind::outOfMemory); }

// Whether the entry whose name ends path_ is left alone, like a file.
bool Walk::excluded(std::size_t nameLength, bool directory) {
  return excluded(path_, nameLength, directory);
}

bool Walk::excluded(const Growable<char>& path, std::size_t nameLength, bool directory) {
  return rules_.leftAlone(path.data(), path.size(), topLength_, nameLength, directory);
}

// The directory just listed, the deepest level, has git's shape: it is kept
// whole, like an excluded entry, and nothing in it is entered or reported.
// A path named that has it is ignored instead. The top of a subtree handed
// over that has it stands, with nothing left for the walk that handed it
// over to report: that walk closes the subtree's log after this one event.
void Walk::keepRepository() {
  popLevel();
  if (!levels_.empty()) {
    report(EventKind::excluded);
    Level& parent = levels_.back();
    path_.truncate(parent.pathLength);
    parent.remains = 1;
  } else if (handedTop_) {
    report(EventKind::excluded);
    handoff_->handBackTop(1, Pending::nothing, Result{});
    remains_ = 1;
  } else {
    ignoreTop(Ignored::versionControl);
  }
}

// Lets the deepest level go: its handle, its names and its place.
void Walk::popLevel() {
  Level& level = levels_.back();
  level.handle.close();
  names_.truncate(level.namesBegin);
  junk_.truncate(level.junkBegin);
  levels_.pop_back();
  level_--;
  if (oldestOpen_ > levels_.size()) oldestOpen_ = levels_.size();
}

// The path named is not swept, for `why`.
void Walk::ignoreTop(Ignored why) {
  Event event{EventKind::ignored};
  event.path = path_.data();
  event.pathLength = path_.size();
  event.why = why;
  report_.record(event);
}

// Whether the directory changed within the minimum age. Its times are read
// when it is opened, before the sweep removed anything in it, unless an
// earlier path of the run did.
bool Walk::isYoung(DirHandle handle) {
  Changed changed;
  bool known = handle != kNoHandle && layer_->lastChange(handle, changed);
  if (known && rules_.firstChanges) rules_.firstChanges->before(changed.id, changed.at);
  return rules_.young(known, changed.at);
}

// Keeps the times of a directory the sweep is about to change, for the
// later paths of the run.
void Walk::noteChange(Level& level) {
  Changed changed;
  if (!rules_.firstChanges || level.changeNoted || !level.handle.open()) return;
  if (layer_->lastChange(level.handle.get(), changed)) rules_.firstChanges->note(changed);
  level.changeNoted = true;
}

// The listings and the removals before opening are timed for the handoff,
// which tells from them whether the calls wait. Past a walk's first calls,
// one in kTimedEvery is enough to tell that, and reading the clock around
// every call costs a listing on tmpfs a share of its processor time that
// shows (README.md, Benchmark).
template <typename Call>
Result Walk::timed(Call call) {
  constexpr std::uint64_t kAllTimed = 32;
  constexpr std::uint64_t kTimedEvery = 8;
  if (!handoff_) return call();
  std::uint64_t made = callsMade_++;
  if (made >= kAllTimed && made % kTimedEvery != 0) return call();
  auto before = std::chrono::steady_clock::now();
  Result result = call();
  callTimes_.nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - before)
                                .count();
  callTimes_.calls++;
  return result;
}

// Room for one more level at the end. Without memory, nothing changes.
bool Walk::pushLevel() {
  if (levels_.size() == levels_.capacity()) {
    try {
      levels_.reserve(2 * levels_.capacity() + 16);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  levels_.emplace_back();
  return true;
}

// Pushes the level for the directory whose path now stands in path_, as it
// was opened (or not), and lists it. Its junk files are content, unless they
// are all it holds besides directories that go.
bool Walk::enter(OwnedHandle handle, const Result& opened) {
  bool young = rules_.judgesAge() && isYoung(opened.ok() ? handle.get() : kNoHandle);
  if (!pushLevel()) return false;
  Level& self = levels_.back();
  self.handle = std::move(handle);
  self.pathLength = path_.size();
  self.namesBegin = self.namesEnd = self.nextName = names_.size();
  self.junkBegin = self.junkEnd = junk_.size();
  self.scan = opened;
  self.young = young;
  level_++;
  if (!opened.ok()) {
    entering();
    return true;
  }

  if (rules_.recorder && rules_.removes() && layer_->listingTouches(self.handle.get())) {
    self.timesLogged =
        rules_.recorder->beforeListing(self.handle.get(), path_.data(), path_.size());
  }
  Listing listing{names_};
  if (rules_.junk && !rules_.junk->empty()) {
    listing.junk = rules_.junk;
    listing.junkNames = &junk_;
  }
  Result listed = timed([&] { return layer_->list(self.handle.get(), listing); });
  // Entered only once its listing tells that it is no git directory.
  if (rules_.keptWhole(listing.repository)) {
    keepRepository();
    return true;
  }
  entering();
  bool cutShort = listed.outcome == Outcome::noMemory;
  if (cutShort) {
    outOfMemory();
    names_.truncate(self.namesBegin);
  } else if (!listed.ok()) {
    self.scan = listed;
  }
  self.namesEnd = names_.size();
  self.junkEnd = junk_.size();
  self.remains = (listing.holdsOther || cutShort) ? 1 : 0;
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
  if (!layer_->identify(oldest.handle.get(), oldest.id)) oldest.id = DirectoryId{~0ull, ~0ull};
  oldest.handle.close();
  oldest.refusalKnown = false;
  oldestOpen_++;
}

// Keeps the open directories within the budget, counting the one about to
// be opened.
void Walk::makeRoomForOneMore() {
  if (handles_.full() && handles_.held() >= 2) closeOldest();
}

// Opens the subdirectory at path_. Should the handles run out all the same
// (the budget is an estimate), ancestors are closed until it opens or only
// its parent is left open: the budget then is what was held.
OwnedHandle Walk::openChild(Level& parent, Result& result) {
  makeRoomForOneMore();
  for (;;) {
    Opened opened = layer_->openChild(parent.handle.get(), nameAt(parent.pathLength + 1));
    result = opened.result;
    if (result.ok()) return handles_.adopt(opened.handle);
    if (result.outcome != Outcome::outOfHandles || handles_.held() < 2) return OwnedHandle();
    handles_.setMost(handles_.held());
    closeOldest();
  }
}

// Steps into the next subdirectory of the deepest level, or hands it over.
void Walk::descend() {
  Level& self = levels_.back();
  std::size_t at = self.nextName;
  const char* name = names_.data() + at;
  std::size_t nameLength = std::strlen(name);
  bool covered = at < self.batchEnd;
  bool recorded = covered && (self.batchRecorded & 1);
  self.passName(nameLength);
  path_.truncate(self.pathLength);
  if (!path_.push(separator_) || !path_.append(name, nameLength)) {
    path_.truncate(self.pathLength);
    outOfMemory();
    self.remains = 1;
    return;
  }
  if (excluded(nameLength, true)) {
    report(EventKind::excluded);
    path_.truncate(self.pathLength);
    self.remains = 1;
    return;
  }
  Result tried = removeUnopened(self, at, covered, recorded);
  if (tried.ok()) return;
  // A record written ahead stands for a removal before opening. Whatever
  // comes of the subdirectory now, it is recorded afresh before it goes.
  if (recorded) rules_.recorder->kept(path_.data(), path_.size(), false);
  Result opened = tried;
  OwnedHandle child;
  if (tried.outcome != Outcome::gone) child = openChild(self, opened);
  if (opened.outcome == Outcome::gone) {
    goneBelow(self);
    return;
  }
  if (opened.outcome == Outcome::outsideTree) {
    path_.truncate(self.pathLength);
    self.remains = 1;
    return;
  }
  if (handoff_ && opened.ok() && handOver(child)) {
    path_.truncate(self.pathLength);
    return;
  }
  std::size_t parentPathLength = self.pathLength;
  if (!enter(std::move(child), opened)) {
    path_.truncate(parentPathLength);
    outOfMemory();
    levels_.back().remains = 1;
  }
}

// Offers the subdirectory just opened, at path_, to another walk: whether
// one took it. Its events come in here, in this walk's order.
bool Walk::handOver(OwnedHandle& child) {
  if (!handovers_.reserve()) return false;
  Offer offer{child, path_.data(), path_.size(), topLength_, level_ + 1, levels_.size() - 1,
              *layer_};
  Subtree* subtree = handoff_->offer(offer);
  if (!subtree) return false;
  handovers_.add(offer.depth, *subtree);
  handoff_->mark(*subtree);
  return true;
}

// A thread is idle: rather than the next subdirectory of the deepest level,
// which is mostly small, it gets the next one of the shallowest level that
// has one left, a whole branch of the tree. The deepest level and the one
// above it are left to descend(), which first tries to remove their
// subdirectories unopened.
void Walk::offerBranch() {
  if (!handoff_ || levels_.size() < 3) return;
  for (std::size_t i = 0; i + 2 < levels_.size(); i++) {
    Level& level = levels_[i];
    if (level.nextName < level.namesEnd && level.handle.open()) {
      if (handoff_->wantsBranch()) handOverBranch(level, i);
      return;
    }
  }
}

// Its events come after what the walk still does below that level, once
// it is back at `depth`.
void Walk::handOverBranch(Level& level, std::size_t depth) {
  const char* name = names_.data() + level.nextName;
  std::size_t nameLength = std::strlen(name);
  otherPath_.truncate(0);
  if (!otherPath_.append(path_.data(), level.pathLength) || !otherPath_.push(separator_) ||
      !otherPath_.append(name, nameLength) || excluded(otherPath_, nameLength, true)) {
    return;  // descend() meets it as usual
  }
  Opened opened = layer_->openChild(level.handle.get(), name);
  if (!opened.result.ok()) return;
  OwnedHandle child = handles_.adopt(opened.handle);
  int levelNumber = level_ - static_cast<int>(levels_.size() - 1 - depth) + 1;
  Offer offer{child, otherPath_.data(), otherPath_.size(), topLength_, levelNumber, depth,
              *layer_};
  bool recorded = level.nextName < level.batchEnd && (level.batchRecorded & 1);
  if (!handovers_.reserve()) return;
  Subtree* subtree = handoff_->offerBranch(offer);
  if (!subtree) return;
  handovers_.addBranch(depth, *subtree);
  level.passName(nameLength);
  if (recorded) rules_.recorder->kept(otherPath_.data(), otherPath_.size(), false);
}

// The subdirectory at path_, which the listing of `parent` named, is no
// longer there: another process removed it first. It counts as not there.
void Walk::goneBelow(Level& parent) {
  level_++;
  report(EventKind::gone);
  level_--;
  path_.truncate(parent.pathLength);
}

// The records written ahead for the subdirectories of `level` not reached
// yet, whose removals will not be tried now.
void Walk::noteUntriedBatch(Level& level) {
  if (!rules_.recorder) return;
  std::uint64_t recorded = level.batchRecorded;
  for (std::size_t at = level.nextName; at < level.batchEnd; recorded >>= 1) {
    const char* name = names_.data() + at;
    std::size_t length = std::strlen(name);
    at += length + 1;
    otherPath_.truncate(0);
    if ((recorded & 1) && otherPath_.append(path_.data(), level.pathLength) &&
        otherPath_.push(separator_) && otherPath_.append(name, length)) {
      rules_.recorder->kept(otherPath_.data(), otherPath_.size(), false);
    }
  }
  level.batchEnd = level.nextName;
  level.batchRecorded = 0;
}

void Walk::windUp() {
  if (handoff_) {
    handovers_.bringAllIn([this](Subtree& subtree) { handoff_->mark(subtree); });
  }
  if (!rules_.recorder) return;
  for (Level& level : levels_) {
    noteUntriedBatch(level);
    if (level.recorded) rules_.recorder->kept(path_.data(), level.pathLength, false);
    level.recorded = false;
  }
  rules_.recorder->notesOut();
}

// An empty subdirectory at path_ (its name at names[at]) goes with one call
// before it is opened, and the events are the ones its sweep would have
// reported: done. Gone when another process removed it first. Otherwise
// nothing is said: the subdirectory is then opened and swept as usual. Its
// record was written ahead when `covered`; `recorded` tells whether it is
// in the log now.
Result Walk::removeUnopened(Level& parent, std::size_t at, bool covered, bool& recorded) {
  const Result notTried{Outcome::failed, 0};
  // The parent's level in the whole tree, so that a walk handed a subtree
  // goes on from what its donor learnt at the same depth.
  std::size_t depth = level_;
  if (!rules_.removesUnopened() || !optimism_.shouldTry(depth)) return notTried;
  if (rules_.recorder) {
    if (!covered) recorded = recordBatch(parent, at);
    if (!recorded) return notTried;  // swept as usual; its removal then says why
  }
  const char* name = nameAt(parent.pathLength + 1);
  Result result = timed([&] { return layer_->removeChild(parent.handle.get(), name, false); });
  if (result.outcome == Outcome::gone) return result;
  optimism_.record(depth, result.ok());
  if (!result.ok()) return result;
  if (handoff_) handoff_->removedBeforeOpening();
  level_++;
  entering();
  report(EventKind::removed, 0, true);
  leaving(deepest());
  level_--;
  path_.truncate(parent.pathLength);
  return result;
}

// Writes the records of the subdirectories of `parent` from names[at] on,
// in one batch, while tries there go on (else of that one alone), before
// any of them is tried: whether the one at names[at], already passed, was
// recorded. Those excluded are left out.
bool Walk::recordBatch(Level& parent, std::size_t at) {
  std::size_t end = at;
  std::size_t count = 0;
  std::uint64_t skip = 0;
  std::size_t most = optimism_.tryingAt(level_) ? RemovalRecorder::Batch::kMost : 1;
  for (; end < parent.namesEnd && count < most; count++) {
    const char* name = names_.data() + end;
    std::size_t length = std::strlen(name);
    if (count > 0 && rules_.exclusions) {
      otherPath_.truncate(0);
      if (!otherPath_.append(path_.data(), parent.pathLength) || !otherPath_.push(separator_) ||
          !otherPath_.append(name, length) || excluded(otherPath_, length, true)) {
        skip |= std::uint64_t{1} << count;
      }
    }
    end += length + 1;
  }
  RemovalRecorder::Batch batch;
  batch.parent = parent.handle.get();
  batch.path = path_.data();
  batch.parentLength = parent.pathLength;
  batch.names = names_.data() + at;
  batch.count = count;
  batch.skip = skip;
  batch.parentTimesLogged = parent.timesLogged;
  if (most > 1) recordAlong(parent, batch);
  rules_.recorder->beforeRemovals(batch);
  parent.timesLogged = batch.parentTimesLogged;
  if (batch.above != kNoHandle) levels_[levels_.size() - 2].timesLogged = batch.aboveTimesLogged;
  parent.batchEnd = end;
  parent.batchRecorded = batch.recorded >> 1;
  if (batch.parentRecorded) parent.recorded = true;
  return batch.recorded & 1;
}

// While its subdirectories are tried before opening, a directory is likely
// to go once they have: its own record goes in the same write as theirs
// (from its parent's handle), so its removal needs no write of its own.
// Not the walk's top, removed through another way, nor one already
// known to stand.
void Walk::recordAlong(Level& self, RemovalRecorder::Batch& batch) {
  if (levels_.size() < 2 || self.recorded || self.remains || !self.scan.ok() || self.young) {
    return;
  }
  Level& above = levels_[levels_.size() - 2];
  if (!above.handle.open()) return;
  parentName_.truncate(0);
  if (!parentName_.append(path_.data() + above.pathLength + 1,
                          self.pathLength - above.pathLength - 1) ||
      !parentName_.push('\0')) {
    return;
  }
  batch.above = above.handle.get();
  batch.aboveTimesLogged = above.timesLogged;
  batch.aboveLength = above.pathLength;
  batch.parentName = parentName_.data();
}

bool Walk::reopenParent(Level& parent, Level& child) {
  Opened opened = layer_->openParent(child.handle.get());
  if (!opened.result.ok()) return false;
  OwnedHandle handle = handles_.adopt(opened.handle);
  DirectoryId id;
  if (!layer_->identify(handle.get(), id) || !(id == parent.id)) return false;
  parent.handle = std::move(handle);
  oldestOpen_--;
  return true;
}

// Removes the directory of `subject`, or with dryRun says what its removal
// would do: through its parent's handle, or for the top, through its own
// parent as removeTop reaches it.
Result Walk::removal(const Subject& subject, Level& self, Level* parent, bool dryRun) {
  if (parent) {
    if (!dryRun) noteChange(*parent);
    if (dryRun && !refusalIn(*parent).ok()) return parent->refusal;
    return layer_->removeChild(parent->handle.get(), subject.path + parent->pathLength + 1,
                               dryRun);
  }
  Changed before;
  bool noting = rules_.firstChanges && !dryRun;
  Result result = layer_->removeTop(subject.path, self.identified ? &self.id : nullptr, dryRun,
                                    noting ? &before : nullptr);
  if (noting && result.ok()) rules_.firstChanges->note(before);
  return result;
}

// What a preview says the removal of any entry of `level` would meet.
Result Walk::refusalIn(Level& level) {
  if (!level.refusalKnown) {
    level.refusal = layer_->refusalIn(level.handle.get());
    level.refusalKnown = true;
  }
  return level.refusal;
}

// Writes the restore record of the directory of `subject`, before its
// removal is tried: done, or gone when another process removed it first.
// Otherwise the directory stays: one that can't be read for its record is
// reported as a refused removal, one whose record can't be written as
// such.
Result Walk::record(const Subject& subject, Level& self, Level* parent) {
  if (!rules_.recorder) return Result{};
  Result result =
      parent ? rules_.recorder->beforeRemoval(parent->handle.get(), subject.path,
                                              parent->pathLength,
                                              subject.path + parent->pathLength + 1, false,
                                              parent->timesLogged)
             : rules_.recorder->beforeTopRemoval(subject.path,
                                                 self.identified ? &self.id : nullptr);
  if (result.ok() || result.outcome == Outcome::gone) return result;
  if (result.outcome == Outcome::moved) {
    report(subject, EventKind::moved);
  } else {
    report(subject,
        result.outcome == Outcome::unrecorded ? EventKind::cantRecord : EventKind::cantRemove,
        result.error);
  }
  return result;
}

// The same for a junk file of the deepest level's directory, at path_:
// whether its record is in the log now. One that is no junk file any more,
// or gone, is left for its removal to pass over; one that can't be
// recorded keeps the directory.
bool Walk::recordJunk(Level& self, const char* name) {
  if (!rules_.recorder || !rules_.removes()) return false;
  Result result = rules_.recorder->beforeRemoval(self.handle.get(), path_.data(),
                                                 self.pathLength, name, true, self.timesLogged);
  if (result.ok()) return true;
  if (result.outcome == Outcome::outsideTree || result.outcome == Outcome::gone) return false;
  report(result.outcome == Outcome::unrecorded ? EventKind::cantRecord : EventKind::cantRemove,
      result.error);
  self.remains = 1;
  return false;
}

// Removes the directory of `subject`, which is empty as far as the sweep
// saw, or with dryRun says what the removal would do. One that another
// process removed first is gone, and counts as removed.
void Walk::remove(const Subject& subject, Level& self, Level* parent) {
  bool dryRun = rules_.previews();
  Result recorded = dryRun || self.recorded ? Result{} : record(subject, self, parent);
  self.recorded = false;
  Result result = recorded.ok() ? removal(subject, self, parent, dryRun) : recorded;
  if (result.ok()) {
    report(subject, dryRun ? EventKind::wouldRemove : EventKind::removed);
    return;
  }
  if (recorded.ok() && !dryRun && rules_.recorder) {
    rules_.recorder->kept(subject.path, subject.length, parent == nullptr);
  }
  if (result.outcome == Outcome::gone) {
    report(subject, EventKind::gone);
    return;
  }
  if (recorded.ok()) {
    report(subject, result.outcome == Outcome::moved ? EventKind::moved : EventKind::cantRemove,
        result.error);
  }
  self.remains = 1;
}

// What the walk learnt of the directory of `self`, for the removal rules.
Findings Walk::findingsOf(const Level& self, bool top) const {
  Findings found;
  found.holdsContent = self.remains != 0;
  if (self.scan.outcome == Outcome::outOfHandles) {
    found.read = Findings::Read::outOfHandles;
  } else if (!self.scan.ok()) {
    found.read = Findings::Read::failed;
  }
  found.young = self.young;
  found.keptTop = top && topKept_;
  return found;
}

// Reports what the verdict on the deepest level's directory says of it, or
// leaves to carryOut() what needs its parent's handle: its removal, or the
// prediction of its refusal.
Pending Walk::reportVerdict(Verdict verdict, Level& self) {
  switch (verdict) {
    case Verdict::goes: return Pending::remove;
    case Verdict::predicted: return Pending::predict;
    case Verdict::stands: break;
    case Verdict::unread: report(EventKind::cantScan, self.scan.error); break;
    case Verdict::tooYoung: report(EventKind::tooYoung); break;
    case Verdict::foundEmpty: report(EventKind::foundEmpty); break;
    case Verdict::refused: report(EventKind::cantRemove, self.scan.error); break;
  }
  self.remains = 1;
  return Pending::nothing;
}

// What reportVerdict() left to do, with the parent's handle (none for the
// top).
void Walk::carryOut(Pending pending, const Subject& subject, Level& self, Level* parent) {
  if (pending == Pending::remove) {
    remove(subject, self, parent);
  } else if (pending == Pending::predict) {
    Result refusal = removal(subject, self, parent, true);
    bool told = refusal.outcome == Outcome::failed || refusal.outcome == Outcome::outOfHandles;
    report(subject, told ? EventKind::cantRemove : EventKind::cantScan,
        told ? refusal.error : self.scan.error);
    self.remains = 1;
  }
}

// Removes the junk files of the deepest level's directory, which is about
// to go, relative to its handle, each with its own event; with dryRun says
// that it would. A file that is no longer junk is left for the directory's
// removal to meet.
void Walk::removeJunk(Level& self) {
  bool dryRun = rules_.previews();
  if (!dryRun) noteChange(self);
  for (std::size_t at = self.junkBegin; at < self.junkEnd && self.remains == 0;) {
    const char* name = junk_.data() + at;
    std::size_t length = std::strlen(name);
    at += length + 1;
    if (!path_.push(separator_) || !path_.append(name, length)) {
      outOfMemory();
      self.remains = 1;
    } else {
      removeJunkFile(self, name, dryRun);
    }
    path_.truncate(self.pathLength);
  }
}

// One junk file of the deepest level's directory, at path_.
void Walk::removeJunkFile(Level& self, const char* name, bool dryRun) {
  bool recorded = recordJunk(self, name);
  if (self.remains) return;
  Result result = layer_->removeFile(self.handle.get(), name, dryRun);
  if (dryRun && result.ok()) result = refusalIn(self);
  if (result.ok()) {
    report(dryRun ? EventKind::wouldRemoveJunk : EventKind::removedJunk);
    return;
  }
  if (recorded) rules_.recorder->kept(path_.data(), path_.size(), false);
  if (result.outcome != Outcome::outsideTree && result.outcome != Outcome::gone) {
    report(EventKind::cantRemove, result.error);
    self.remains = 1;
  }
}

// What is left to do for `subtree`, finished, a subdirectory of level
// `depth` that another walk walked (its removal, or the prediction of its
// refusal), with its events in the subtree's log; nothing is removed while
// the walk unwinds. Its log is whole then.
void Walk::completeSubtree(std::size_t depth, Subtree& subtree) {
  Level& parent = levels_[depth];
  const Settled& settled = subtree.settled;
  if (!settled.allReported) {
    Subject top{subtree.log, subtree.path.data(), subtree.path.size(), subtree.level};
    Level self;
    self.scan = settled.scan;
    self.remains = settled.remains;
    if (!unwinding_) carryOut(settled.pending, top, self, &parent);
    leaving(top);
    if (self.remains || unwinding_) parent.remains = 1;
  } else if (settled.remains) {
    parent.remains = 1;
  }
  if (subtree.remote.load(std::memory_order_relaxed)) layer_->close(subtree.opened);
  subtree.log.close();
}

// At the start of a step: the subtrees handed over that finished are
// completed now, at whatever level they lie, so that the output need not
// wait for the rest of their level; one whose removal needs the handle of
// a directory the walk closed for its budget waits for its level's end.
void Walk::completeFinished() {
  handovers_.completeFinished([this](std::size_t depth, Subtree& subtree) {
    const Settled& settled = subtree.settled;
    bool needsParent = !settled.allReported && !unwinding_ && settled.pending != Pending::nothing;
    if (needsParent && !levels_[depth].handle.open()) return false;
    completeSubtree(depth, subtree);
    return true;
  });
}

// The deepest level is `depth` again: the branches handed over from it
// come in now.
void Walk::bringInBranches(std::size_t depth) {
  handovers_.bringIn(depth, [this](Subtree& subtree) { handoff_->mark(subtree); });
}

// Whether every subtree handed over from level `depth`, the deepest, is
// finished, and so completed now.
bool Walk::levelCompleted(std::size_t depth) {
  return handovers_.completeLevel(depth,
                                  [&](Subtree& subtree) { completeSubtree(depth, subtree); });
}

// Gives the deepest level its verdict, acts on it, and pops it. Returns its remains,
// or -1 when the tree was moved under the sweep and this path's run must stop.
int Walk::finish() {
  std::size_t depth = levels_.size();
  Level& self = levels_.back();
  Level* parent = depth > 1 ? &levels_[depth - 2] : nullptr;

  if (parent && !parent->handle.open() && self.handle.open() &&
      !reopenParent(*parent, self)) {
    return -1;
  }
  Findings found = findingsOf(self, !parent && !handedTop_);
  if (self.junkEnd > self.junkBegin && rules_.clearsJunk(found)) {
    removeJunk(self);
    found.holdsContent = self.remains != 0;
  }
  self.handle.close();

  Pending pending = reportVerdict(rules_.decide(found), self);
  if (parent || !handedTop_) {
    carryOut(pending, deepest(), self, parent);
    if (self.recorded) rules_.recorder->kept(path_.data(), path_.size(), false);
    leaving(deepest());
  } else {
    // The walk that handed this top over carries out what is left, and
    // leaves it, unless nothing is left to do with its parent.
    if (pending == Pending::nothing) leaving(deepest());
    handoff_->handBackTop(self.remains, pending, self.scan);
  }
  int remains = self.remains;
  popLevel();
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
  report(EventKind::moved);
  if (handoff_) handoff_->abandoned();
  unwinding_ = true;
}

// Pops every level, with its leaving and without a decision, once the
// subtrees handed over below it are done.
Walk::Step Walk::unwind() {
  while (!levels_.empty()) {
    std::size_t depth = levels_.size() - 1;
    if (handoff_) {
      bringInBranches(depth);
      if (!levelCompleted(depth)) return Step::waiting;
    }
    Level& level = levels_.back();
    level.handle.close();
    noteUntriedBatch(level);
    if (level.recorded) rules_.recorder->kept(path_.data(), level.pathLength, false);
    path_.truncate(level.pathLength);
    leaving(deepest());
    popLevel();
  }
  if (handedTop_) handoff_->handBackTop(1, Pending::nothing, Result{});
  remains_ = 1;
  return Step::done;
}

// Whether the directory `top`, opened for the path named, lies within what
// the default excludes keep, by its real path. (Whether it has git's shape
// itself is for its listing to tell.)
bool Walk::withinKeptMetadata(DirHandle top) {
  Growable<char> path;
  if (layer_->absolutePath(top, path) != 0) return false;
  return rules_.withinKeptMetadata(path.data(), path.size(),
                                   [this](const char* entry, bool& directory) {
                                     EntryKind kind = layer_->kindOf(entry);
                                     directory = kind == EntryKind::directory;
                                     return kind != EntryKind::none;
                                   });
}

// Opens the path named on the command line and tells which directory it is.
// The decisions about the top are made on this handle, never on the path
// text again, so a link swapped in meanwhile can't redirect them.
OwnedHandle Walk::openTop(DirectoryId& id, Result& result) {
  Opened opened = layer_->openTop(path_.data());
  result = opened.result;
  if (!result.ok()) return OwnedHandle();
  OwnedHandle handle = handles_.adopt(opened.handle);
  if (!layer_->identify(handle.get(), id)) {
    result = Result{Outcome::failed, 0};
    return OwnedHandle();
  }
  return handle;
}

void Walk::start(const char* top, int budget) {
  topKept_ = rules_.keepsTop(top);
  topLength_ = std::strlen(top);
  if (!path_.append(top, topLength_)) {
    outOfMemory();
    return;
  }
  DirectoryId id;
  Result opened;
  OwnedHandle handle = openTop(id, opened);
  if (rules_.recorder) rules_.recorder->beginTop(handle.get(), top);
  handles_.setMost(budget > 0 ? budget : layer_->openBudget(HandleBudget::kMostUseful));
  if (opened.ok() && layer_->isSystemRoot(id)) {
    handle.close();
    ignoreTop(Ignored::rootDirectory);
    return;
  }
  if (opened.ok() && rules_.defaultExcludes && withinKeptMetadata(handle.get())) {
    handle.close();
    ignoreTop(Ignored::versionControl);
    return;
  }
  if (handoff_ && opened.ok()) handoff_->named(*layer_, top, handle.get());
  if (!enter(std::move(handle), opened)) {
    outOfMemory();
    return;
  }
  if (levels_.empty()) return;  // it has git's shape
  levels_[0].id = id;
  levels_[0].identified = opened.ok();
}

void Walk::start(DirHandle opened, const char* path, std::size_t length,
                 std::size_t topLength, int level, int budget) {
  handedTop_ = true;
  handles_.setMost(budget < 2 ? 2 : budget);
  topLength_ = topLength;
  level_ = level - 1;
  OwnedHandle handle = handles_.adopt(opened);
  if (!path_.append(path, length) || !enter(std::move(handle), Result{})) {
    path_.truncate(0);
    outOfMemory();
    handoff_->handBackTop(1, Pending::nothing, Result{});
    remains_ = 1;
  }
}

// A step is a removal and its event, or an opening and its listing: an
// interrupt stops the walk only between steps. On several threads the
// handoff says so; on one, the interrupt is looked at here.
Walk::Step Walk::resume() {
  for (;;) {
    if (levels_.empty()) return Step::done;
    if (!handoff_ && rules_.stop->requested()) return Step::stopped;
    if (handoff_) {
      if (handoff_->subtreesFinished()) completeFinished();
      switch (handoff_->check(callTimes_)) {
        case Handoff::Go::on: break;
        case Handoff::Go::pause: return Step::paused;
        case Handoff::Go::stop: return Step::stopped;
        case Handoff::Go::unwind: unwinding_ = true; break;
      }
    }
    if (unwinding_) return unwind();
    std::size_t depth = levels_.size() - 1;
    if (handoff_) bringInBranches(depth);
    offerBranch();
    Level& self = levels_.back();
    if (self.nextName < self.namesEnd) {
      descend();
      continue;
    }
    if (handoff_ && !levelCompleted(depth)) return Step::waiting;
    int remains = finish();
    if (remains < 0) {
      abandon();
      continue;
    }
    if (levels_.empty()) {
      remains_ = remains;
      return Step::done;
    }
  }
}
