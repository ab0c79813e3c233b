/*
 * Rebuilds directories and junk files from restore-log records through a MetadataLayer.
 * restoreRecords keeps one record per path and kind, sorts them, and feeds a single Restore object
 * three passes in turn: directories, then junk files, then parents' times. Restore keeps the
 * handles of its last walk open, so the next path reuses the prefix they share. It remembers in
 * touched_ which parents the first two passes made something in, so the times pass acts only on
 * those. In a dry run it remembers in wouldMake_ what it would have made, and as the layer's
 * Shortfall it reports each field that could not be given back.
 */
#include "restore.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "path_rules.h"

namespace {

bool isSeparator(char c) { return std::strchr(pathSyntax().separators, c) != nullptr; }

// Where the last component of `path` starts.
std::size_t lastComponent(const std::string& path) {
  std::size_t at = path.size();
  while (at > 0 && !isSeparator(path[at - 1])) at--;
  return at;
}

// Counts separators, so a parent sorts before its children: "/a" has depth 1, "/a/b" has depth 2.
std::size_t depthOf(const std::string& path) {
  return static_cast<std::size_t>(std::count_if(path.begin(), path.end(), isSeparator));
}

// A directory's parent path: "/a/b" is "/a", "/b" is "/", "C:\b" is "C:\".
std::string parentOf(const std::string& path) {
  std::size_t end = lastComponent(path);
  if (end > 1 && path[end - 2] != ':') end--;
  return path.substr(0, end);
}

bool isBadName(const std::string& name) { return name.empty() || name == "." || name == ".."; }

class Restore final : public Shortfall {
 public:
  Restore(MetadataLayer& layer, Report& report, RunState& state, bool dryRun)
      : layer_(layer), report_(report), state_(state), dryRun_(dryRun) {}
  ~Restore() override { leaveAll(); }

  void directory(const LogRecord& record);
  void junk(const LogRecord& record);
  void times(const LogRecord& record);

  void lacks(const char* field, const char* name, int error) override;

 private:
  Result walk(const std::string& path, DirHandle& handle);
  void leaveAll();
  bool existing(DirHandle parent, const char* name, int& error);
  void say(EventKind kind, const std::string& path, int error = 0);
  void cantRestore(const std::string& path, int error);
  void made(const std::string& path, const std::string& parent, EventKind kind);

  MetadataLayer& layer_;
  Report& report_;
  RunState& state_;
  bool dryRun_;
  // The directories of the last walk, open: walked_[0, ends_[i]) is
  // opened_[i]. A sibling's walk opens only what differs.
  std::string walked_;
  std::vector<std::size_t> ends_;
  std::vector<DirHandle> opened_;
  std::unordered_set<std::string> touched_;  // something was made in these
  // Dry run only: paths reported as would-be-made, so that their children, whose parent walk fails
  // with notFound, are reported too.
  std::unordered_set<std::string> wouldMake_;
  const std::string* current_ = nullptr;     // the path lacks() speaks of
  // Set by lacks(): the item is then reported as restoredWithout rather than restored.
  bool short_ = false;
};

void Restore::say(EventKind kind, const std::string& path, int error) {
  Event event{kind};
  event.path = path.c_str();
  event.pathLength = path.size();
  event.error = error;
  report_.record(event);
}

void Restore::cantRestore(const std::string& path, int error) {
  say(EventKind::cantRestore, path, error);
  state_.errorCount++;
  state_.failureCount++;
}

// Reached from the layer during give, giveTimes or makeFile, while current_ points at the path
// being worked on; each missing field counts as both an error and a failure.
void Restore::lacks(const char* field, const char* name, int error) {
  Event event{EventKind::restoredWithout};
  event.path = current_->c_str();
  event.pathLength = current_->size();
  event.error = error;
  event.field = field;
  event.name = name;
  report_.record(event);
  state_.errorCount++;
  state_.failureCount++;
  short_ = true;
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
  // Counts the leading open directories that are ancestors of path, ending on a component
  // boundary: the next character must be a separator, or the end of the path, or the prefix itself
  // must end in a separator, as a root "/" does. With ends_ {1, 2, 4} from "/a/b", the path "/a/c"
  // keeps "/" and "/a", so kept is 2; "/ab" keeps only "/", since "/a" is followed there by 'b'.
  while (kept < ends_.size() && ends_[kept] <= path.size() &&
         path.compare(0, ends_[kept], walked_, 0, ends_[kept]) == 0 &&
         (ends_[kept] == path.size() || isSeparator(path[ends_[kept]]) ||
          isSeparator(path[ends_[kept] - 1]))) {
    kept++;
  }
  // Nothing is shared, or there was no walk yet: start again from the root, whose length in path
  // openRoot reports.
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
  // Closes the handles of the previous walk below the kept prefix, deepest first, so opened_ and
  // ends_ stay paired.
  while (opened_.size() > kept) {
    layer_.close(opened_.back());
    opened_.pop_back();
    ends_.pop_back();
  }
  // Only the first ends_.back() characters of walked_ are ever compared. They stay true of what is
  // open even if a step below fails and returns early, leaving the handles opened so far for the
  // next walk.
  walked_ = path;
  for (std::size_t at = ends_.back(); at < path.size();) {
    while (at < path.size() && isSeparator(path[at])) at++;
    std::size_t end = at;
    while (end < path.size() && !isSeparator(path[end])) end++;
    // Trailing separators end the walk without an empty component.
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
  // Only whether it opens matters, so the handle is closed at once; any failure other than
  // notFound is passed back in error.
  Opened there = layer_.openStep(parent, name);
  if (there.result.ok()) {
    layer_.close(there.handle);
    return true;
  }
  if (there.result.error != pathSyntax().notFound) error = there.result.error;
  return false;
}

void Restore::made(const std::string& path, const std::string& parent, EventKind kind) {
  // A short item was already reported by lacks(); its parent still counts as touched, since
  // something was made in it.
  if (!short_) say(kind, path);
  touched_.insert(parent);
}

void Restore::directory(const LogRecord& record) {
  std::string path(record.path.data(), record.path.size());
  std::string parent = parentOf(path);
  std::string name = path.substr(lastComponent(path));
  // A path ending in a separator yields an empty name, because lastComponent then returns its
  // size, and is refused.
  if (isBadName(name)) return cantRestore(path, pathSyntax().badName);
  DirHandle above;
  Result reached = walk(parent, above);
  if (!reached.ok()) {
    // In a dry run the parent may be missing only because it too would be made. Records run
    // shallow first, so that parent was handled already, and its children are reported as well.
    if (dryRun_ && reached.error == pathSyntax().notFound && wouldMake_.count(parent)) {
      wouldMake_.insert(path);
      return say(EventKind::wouldRestore, path);
    }
    return cantRestore(path, reached.error);
  }
  int error;
  if (dryRun_) {
    // An existing directory is left as it is, with no report.
    if (existing(above, name.c_str(), error)) return;
    if (error) return cantRestore(path, error);
    wouldMake_.insert(path);
    return say(EventKind::wouldRestore, path);
  }
  Opened dir = layer_.makeDirectory(above, name.c_str());
  if (!dir.result.ok()) {
    // Something already has this name. A directory there is kept silently; anything else fails
    // with the error existing() found, or with the exists error when existing() saw nothing there.
    if (dir.result.error != pathSyntax().exists) return cantRestore(path, dir.result.error);
    if (existing(above, name.c_str(), error)) return;
    return cantRestore(path, error ? error : dir.result.error);
  }
  // Set before give so that lacks() can name the path; short_ is reset for each item.
  current_ = &path;
  short_ = false;
  layer_.give(dir.handle, record.metadata, *this);
  layer_.close(dir.handle);
  made(path, parent, EventKind::restored);
}

void Restore::junk(const LogRecord& record) {
  std::string path(record.path.data(), record.path.size());
  std::string parent = parentOf(path);
  std::string name = path.substr(lastComponent(path));
  if (isBadName(name)) return cantRestore(path, pathSyntax().badName);
  DirHandle above;
  Result reached = walk(parent, above);
  if (!reached.ok()) {
    if (dryRun_ && reached.error == pathSyntax().notFound && wouldMake_.count(parent)) {
      return say(EventKind::wouldRestoreJunk, path);
    }
    return cantRestore(path, reached.error);
  }
  int error;
  if (dryRun_) {
    // Dry run: only a missing name would be made. An existing entry, or one that cannot be
    // checked, is passed over silently.
    if (!existing(above, name.c_str(), error) && !error) say(EventKind::wouldRestoreJunk, path);
    return;
  }
  current_ = &path;
  short_ = false;
  Result result = layer_.makeFile(above, name.c_str(), record.metadata, *this);
  if (result.ok()) return made(path, parent, EventKind::restoredJunk);
  // A junk file already there is left in place without a report.
  if (result.error != pathSyntax().exists) cantRestore(path, result.error);
}

// The times a directory had before the run, given back once something was
// made in it: making it changed them.
void Restore::times(const LogRecord& record) {
  std::string path(record.path.data(), record.path.size());
  // Only a directory something was made in needs its times back, and a dry run made nothing.
  if (dryRun_ || !touched_.count(path)) return;
  DirHandle dir;
  Result reached = walk(path, dir);
  if (!reached.ok()) return cantRestore(path, reached.error);
  current_ = &path;
  short_ = false;
  layer_.giveTimes(dir, record.metadata, *this);
}

// One record of each path of `kind`: the first or the last in the log.
std::vector<const LogRecord*> onePerPath(const std::vector<LogRecord>& records,
                                         RecordKind kind, bool first) {
  std::vector<const LogRecord*> found;
  std::unordered_set<std::string> seen;
  // Keeps the first record met for each path, so the direction of iteration decides whether the
  // earliest or the latest in the log wins. The pointers point into records, which must outlive
  // them.
  auto take = [&](const LogRecord& record) {
    if (record.kind != kind) return;
    if (seen.insert(std::string(record.path.data(), record.path.size())).second) {
      found.push_back(&record);
    }
  };
  if (first) {
    for (const LogRecord& record : records) take(record);
  } else {
    for (auto at = records.rbegin(); at != records.rend(); ++at) take(*at);
  }
  return found;
}

std::string pathOf(const LogRecord* record) {
  return std::string(record->path.data(), record->path.size());
}

}  // namespace

void restoreRecords(std::vector<LogRecord>& records, MetadataLayer& layer, Report& report,
                    RunState& state, bool dryRun) {
  auto shallowFirst = [](const LogRecord* a, const LogRecord* b) {
    std::string x = pathOf(a), y = pathOf(b);
    std::size_t dx = depthOf(x), dy = depthOf(y);
    // Depth first, then path order, so every parent is made before its children: "/a" (depth 1)
    // comes before "/a/b" and "/a/c" (depth 2).
    return dx != dy ? dx < dy : x < y;
  };
  // A directory or junk file as it was just before its latest removal. A
  // parent's times as they were before the first run of the log touched it:
  // a later run (or one that finished what a killed run began) found it
  // already changed.
  std::vector<const LogRecord*> directories = onePerPath(records, RecordKind::directory, false);
  std::vector<const LogRecord*> junk = onePerPath(records, RecordKind::junk, false);
  std::vector<const LogRecord*> times = onePerPath(records, RecordKind::times, true);
  std::sort(directories.begin(), directories.end(), shallowFirst);
  std::sort(junk.begin(), junk.end(), shallowFirst);
  // Times run deepest first, the reverse of the order things are made in.
  std::sort(times.begin(), times.end(),
            [&](const LogRecord* a, const LogRecord* b) { return shallowFirst(b, a); });
  Restore restore(layer, report, state, dryRun);
  // All directories come before any junk file, and both come before times, so no later make
  // changes times that were already given back.
  for (const LogRecord* record : directories) restore.directory(*record);
  for (const LogRecord* record : junk) restore.junk(*record);
  for (const LogRecord* record : times) restore.times(*record);
}
