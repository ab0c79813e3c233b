#include "journal/undo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/messages.h"
#include "base/path_rules.h"
#include "journal/log_file.h"
#include "journal/log_format.h"

namespace {

// How much of a journal's end is read for its end and undone records:
// they are short, and last.
constexpr long kTail = 1 << 16;

std::string nowUtc() {
  char time[64];
  utcNow(time, sizeof time);
  return time;
}

bool isPlain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("_@%+=:,./-", c) != nullptr;
}

// The arguments, each NUL-terminated, as a shell would take them back;
// control characters as "?", so that no line can be forged.
std::string commandLine(const Growable<char>& arguments) {
  std::string line;
  for (std::size_t at = 0; at < arguments.size();) {
    const char* argument = arguments.data() + at;
    std::size_t length = std::strlen(argument);
    at += length + 1;
    if (!line.empty()) line += ' ';
    bool plain = length > 0 && std::all_of(argument, argument + length, isPlain);
    if (!plain) line += '\'';
    for (std::size_t i = 0; i < length; i++) {
      unsigned char c = static_cast<unsigned char>(argument[i]);
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
      }
    }
    if (!plain) line += '\'';
  }
  return line;
}

// The first line of `file`, without its line feed.
bool firstLine(std::FILE* file, std::string& line) {
  line.clear();
  for (int c; (c = std::getc(file)) != EOF;) {
    if (c == '\n') return true;
    if (line.size() >= kMostLogLine) return false;
    line += static_cast<char>(c);
  }
  return false;
}

// What the first and last lines of a journal say of its run.
bool readRun(std::FILE* file, KeptRun& run) {
  std::string line;
  LogRecord record;
  if (!firstLine(file, line) || !parseRecord(line.data(), line.size(), record) ||
      record.kind != RecordKind::header) {
    return false;
  }
  run.time = record.time.data() ? record.time.data() : "";
  run.command = commandLine(record.command);
  long headerEnd = std::ftell(file);
  if (std::fseek(file, 0, SEEK_END) != 0) return false;
  long size = std::ftell(file);
  long from = std::max(headerEnd, size - kTail);
  if (size < 0 || std::fseek(file, from, SEEK_SET) != 0) return false;
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  tail.resize(std::fread(tail.data(), 1, tail.size(), file));
  // A line cut by where the tail starts is passed over.
  std::size_t start = from == headerEnd ? 0 : tail.find('\n');
  if (start == std::string::npos) return true;
  if (from != headerEnd) start++;
  for (std::size_t end; (end = tail.find('\n', start)) != std::string::npos; start = end + 1) {
    if (!parseRecord(tail.data() + start, end - start, record)) continue;
    if (record.kind == RecordKind::end) {
      run.ended = true;
      run.endTime = record.time.data() ? record.time.data() : "";
      run.removed = record.removed;
      run.removedJunk = record.removedJunk;
    } else if (record.kind == RecordKind::undone || record.kind == RecordKind::undoing) {
      // An undo that began after the last one ended, and did not end,
      // leaves the run not undone.
      run.undone = record.kind == RecordKind::undone;
    }
  }
  return true;
}

// What journal `name` says of its run, added to `run`: the first journal
// read gives the run's start and command; the run has ended, and is undone,
// when each of its journals says so. A journal that can't be read, or whose
// header can't, is not the run's.
void addJournal(JournalStore& store, const std::string& name, KeptRun& run) {
  int error;
  std::FILE* file = store.read(name.c_str(), error);
  if (!file) return;
  KeptRun journal;
  bool known = readRun(file, journal);
  std::fclose(file);
  if (!known) return;
  bool first = run.journals.empty();
  run.journals.push_back(name);
  if (first) {
    run.time = journal.time;
    run.command = journal.command;
  }
  run.ended = journal.ended && (first || run.ended);
  run.undone = journal.undone && (first || run.undone);
  run.endTime = std::max(run.endTime, journal.endTime);
  run.removed += journal.removed;
  run.removedJunk += journal.removedJunk;
}

std::string shortTime(const std::string& time) {
  return time.size() >= 19 ? time.substr(0, 19) + "Z" : time;
}

}  // namespace

namespace {

// The journals of one run: its own, then its parts by number.
struct RunFiles {
  std::vector<std::pair<int, std::string>> journals;  // part (0: the run's own), name
  std::uint64_t bytes = 0;
};

// The runs of `files`, by their journals' names.
std::map<std::string, RunFiles> byRun(const std::vector<JournalFile>& files) {
  std::map<std::string, RunFiles> runs;
  for (const JournalFile& file : files) {
    std::string run = file.name;
    int part = 0;
    isJournalPart(file.name.c_str(), run, part);
    RunFiles& of = runs[run];
    of.journals.emplace_back(part, file.name);
    of.bytes += file.bytes;
  }
  for (auto& [run, of] : runs) std::sort(of.journals.begin(), of.journals.end());
  return runs;
}

}  // namespace

std::vector<std::string> journalsToPrune(std::vector<JournalFile> files, const std::string& own,
                                         const JournalBounds& bounds) {
  std::map<std::string, RunFiles> runs = byRun(files);
  std::string ownRun = runOfJournal(own);
  auto found = runs.find(ownRun);
  std::size_t kept = found != runs.end() ? 1 : 0;
  std::uint64_t bytes = found != runs.end() ? found->second.bytes : 0;
  std::vector<const RunFiles*> pruned;
  bool full = false;
  for (auto at = runs.rbegin(); at != runs.rend(); ++at) {  // newest first
    if (at->first == ownRun) continue;
    full = full || kept + 1 > bounds.runs || bytes + at->second.bytes > bounds.bytes;
    if (full) {
      pruned.push_back(&at->second);
    } else {
      kept++;
      bytes += at->second.bytes;
    }
  }
  std::vector<std::string> names;
  for (auto at = pruned.rbegin(); at != pruned.rend(); ++at) {
    for (const auto& journal : (*at)->journals) names.push_back(journal.second);
  }
  return names;
}

bool RunJournal::start(int argc, char** argv, std::string& why) {
  if (store_.open(true, why) != JournalStore::Opening::opened) return false;
  std::intptr_t handle;
  if (!store_.create(nowUtc().c_str(), name_, handle, why)) return false;
  run_ = name_;
  return begin(handle, argc, argv, nullptr, 0, why);
}

bool RunJournal::startPart(const std::string& runName, int part, int argc, char** argv,
                           std::string& why) {
  if (store_.open(true, why) != JournalStore::Opening::opened) return false;
  std::string name = journalPartName(runName, part);
  if (name.empty()) {
    why = store_.where() + ": " + store_.explain(EINVAL);
    return false;
  }
  std::intptr_t handle;
  if (!store_.createNamed(name, handle, why)) return false;
  name_ = name;
  run_ = runName;
  return begin(handle, argc, argv, runName.c_str(), part, why);
}

// The header, into the journal just made; else the journal goes again.
bool RunJournal::begin(std::intptr_t handle, int argc, char** argv, const char* run, int part,
                       std::string& why) {
  if (int error = log_.adopt(handle, argc, argv, run, part)) {
    why = store_.where() + ": " + store_.explain(error);
    // The file is closed first: the store removes no journal held open.
    log_.finish();
    store_.remove(name_.c_str());
    return false;
  }
  return true;
}

void RunJournal::record(const Event& event) {
  if (removalSeen_) return;
  if (event.kind != EventKind::removed && event.kind != EventKind::removedJunk) return;
  removalSeen_ = true;
  prune();
}

int RunJournal::finish(const Counts& counts, bool partsRemoved) {
  std::int64_t removed = counts.of(EventKind::removed);
  std::int64_t removedJunk = counts.of(EventKind::removedJunk);
  bool kept = removed + removedJunk > 0 || partsRemoved;
  // Without its end the journal reads as a run stopped early: kept.
  if (kept) log_.end(removed, removedJunk);
  int error = log_.finish();
  if (kept) {
    prune();
  } else {
    store_.remove(name_.c_str());
  }
  return error;
}

void RunJournal::prune() {
  std::vector<JournalFile> files;
  int error;
  if (!store_.list(files, error)) return;
  for (const std::string& name : journalsToPrune(files, run_, bounds_)) {
    store_.remove(name.c_str());
  }
}

bool keptRuns(JournalStore& store, std::vector<KeptRun>& runs, std::string& why) {
  runs.clear();
  switch (store.open(false, why)) {
    case JournalStore::Opening::opened: break;
    case JournalStore::Opening::missing: return true;
    case JournalStore::Opening::refused: return false;
  }
  std::vector<JournalFile> files;
  int error;
  if (!store.list(files, error)) {
    why = store.where() + ": " + store.explain(error);
    return false;
  }
  std::map<std::string, RunFiles> byName = byRun(files);
  for (auto at = byName.rbegin(); at != byName.rend(); ++at) {  // newest first
    KeptRun run;
    run.name = at->first;
    for (const auto& journal : at->second.journals) addJournal(store, journal.second, run);
    // A run that removed nothing has nothing to undo.
    if (!run.journals.empty() && !(run.ended && run.removed + run.removedJunk == 0)) {
      runs.push_back(run);
    }
  }
  return true;
}

std::vector<std::pair<std::size_t, std::size_t>> ranAtOnce(const std::vector<KeptRun>& runs) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges(runs.size(), {0, 0});
  std::size_t oldest = runs.size();  // of the runs at once so far, by index
  std::string latestEnd;
  auto close = [&](std::size_t newest) {
    for (std::size_t i = newest; oldest < runs.size() && oldest > newest && i <= oldest; i++) {
      ranges[i] = {newest + 1, oldest + 1};
    }
  };
  for (std::size_t i = runs.size(); i-- > 0;) {  // oldest first
    const KeptRun& run = runs[i];
    if (latestEnd.empty() || !(run.time < latestEnd)) {
      close(i + 1);
      oldest = i;
      latestEnd.clear();
    }
    if (run.ended && run.endTime > latestEnd) latestEnd = run.endTime;
  }
  close(0);
  return ranges;
}

int printHistory(JournalStore& store, OutputJournal& out) {
  std::vector<KeptRun> runs;
  std::string why;
  if (!keptRuns(store, runs, why)) {
    std::fprintf(stderr, text::kCantReadJournals, why.c_str());
    return 1;
  }
  std::vector<std::pair<std::size_t, std::size_t>> ranges = ranAtOnce(runs);
  for (std::size_t i = runs.size(); i-- > 0;) {
    const KeptRun& run = runs[i];
    char removed[160];
    if (!run.ended) {
      std::snprintf(removed, sizeof removed, "%s", text::kHistoryStopped);
    } else if (run.removedJunk) {
      std::snprintf(removed, sizeof removed, text::kHistoryRemovedJunk,
                    static_cast<long long>(run.removed), static_cast<long long>(run.removedJunk));
    } else {
      std::snprintf(removed, sizeof removed, text::kHistoryRemoved,
                    static_cast<long long>(run.removed));
    }
    if (ranges[i].first) {
      std::size_t length = std::strlen(removed);
      std::snprintf(removed + length, sizeof removed - length, text::kHistoryAtOnce,
                    ranges[i].first, ranges[i].second);
    }
    out.line(text::kHistoryLine, static_cast<unsigned long>(i + 1), shortTime(run.time).c_str(),
             removed, run.undone ? text::kHistoryUndone : "", run.command.c_str());
  }
  return 0;
}

bool runsToUndo(JournalStore& store, long first, long last, std::vector<KeptRun>& chosen) {
  std::vector<KeptRun> runs;
  std::string why;
  if (!keptRuns(store, runs, why)) {
    std::fprintf(stderr, text::kCantReadJournals, why.c_str());
    return false;
  }
  if (runs.empty()) {
    std::fprintf(stderr, text::kNoRunToUndo, store.where().c_str());
    return false;
  }
  if (last < first) std::swap(first, last);
  if (static_cast<unsigned long>(last) > runs.size()) {
    std::fprintf(stderr, text::kNoSuchRun, last, runs.size(), store.where().c_str());
    return false;
  }
  chosen.assign(runs.begin() + (first - 1), runs.begin() + last);
  std::reverse(chosen.begin(), chosen.end());
  return true;
}

std::FILE* openJournal(JournalStore& store, const std::string& name, std::string& path) {
  path = store.where() + pathSyntax().separator + name;
  int error;
  std::FILE* file = store.read(name.c_str(), error);
  if (!file) std::fprintf(stderr, text::kCantReadLog, path.c_str(), store.explain(error).c_str());
  return file;
}

namespace {

// Appends the mark `kind` to journal `name`, made durable.
void mark(JournalStore& store, const std::string& name, RecordKind kind) {
  std::intptr_t handle;
  if (store.append(name.c_str(), handle) != 0) return;
  LogFile file;
  if (file.adopt(handle) != 0) return;
  Growable<char> line;
  if (appendUndoMark(line, kind, nowUtc().c_str())) file.append(line.data(), line.size());
  file.sync();
}

}  // namespace

void markUndone(JournalStore& store, const KeptRun& run) {
  if (run.undone) return;
  for (const std::string& name : run.journals) mark(store, name, RecordKind::undone);
}

void UndoMarks::beforeFirstChange() {
  for (const KeptRun& run : runs_) {
    for (const std::string& name : run.journals) mark(store_, name, RecordKind::undoing);
  }
}
