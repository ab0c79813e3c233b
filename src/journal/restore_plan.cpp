#include "journal/restore_plan.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "base/path_rules.h"

namespace {

std::size_t depthOf(const std::string& path) {
  return static_cast<std::size_t>(std::count_if(path.begin(), path.end(), isSeparator));
}

// A path as this platform compares names: folded where case does not count.
std::string comparable(const std::string& path) {
  if (!pathSyntax().ignoresCase) return path;
  Growable<char> folded;
  if (!appendFolded(path.data(), path.size(), folded)) throw std::bad_alloc();
  return std::string(folded.data(), folded.size());
}

// Both as comparable() gives them.
bool atOrBelow(const std::string& path, const std::string& tree) {
  if (tree.empty() || path.size() < tree.size() || path.compare(0, tree.size(), tree) != 0) {
    return false;
  }
  return path.size() == tree.size() || isSeparator(path[tree.size()]) ||
         isSeparator(tree.back());
}

struct Run {
  std::size_t from = 0;  // its records: [from, to)
  std::size_t to = 0;
  std::vector<std::string> trees;  // comparable
  bool resumed = false;
};

// What a run's lines say of it: its trees, and whether an undo of it began
// (undoing) that nothing says ended (undone).
Run runAt(const std::vector<LogRecord>& records, std::size_t from) {
  Run run;
  run.from = from;
  int version = records[from].version;
  std::size_t at = from + 1;
  for (; at < records.size() && records[at].kind != RecordKind::header; at++) {
    const LogRecord& record = records[at];
    bool ownTree = version < 3 && !record.joined &&
                   (record.kind == RecordKind::directory || record.kind == RecordKind::junk);
    if (record.kind == RecordKind::tree || ownTree) {
      run.trees.push_back(comparable(pathOf(record)));
    }
    if (record.kind == RecordKind::undoing) run.resumed = true;
    if (record.kind == RecordKind::undone) run.resumed = false;
  }
  run.to = at;
  return run;
}

bool within(const Run& run, const std::string& path, bool orParent) {
  std::string compared = comparable(path);
  for (const std::string& tree : run.trees) {
    if (atOrBelow(compared, tree)) return true;
    std::string_view parent(tree.data(), parentLength(tree.data(), tree.size()));
    if (orParent && compared == parent) return true;
  }
  return false;
}

using Chosen = std::unordered_map<std::string, PlannedRecord>;

// The directory and junk records of `run` whose removal happened, each
// path's last: a kept note takes back the last record of its path.
void chooseRemovals(const std::vector<LogRecord>& records, const Run& run, Chosen& chosen) {
  std::unordered_map<std::string, std::vector<const LogRecord*>> standing;
  for (std::size_t at = run.from; at < run.to; at++) {
    const LogRecord& record = records[at];
    if (record.kind == RecordKind::directory || record.kind == RecordKind::junk) {
      standing[pathOf(record)].push_back(&record);
    } else if (record.kind == RecordKind::kept) {
      auto found = standing.find(pathOf(record));
      if (found != standing.end() && !found->second.empty()) found->second.pop_back();
    }
  }
  for (auto& [path, stack] : standing) {
    if (stack.empty() || chosen.count(path)) continue;
    chosen[path] = PlannedRecord{stack.back(), within(run, path, false), run.resumed};
  }
}

// Whether times record `a` of a directory was read before `b`, of another
// run: each run writes a directory's times before its own first change
// there, but runs that met may each have read them after the other's. The
// status change time tells which read saw the directory first; without it,
// the earlier run's.
bool readFirst(const LogRecord& a, const LogRecord& b) {
  const Metadata& x = a.metadata;
  const Metadata& y = b.metadata;
  bool told = (x.has & y.has & Metadata::kStatusChange) != 0;
  return told && x.changed < y.changed;
}

// Each directory's times as they were before the first change any of the
// runs made there: of one run, its first record of them.
void chooseTimes(const std::vector<LogRecord>& records, const Run& run, Chosen& chosen) {
  Chosen own;
  for (std::size_t at = run.from; at < run.to; at++) {
    const LogRecord& record = records[at];
    if (record.kind != RecordKind::times) continue;
    std::string path = pathOf(record);
    if (!own.count(path)) own[path] = PlannedRecord{&record, within(run, path, true), run.resumed};
  }
  for (auto& [path, planned] : own) {
    auto found = chosen.find(path);
    if (found == chosen.end() || readFirst(*planned.record, *found->second.record)) {
      chosen[path] = planned;
    }
  }
}

// The records in the order of their paths' depth, then of their paths:
// parents before children, or (`deepestFirst`) children before parents.
// Each path's depth is counted once, not in every comparison.
std::vector<PlannedRecord> inOrder(const Chosen& chosen, bool junk, bool deepestFirst) {
  struct Keyed {
    std::size_t depth;
    const std::string* path;
    PlannedRecord planned;
  };
  std::vector<Keyed> keyed;
  for (const auto& [path, planned] : chosen) {
    if ((planned.record->kind == RecordKind::junk) == junk) {
      keyed.push_back(Keyed{depthOf(path), &path, planned});
    }
  }
  std::sort(keyed.begin(), keyed.end(), [deepestFirst](const Keyed& a, const Keyed& b) {
    const Keyed& first = deepestFirst ? b : a;
    const Keyed& then = deepestFirst ? a : b;
    if (first.depth != then.depth) return first.depth < then.depth;
    return *first.path < *then.path;
  });
  std::vector<PlannedRecord> ordered;
  ordered.reserve(keyed.size());
  for (const Keyed& at : keyed) ordered.push_back(at.planned);
  return ordered;
}

}  // namespace

std::string pathOf(const LogRecord& record) {
  return std::string(record.path.data(), record.path.size());
}

RestorePlan planRestore(const std::vector<LogRecord>& records) {
  Chosen removals, times;
  for (std::size_t at = 0; at < records.size();) {
    if (records[at].kind != RecordKind::header) {
      at++;
      continue;
    }
    Run run = runAt(records, at);
    chooseRemovals(records, run, removals);
    chooseTimes(records, run, times);
    at = run.to;
  }
  RestorePlan plan;
  plan.directories = inOrder(removals, false, false);
  plan.junk = inOrder(removals, true, false);
  plan.times = inOrder(times, false, true);
  return plan;
}
