// The sweep: depth first, bottom-up removal (or listing) of empty directories.
//
// The walk keeps its own stack of levels instead of recursing, so depth is
// bounded by memory alone, and it keeps at most the layer's budget of
// directories open: a deeper walk closes its oldest open ancestor and, on the
// way back up, reopens it through ".." and checks that it is still the same
// directory. Every directory below the top is opened and removed relative to
// its parent's handle, and the top relative to its own parent; the path text
// serves the messages.

#include "sweep.h"

#include <cstring>

#include "directory_layer.h"
#include "messages.h"
#include "optimistic_removal.h"
#include "output_journal.h"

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
  int remains;
  bool unreadable;    // its entries could not all be read
  bool outOfHandles;  // it could not be opened for want of handles
  int scanError;
  bool identified;    // id holds what the top was when opened
  bool outOfMemory;   // stands untouched, no decision is made for it
};

class Sweep {
 public:
  Sweep(RunState& state, DirectoryLayer& layer, OutputJournal& out)
      : state_(state), layer_(layer), out_(out),
        separator_(pathSyntax().separator) {}

  int run(const char* path);

 private:
  DirHandle openTop(DirectoryId& id);
  bool enter(DirHandle handle);
  void descend();
  bool removedUnopened(Level& parent);
  int finish();
  void decide(Level& self, Level* parent);
  void remove(Level& self, Level* parent);
  void failed(const char* format, int error);
  void movedDuringSweep();
  bool reopenParent(Level& parent, Level& child);
  void makeRoomForOneMore();
  int abandon(Level& moved);
  void traceEntry();
  void traceReturn();
  void outOfMemory();
  const char* path() { return path_.data(); }
  const char* nameAt(std::size_t offset) { return path_.data() + offset; }

  RunState& state_;
  DirectoryLayer& layer_;
  OutputJournal& out_;
  char separator_;
  int budget_ = 2;
  bool topNamesItself_ = false;
  Growable<char> path_;
  Growable<char> names_;
  Growable<Level> levels_;
  std::size_t oldestOpen_ = 0;  // levels [oldestOpen_, top] hold open handles
  int openCount_ = 0;
  OptimisticRemoval optimism_;
};

void Sweep::traceEntry() {
  int length = static_cast<int>(path_.size());
  if (state_.diagTrace) {
    out_.line(text::kScanningLevel, state_.level, length,
              path());
    if (state_.level > state_.maxLevel) state_.maxLevel = state_.level;
    if (length > state_.maxPathLength) state_.maxPathLength = length;
  } else if (state_.viewScan) {
    out_.line(text::kScanning, path());
  }
}

void Sweep::traceReturn() {
  if (state_.diagTrace) out_.line(text::kReturnFrom, state_.level);
}

void Sweep::outOfMemory() {
  out_.line(text::kNoMemory);
  state_.failureCount++;
}

// A failure line for the directory at path_; it and its ancestors stand.
void Sweep::failed(const char* format, int error) {
  out_.line(format, error, path());
  state_.errorCount++;
  state_.failureCount++;
}

// The line for the directory at path_ when it is no longer where the sweep
// found it.
void Sweep::movedDuringSweep() {
  out_.line(text::kMoved, path());
  state_.errorCount++;
  state_.failureCount++;
}

// Pushes the level for the directory whose path now stands in path_, opened
// as `handle` (or not, for kNoHandle), and lists it.
bool Sweep::enter(DirHandle handle) {
  Level level{};
  level.handle = handle;
  level.pathLength = path_.size();
  level.namesBegin = level.namesEnd = level.nextName = names_.size();
  if (handle == kNoHandle) {
    level.unreadable = true;
    level.scanError = layer_.lastError();
    level.outOfHandles = layer_.outOfHandles();
  }
  if (!levels_.push(level)) return false;
  Level& self = levels_.back();
  state_.level++;
  traceEntry();
  if (handle == kNoHandle) return true;
  openCount_++;

  Listing listing{names_};
  switch (layer_.list(self.handle, path(), listing)) {
    case ListStatus::complete:
      break;
    case ListStatus::unreadable:
      self.unreadable = true;
      self.scanError = layer_.lastError();
      break;
    case ListStatus::noMemory:
      outOfMemory();
      self.outOfMemory = true;
      names_.truncate(self.namesBegin);
      break;
  }
  self.namesEnd = names_.size();
  self.remains = (listing.holdsOther || self.outOfMemory) ? 1 : 0;
  return true;
}

// Keeps the open directories within the budget, counting the one about to
// be opened. The oldest open one is never the deepest, which is still needed.
void Sweep::makeRoomForOneMore() {
  if (openCount_ < budget_ || openCount_ < 2) return;
  Level& oldest = levels_[oldestOpen_];
  if (!layer_.identify(oldest.handle, oldest.id)) oldest.id = DirectoryId{~0ull, ~0ull};
  layer_.close(oldest.handle);
  oldest.handle = kNoHandle;
  openCount_--;
  oldestOpen_++;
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
  if (removedUnopened(self)) return;
  makeRoomForOneMore();
  DirHandle handle =
      layer_.openChild(self.handle, nameAt(self.pathLength + 1), path());
  if (handle == kOutsideTree) {
    path_.truncate(self.pathLength);
    self.remains = 1;
    return;
  }
  std::size_t parentPathLength = self.pathLength;
  if (!enter(handle)) {
    if (handle != kNoHandle) layer_.close(handle);
    path_.truncate(parentPathLength);
    outOfMemory();
    levels_.back().remains = 1;
  }
}

// An empty subdirectory at path_ goes with one call before it is opened, and
// the lines are the ones its sweep would have printed. A refusal says
// nothing: the subdirectory is then opened and swept as usual.
bool Sweep::removedUnopened(Level& parent) {
  std::size_t depth = levels_.size();
  if (state_.listOnly || state_.dryRun || !optimism_.shouldTry(depth)) return false;
  OutputJournal::Hold hold(out_);
  bool removed = layer_.removeChild(parent.handle, nameAt(parent.pathLength + 1),
                                    path());
  optimism_.record(depth, removed);
  if (!removed) return false;
  state_.level++;
  traceEntry();
  out_.line(text::kRemoved, path());
  traceReturn();
  state_.level--;
  path_.truncate(parent.pathLength);
  return true;
}

bool Sweep::reopenParent(Level& parent, Level& child) {
  char saved = path_[parent.pathLength];
  path_[parent.pathLength] = '\0';
  DirHandle handle = layer_.openParent(child.handle, path());
  path_[parent.pathLength] = saved;
  DirectoryId id;
  if (handle != kNoHandle && layer_.identify(handle, id) && id == parent.id) {
    parent.handle = handle;
    openCount_++;
    oldestOpen_--;
    return true;
  }
  if (handle != kNoHandle) layer_.close(handle);
  return false;
}

// Removes the deepest level's directory, which is empty as far as the sweep
// saw, or with dryRun says that it would. An interrupt waits until the
// outcome's line is written.
void Sweep::remove(Level& self, Level* parent) {
  OutputJournal::Hold hold(out_);
  if (self.outOfHandles) {
    failed(text::kCantRemove, self.scanError);
    self.remains = 1;
    return;
  }
  RemoveStatus status;
  if (parent) {
    status = state_.dryRun ||
                     layer_.removeChild(parent->handle,
                                        nameAt(parent->pathLength + 1), path())
                 ? RemoveStatus::removed
                 : RemoveStatus::refused;
  } else {
    status = layer_.removeTop(path(), self.identified ? &self.id : nullptr,
                              state_.dryRun);
  }
  switch (status) {
    case RemoveStatus::removed:
      out_.line(state_.dryRun ? text::kWouldRemove : text::kRemoved, path());
      return;
    case RemoveStatus::refused:
      failed(text::kCantRemove, layer_.lastError());
      break;
    case RemoveStatus::moved:
      movedDuringSweep();
      break;
  }
  self.remains = 1;
}

// What becomes of the deepest level's directory, now that all below it is
// decided: it is reported, removed or previewed, or it stands.
void Sweep::decide(Level& self, Level* parent) {
  bool keep = !parent && (state_.keepTop || topNamesItself_);
  bool predicting = state_.listOnly || state_.dryRun || keep;
  if (self.unreadable && predicting) {
    failed(text::kCantScan, self.scanError);
    self.remains = 1;
  } else if (keep) {
    self.remains = 1;
  } else if (state_.listOnly) {
    if (self.remains == 0) out_.line(text::kFoundEmpty, path());
    self.remains = 1;
  } else if (self.remains == 0) {
    remove(self, parent);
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
  if (self.handle != kNoHandle) {
    layer_.close(self.handle);
    self.handle = kNoHandle;
    openCount_--;
  }

  if (!self.outOfMemory) decide(self, parent);

  traceReturn();
  state_.level--;
  names_.truncate(self.namesBegin);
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
    traceReturn();
    state_.level--;
    levels_.truncate(levels_.size() - 1);
  }
  return 1;
}

// Opens the path named on the command line and tells which directory it is.
// The decisions about the top are made on this handle, never on the path
// text again, so a link swapped in meanwhile can't redirect them.
DirHandle Sweep::openTop(DirectoryId& id) {
  DirHandle handle = layer_.openTop(path());
  if (handle != kNoHandle && !layer_.identify(handle, id)) {
    layer_.close(handle);
    return kNoHandle;
  }
  return handle;
}

int Sweep::run(const char* top) {
  topNamesItself_ = namesItself(top);
  if (!path_.append(top, std::strlen(top))) {
    outOfMemory();
    return 1;
  }
  DirectoryId id;
  DirHandle handle = openTop(id);
  budget_ = layer_.openBudget();  // a layer may share it out once it knows the tree
  if (handle != kNoHandle && layer_.isSystemRoot(id)) {
    layer_.close(handle);
    out_.line(text::kIgnoredRoot, top);
    state_.failureCount++;
    return 1;
  }
  if (!enter(handle)) {
    if (handle != kNoHandle) layer_.close(handle);
    outOfMemory();
    return 1;
  }
  levels_[0].id = id;
  levels_[0].identified = handle != kNoHandle;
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

int sweepDirectory(RunState& state, DirectoryLayer& layer, OutputJournal& out,
                   const char* path) {
  Sweep sweep(state, layer, out);
  return sweep.run(path);
}
