#include "journal/restore.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "base/interrupts.h"
#include "base/path_rules.h"
#include "journal/restore_plan.h"

namespace {

bool isBadName(const std::string& name) { return name.empty() || name == "." || name == ".."; }

class Restore final : public Shortfall {
 public:
  Restore(MetadataLayer& layer, Report& report, bool dryRun, RestoreHooks& hooks)
      : layer_(layer), report_(report), dryRun_(dryRun), hooks_(hooks) {}
  ~Restore() override { leaveAll(); }

  void directory(const PlannedRecord& planned);
  void junk(const PlannedRecord& planned);
  void times(const PlannedRecord& planned);

  void lacks(const char* field, const char* name, int error) override;

 private:
  // The entry a record names, and the parent it is made in, reached.
  struct Place {
    std::string path, parent, name;
    DirHandle above = kNoHandle;
  };

  bool reach(const PlannedRecord& planned, Place& place, EventKind wouldMake);
  Result walk(const std::string& path, DirHandle& handle);
  void leaveAll();
  bool existing(DirHandle parent, const char* name, int& error);
  void makeDirectory(const Place& place, const Metadata& metadata);
  void makeJunk(const Place& place, const Metadata& metadata);
  bool name(const Place& place, Opened made, const std::string& temporary, bool directory);
  void beforeChange(const Place& place);
  void reportEvent(EventKind kind, const std::string& path, int error = 0);
  void cantRestore(const std::string& path, int error);

  MetadataLayer& layer_;
  Report& report_;
  bool dryRun_;
  RestoreHooks& hooks_;
  bool changed_ = false;  // hooks_.beforeFirstChange() was called
  // The directories of the last walk, open: walked_[0, ends_[i]) is
  // opened_[i]. A sibling's walk opens only what differs.
  std::string walked_;
  std::vector<std::size_t> ends_;
  std::vector<DirHandle> opened_;
  // Something was made in these (or, of an undo to finish, may have been):
  // they get their times back last.
  std::unordered_set<std::string> touched_;
  std::unordered_set<std::string> wouldMake_;
  const std::string* current_ = nullptr;  // the path lacks() speaks of
  bool lacked_ = false;  // it lacks a field: said, so it is not reported restored
};

void Restore::reportEvent(EventKind kind, const std::string& path, int error) {
  Event event{kind};
  event.path = path.c_str();
  event.pathLength = path.size();
  event.error = error;
  report_.record(event);
}

void Restore::cantRestore(const std::string& path, int error) {
  reportEvent(EventKind::cantRestore, path, error);
}

void Restore::lacks(const char* field, const char* name, int error) {
  Event event{EventKind::restoredWithout};
  event.path = current_->c_str();
  event.pathLength = current_->size();
  event.error = error;
  event.field = field;
  event.name = name;
  report_.record(event);
  lacked_ = true;
}

void Restore::leaveAll() {
  for (DirHandle handle : opened_) layer_.close(handle);
  opened_.clear();
  ends_.clear();
  walked_.clear();
}

// Opens the directory at `path` from its root, one component at a time,
// following no link.
Result Restore::walk(const std::string& path, DirHandle& handle) {
  std::size_t kept = 0;
  while (kept < ends_.size() && ends_[kept] <= path.size() &&
         path.compare(0, ends_[kept], walked_, 0, ends_[kept]) == 0 &&
         (ends_[kept] == path.size() || isSeparator(path[ends_[kept]]) ||
          isSeparator(path[ends_[kept] - 1]))) {
    kept++;
  }
  if (kept == 0) {
    leaveAll();
    std::size_t rootLength = 0;
    Opened root = layer_.openRoot(path.c_str(), rootLength);
    if (!root.result.ok()) return root.result;
    walked_ = path.substr(0, rootLength);
    ends_.push_back(rootLength);
    opened_.push_back(root.handle);
    kept = 1;
  }
  while (opened_.size() > kept) {
    layer_.close(opened_.back());
    opened_.pop_back();
    ends_.pop_back();
  }
  walked_ = path;
  for (std::size_t at = ends_.back(); at < path.size();) {
    while (at < path.size() && isSeparator(path[at])) at++;
    std::size_t end = at;
    while (end < path.size() && !isSeparator(path[end])) end++;
    if (end == at) break;
    std::string name = path.substr(at, end - at);
    if (isBadName(name)) return Result{Outcome::failed, pathSyntax().badName};
    Opened next = layer_.openStep(opened_.back(), name.c_str());
    if (!next.result.ok()) return next.result;
    opened_.push_back(next.handle);
    ends_.push_back(end);
    at = end;
  }
  handle = opened_.back();
  return Result{};
}

// Whether `name` in `parent` is a directory already (true), or missing
// (false, error 0), or something else, or reached through a link (error).
bool Restore::existing(DirHandle parent, const char* name, int& error) {
  error = 0;
  Opened there = layer_.openStep(parent, name);
  if (there.result.ok()) {
    layer_.close(there.handle);
    return true;
  }
  if (there.result.error != pathSyntax().notFound) error = there.result.error;
  return false;
}

// The record's place, its parent walked to: false when it can't be made
// there, which has been said (or, in a preview, that it would be made
// with the parent a record before it would make).
bool Restore::reach(const PlannedRecord& planned, Place& place, EventKind wouldMake) {
  place.path = pathOf(*planned.record);
  place.parent = place.path.substr(0, parentLength(place.path.data(), place.path.size()));
  place.name = place.path.substr(lastNameStart(place.path.data(), place.path.size()));
  if (!planned.within) {
    cantRestore(place.path, pathSyntax().outsideTrees);
    return false;
  }
  if (isBadName(place.name)) {
    cantRestore(place.path, pathSyntax().badName);
    return false;
  }
  Result reached = walk(place.parent, place.above);
  if (reached.ok()) return true;
  if (dryRun_ && reached.error == pathSyntax().notFound && wouldMake_.count(place.parent)) {
    if (wouldMake == EventKind::wouldRestore) wouldMake_.insert(place.path);
    reportEvent(wouldMake, place.path);
  } else {
    cantRestore(place.path, reached.error);
  }
  return false;
}

void Restore::directory(const PlannedRecord& planned) {
  Place place;
  if (!reach(planned, place, EventKind::wouldRestore)) return;
  int error;
  if (existing(place.above, place.name.c_str(), error)) {
    // Of an undo to finish, maybe made by it: its parent's times are
    // given back too.
    if (planned.resumed && !dryRun_) touched_.insert(place.parent);
    return;
  }
  if (error) return cantRestore(place.path, error);
  if (!dryRun_) return makeDirectory(place, planned.record->metadata);
  wouldMake_.insert(place.path);
  reportEvent(EventKind::wouldRestore, place.path);
}

void Restore::junk(const PlannedRecord& planned) {
  Place place;
  if (!reach(planned, place, EventKind::wouldRestoreJunk)) return;
  Result there = layer_.lookUp(place.above, place.name.c_str());
  if (there.ok()) {
    if (planned.resumed && !dryRun_) touched_.insert(place.parent);
    return;
  }
  if (there.error != pathSyntax().notFound) return cantRestore(place.path, there.error);
  if (!dryRun_) return makeJunk(place, planned.record->metadata);
  reportEvent(EventKind::wouldRestoreJunk, place.path);
}

void Restore::beforeChange(const Place& place) {
  if (!changed_) hooks_.beforeFirstChange();
  changed_ = true;
  touched_.insert(place.parent);
  current_ = &place.path;
  lacked_ = false;
}

// Made under its temporary name, or taken over there when a restore that
// was stopped left it empty; given its metadata; then named.
void Restore::makeDirectory(const Place& place, const Metadata& metadata) {
  std::string temporary = temporaryName(place.name);
  beforeChange(place);
  Opened made = layer_.makeDirectory(place.above, temporary.c_str());
  if (!made.result.ok() && made.result.error == pathSyntax().exists) {
    made = layer_.openEmpty(place.above, temporary.c_str());
  }
  if (!made.result.ok()) return cantRestore(place.path, made.result.error);
  layer_.give(made.handle, metadata, *this);
  if (name(place, made, temporary, true) && !lacked_) reportEvent(EventKind::restored, place.path);
}

// A file left under the temporary name by a restore that was stopped
// holds what it had written by then: it is made again.
void Restore::makeJunk(const Place& place, const Metadata& metadata) {
  std::string temporary = temporaryName(place.name);
  beforeChange(place);
  Opened made = layer_.makeFile(place.above, temporary.c_str(), metadata, *this);
  if (!made.result.ok() && made.result.error == pathSyntax().exists &&
      layer_.discard(place.above, temporary.c_str(), false).ok()) {
    lacked_ = false;
    made = layer_.makeFile(place.above, temporary.c_str(), metadata, *this);
  }
  if (!made.result.ok()) return cantRestore(place.path, made.result.error);
  if (name(place, made, temporary, false) && !lacked_) reportEvent(EventKind::restoredJunk, place.path);
}

// Renames what was made to its own name; where something took that name
// meanwhile, what was made goes, and what is there is left as it is.
bool Restore::name(const Place& place, Opened made, const std::string& temporary,
                   bool directory) {
  Result named = layer_.rename(place.above, made.handle, temporary.c_str(), place.name.c_str());
  layer_.close(made.handle);
  if (named.ok()) return true;
  layer_.discard(place.above, temporary.c_str(), directory);
  if (named.error != pathSyntax().exists) cantRestore(place.path, named.error);
  return false;
}

// The times a directory had before the run, given back once something was
// made in it: making it changed them.
void Restore::times(const PlannedRecord& planned) {
  std::string path = pathOf(*planned.record);
  if (!planned.within) return cantRestore(path, pathSyntax().outsideTrees);
  if (dryRun_ || !touched_.count(path)) return;
  DirHandle dir;
  Result reached = walk(path, dir);
  if (!reached.ok()) return cantRestore(path, reached.error);
  current_ = &path;
  lacked_ = false;
  layer_.giveTimes(dir, planned.record->metadata, *this);
}

}  // namespace

bool RestoreHooks::stopNow() { return interruptPending() != 0; }

std::string temporaryName(const std::string& name) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  char text[40];
  std::snprintf(text, sizeof text, ".dustr-restoring-%016llx",
                static_cast<unsigned long long>(hash));
  return text;
}

bool restoreRecords(const std::vector<LogRecord>& records, MetadataLayer& layer,
                    Report& report, bool dryRun, RestoreHooks* hooks) {
  RestoreHooks interrupts;
  RestoreHooks& asked = hooks ? *hooks : interrupts;
  RestorePlan plan = planRestore(records);
  Restore restore(layer, report, dryRun, asked);
  bool stopped = false;
  for (const PlannedRecord& planned : plan.directories) {
    if ((stopped = asked.stopNow())) break;
    restore.directory(planned);
  }
  for (std::size_t i = 0; !stopped && i < plan.junk.size(); i++) {
    if ((stopped = asked.stopNow())) break;
    restore.junk(plan.junk[i]);
  }
  for (const PlannedRecord& planned : plan.times) restore.times(planned);
  return !stopped;
}
