// A run's journal in parts, as dustr-mpi's ranks keep it: the parts' names,
// what each part's header says, and that the parts belong to their run:
// pruned with it, shown with it as one run with what all of them removed,
// read and marked with it by an undo.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "event_recorder.h"
#include "fake_directory_layer.h"
#include "fake_metadata_layer.h"
#include "journal/journal_store.h"
#include "journal/log_reader.h"
#include "journal/restore.h"
#include "journal/restore_log.h"
#include "journal/undo.h"
#include "output/tally.h"
#include "string_sink.h"

namespace {

std::string nameAt(int second, unsigned long pid = 4242) {
  char time[64];
  std::snprintf(time, sizeof time, "2024-05-01T10:22:%02d.123456789Z", second);
  return journalName(time, pid);
}

TEST(JournalParts, NamedAfterTheirRunAndSortedRightAfterIt) {
  std::string run = nameAt(3);
  EXPECT_EQ(journalPartName(run, 1), "run-20240501T102203.123456789Z-4242.part-1.jsonl");
  EXPECT_EQ(journalPartName(run, 12), "run-20240501T102203.123456789Z-4242.part-12.jsonl");
  for (int part : {1, 2, 10, 999999999}) {
    std::string name = journalPartName(run, part);
    EXPECT_TRUE(isJournalName(name.c_str())) << name;
    std::string of;
    int number = 0;
    EXPECT_TRUE(isJournalPart(name.c_str(), of, number)) << name;
    EXPECT_EQ(of, run);
    EXPECT_EQ(number, part);
    EXPECT_EQ(runOfJournal(name), run);
    // After its run, before any run that started later, also one whose
    // process id begins with the same digits.
    EXPECT_LT(run, name);
    EXPECT_LT(name, nameAt(4));
    EXPECT_LT(name, nameAt(3, 42420));
  }
  std::string of = "unchanged";
  int number = -1;
  EXPECT_FALSE(isJournalPart(run.c_str(), of, number));
  EXPECT_EQ(of, "unchanged");
  EXPECT_EQ(runOfJournal(run), run);
  EXPECT_EQ(journalPartName(run, 0), "");
  EXPECT_EQ(journalPartName(run, -1), "");
  EXPECT_EQ(journalPartName("notes.jsonl", 1), "");
  EXPECT_EQ(journalPartName(journalPartName(run, 1), 2), "");
  const std::string base = "run-20240501T102203.123456789Z-4242";
  for (std::string other : {".part-0.jsonl", ".part-01.jsonl", ".part-.jsonl", ".part-1x.jsonl",
                            ".part--1.jsonl", ".part-1.part-2.jsonl", ".part-1234567890.jsonl",
                            ".part-1.jsonl~", ".Part-1.jsonl", "part-1.jsonl", ".part-1"}) {
    std::string name = base + other;
    EXPECT_FALSE(isJournalName(name.c_str())) << name;
    EXPECT_FALSE(isJournalPart(name.c_str(), of, number)) << name;
  }
  for (const char* other : {"run-20240501T102203.123456789Z-.part-1.jsonl",
                            "run-2024050xT102203.123456789Z-7.part-1.jsonl", ".part-1.jsonl"}) {
    EXPECT_FALSE(isJournalName(other)) << other;
  }
}

std::vector<JournalFile> filesOf(const std::vector<std::pair<std::string, std::uint64_t>>& sized) {
  std::vector<JournalFile> files;
  for (const auto& [name, bytes] : sized) files.push_back(JournalFile{name, bytes});
  std::reverse(files.begin(), files.end());  // in no order, as a listing gives them
  return files;
}

// A run counts once with all its parts, with the bytes of all of them, and
// goes whole; its own run is never pruned, also when a part prunes.
TEST(JournalParts, ARunIsPrunedWithItsParts) {
  std::string p1a = journalPartName(nameAt(1), 1), p1b = journalPartName(nameAt(1), 2);
  std::string p2 = journalPartName(nameAt(2), 1), p3 = journalPartName(nameAt(3), 7);
  // Run 3 has lost its own journal: its part is the run.
  std::vector<JournalFile> files = filesOf({{nameAt(0), 10}, {nameAt(1), 10}, {p1a, 10},
                                            {p1b, 10}, {nameAt(2), 10}, {p2, 10}, {p3, 10}});
  struct Case {
    std::size_t runs;
    std::uint64_t bytes;
    std::string own;
    std::vector<std::string> pruned;
  } cases[] = {
      {4, 1000, nameAt(2), {}},
      {3, 1000, nameAt(2), {nameAt(0)}},
      {2, 1000, nameAt(2), {nameAt(0), nameAt(1), p1a, p1b}},
      {2, 1000, p2, {nameAt(0), nameAt(1), p1a, p1b}},
      {1, 1000, p1b, {nameAt(0), nameAt(2), p2, p3}},
      // 10 of run 3 and 20 of run 2 fit; run 1's 30 does not.
      {20, 59, nameAt(3), {nameAt(0), nameAt(1), p1a, p1b}},
      // Its own run stays, however large.
      {20, 5, p1a, {nameAt(0), nameAt(2), p2, p3}},
  };
  for (const Case& c : cases) {
    JournalBounds bounds;
    bounds.runs = c.runs;
    bounds.bytes = c.bytes;
    EXPECT_EQ(journalsToPrune(files, c.own, bounds), c.pruned) << c.runs << " " << c.own;
  }
}

// A store over a directory of its own, as the platform's keeps one: a
// journal being written is held (flock), and is not removed then.
class DirectoryStore final : public JournalStore {
 public:
  DirectoryStore() {
    const char* dir = std::getenv("TMPDIR");
    where_ = std::string(dir ? dir : "/tmp") + "/dustr-parts-test.XXXXXX";
    if (!mkdtemp(where_.data())) where_.clear();
  }
  ~DirectoryStore() override {
    for (const std::string& name : names()) unlink(pathOf(name).c_str());
    rmdir(where_.c_str());
  }

  std::string createdAt = "2024-05-01T10:22:50.123456789Z";

  std::vector<std::string> names() {
    std::vector<JournalFile> files;
    int error;
    list(files, error);
    std::vector<std::string> out;
    for (const JournalFile& file : files) out.push_back(file.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string pathOf(const std::string& name) const { return where_ + "/" + name; }
  std::vector<std::string> linesOf(const std::string& name) const {
    std::ifstream in(pathOf(name));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // A journal written whole, as a run that ended left it.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(pathOf(name)) << bytes;
  }

  Opening open(bool, std::string& why) override {
    why = where_.empty() ? "no directory" : "";
    return where_.empty() ? Opening::refused : Opening::opened;
  }
  const std::string& where() const override { return where_; }
  bool list(std::vector<JournalFile>& out, int& error) override {
    DIR* dir = opendir(where_.c_str());
    if (!dir) {
      error = errno;
      return false;
    }
    while (struct dirent* entry = readdir(dir)) {
      if (!isJournalName(entry->d_name)) continue;
      std::ifstream in(pathOf(entry->d_name), std::ios::binary | std::ios::ate);
      out.push_back(JournalFile{entry->d_name, static_cast<std::uint64_t>(in.tellg())});
    }
    closedir(dir);
    return true;
  }
  bool create(const char*, std::string& name, std::intptr_t& handle, std::string& why) override {
    name = journalName(createdAt.c_str(), 4242);
    return createNamed(name, handle, why);
  }
  bool createNamed(const std::string& name, std::intptr_t& handle, std::string& why) override {
    if (!isJournalName(name.c_str())) {
      why = where_ + ": " + explain(EINVAL);
      return false;
    }
    int fd = ::open(pathOf(name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC,
                    0600);
    if (fd < 0) {
      why = where_ + ": " + explain(errno);
      return false;
    }
    flock(fd, LOCK_EX | LOCK_NB);
    handle = fd;
    return true;
  }
  std::string explain(int error) const override { return std::strerror(error); }
  std::FILE* read(const char* name, int& error) override {
    std::FILE* file = std::fopen(pathOf(name).c_str(), "rb");
    if (!file) error = errno;
    return file;
  }
  int append(const char* name, std::intptr_t& handle) override {
    int fd = ::open(pathOf(name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return errno;
    handle = fd;
    return 0;
  }
  int remove(const char* name) override {
    int fd = ::open(pathOf(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = flock(fd, LOCK_EX | LOCK_NB) == 0 && unlink(pathOf(name).c_str()) == 0 ? 0 : errno;
    close(fd);
    return error;
  }

 private:
  std::string where_;
};

std::string header(const std::string& time, const std::string& path,
                   const std::string& part = "") {
  return "{\"record\":\"header\",\"version\":3,\"time\":\"" + time +
         "\",\"host\":\"h\",\"command\":[\"dustr\",\"" + path + "\"]" + part + "}\n";
}
std::string treeLine(const std::string& path) {
  return "{\"record\":\"tree\",\"path\":\"" + path + "\"}\n";
}
std::string removedBelow(const std::string& below) {
  return "{\"record\":\"directory\",\"below\":\"" + below + "\",\"mode\":\"0751\"}\n";
}
std::string end(const std::string& time, int removed) {
  return "{\"record\":\"end\",\"time\":\"" + time + "\",\"removed\":" +
         std::to_string(removed) + ",\"removed_junk\":0}\n";
}
std::string partOf(const std::string& run, int part) {
  return ",\"run\":\"" + run + "\",\"part\":" + std::to_string(part);
}

// One process of a run, with its own log and journal in `store`.
struct Rank {
  Rank(JournalStore& store, FakeDirectoryLayer& tree, MetadataLayer& metadata,
       const JournalBounds& bounds)
      : tree(tree), log(metadata), journal(store, log, bounds),
        tally(shown, journal) {}
  // Records the removal of the fake tree's `path`, as the sweep of that
  // path would, and counts it.
  void removes(const char* path) {
    Opened top = tree.openTop(path);
    log.beginTop(top.handle, path);
    tree.close(top.handle);
    EXPECT_TRUE(log.beforeTopRemoval(path, nullptr).ok()) << path;
    Event event{EventKind::removed};
    event.path = path;
    event.pathLength = std::strlen(path);
    tally.record(event);
  }
  FakeDirectoryLayer& tree;
  RestoreLog log;
  RunJournal journal;
  OutputSwitches shown;
  Tally tally;
};

char program[] = "dustr", target[] = "T";
char* argv[] = {program, target, nullptr};

std::string historyOf(JournalStore& store) {
  StringSink sink;
  OutputJournal out(sink);
  EXPECT_EQ(printHistory(store, out), 0);
  out.flush();
  return sink.text;
}

// Each rank that removes writes its own part, its header naming the run
// and the part, its end its own counts; a rank that removed nothing leaves
// no part. The history shows one run, with what all of them removed, and
// the undo reads the run's journal and its parts together.
TEST(JournalParts, EachRankWritesItsPartAndTheRunIsOne) {
  FakeDirectoryLayer tree;
  for (const char* path : {"T/a/", "T/b/", "T/c/", "T/k/f"}) tree.add(path);
  FakeMetadataLayer metadata(tree);
  DirectoryStore store;
  JournalBounds bounds;
  Rank first(store, tree, metadata, bounds), second(store, tree, metadata, bounds),
      third(store, tree, metadata, bounds);
  std::string why;
  ASSERT_TRUE(first.journal.start(2, argv, why)) << why;
  std::string run = first.journal.name();
  EXPECT_EQ(run, nameAt(50));
  ASSERT_TRUE(second.journal.startPart(run, 1, 2, argv, why)) << why;
  ASSERT_TRUE(third.journal.startPart(run, 2, 2, argv, why)) << why;
  EXPECT_EQ(second.journal.name(), journalPartName(run, 1));
  EXPECT_FALSE(third.journal.startPart(run, 2, 2, argv, why));  // made already
  EXPECT_FALSE(third.journal.startPart("notes", 3, 2, argv, why));
  EXPECT_EQ(why, store.where() + ": " + std::strerror(EINVAL));

  first.removes("T/a");
  second.removes("T/b");
  second.removes("T/c");
  EXPECT_EQ(first.journal.finish(first.tally.counts()), 0);
  EXPECT_EQ(second.journal.finish(second.tally.counts()), 0);
  EXPECT_EQ(third.journal.finish(third.tally.counts()), 0);
  EXPECT_EQ(store.names(), (std::vector<std::string>{run, journalPartName(run, 1)}));

  std::vector<std::string> lines = store.linesOf(journalPartName(run, 1));
  ASSERT_EQ(lines.size(), 8u);
  LogRecord record;
  ASSERT_TRUE(parseRecord(lines[0].data(), lines[0].size(), record));
  EXPECT_EQ(record.kind, RecordKind::header);
  EXPECT_EQ(record.version, 3);
  std::string tail = "\"command\":[\"dustr\",\"T\"]" + partOf(run, 1) + "}";
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
  EXPECT_EQ(lines[1], "{\"record\":\"tree\",\"path\":\"/T/b\"}");
  EXPECT_EQ(lines[4], "{\"record\":\"tree\",\"path\":\"/T/c\"}");
  ASSERT_TRUE(parseRecord(lines[7].data(), lines[7].size(), record));
  EXPECT_EQ(record.kind, RecordKind::end);
  EXPECT_EQ(record.removed, 2);
  // The run's own journal is as dustr's: no part in its header, its own end.
  std::vector<std::string> own = store.linesOf(run);
  EXPECT_EQ(own[0].find("\"part\""), std::string::npos) << own[0];
  ASSERT_TRUE(parseRecord(own.back().data(), own.back().size(), record));
  EXPECT_EQ(record.removed, 1);

  std::vector<KeptRun> runs;
  ASSERT_TRUE(keptRuns(store, runs, why)) << why;
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].name, run);
  EXPECT_EQ(runs[0].journals, (std::vector<std::string>{run, journalPartName(run, 1)}));
  EXPECT_EQ(runs[0].removed, 3);
  EXPECT_TRUE(runs[0].ended);
  EXPECT_EQ(historyOf(store), "1  " + runs[0].time.substr(0, 19) + "Z  3 removed  dustr T\n");

  // Read together, as the undo reads them, everything comes back.
  std::vector<LogRecord> records;
  for (const std::string& name : runs[0].journals) {
    std::string path;
    std::FILE* file = openJournal(store, name, path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(readLog(file, records).state, LogReading::whole);
    std::fclose(file);
  }
  for (const char* path : {"T/a", "T/b", "T/c"}) tree.removeMade(path, true);
  EventRecorder events;
  OutputSwitches shown;
  Tally tally(shown, events);
  EXPECT_TRUE(restoreRecords(records, metadata, tally, false));
  EXPECT_EQ(events.events, (Events{"restored /T/a", "restored /T/b", "restored /T/c"}));
  EXPECT_EQ(tally.counts().failures, 0);
}

// The first process keeps the run's journal when it removed nothing but a
// part did; told nothing of the parts, it removes its journal, and the
// parts left are the run all the same.
TEST(JournalParts, TheRunsJournalStaysForItsParts) {
  FakeDirectoryLayer tree;
  for (const char* path : {"T/a/", "T/k/f"}) tree.add(path);
  FakeMetadataLayer metadata(tree);
  for (bool told : {true, false}) {
    DirectoryStore store;
    JournalBounds bounds;
    Rank first(store, tree, metadata, bounds), second(store, tree, metadata, bounds);
    std::string why;
    ASSERT_TRUE(first.journal.start(2, argv, why)) << why;
    std::string run = first.journal.name();
    ASSERT_TRUE(second.journal.startPart(run, 1, 2, argv, why)) << why;
    second.removes("T/a");
    EXPECT_EQ(second.journal.finish(second.tally.counts()), 0);
    EXPECT_EQ(first.journal.finish(first.tally.counts(), told), 0);
    std::vector<std::string> left{journalPartName(run, 1)};
    if (told) left.insert(left.begin(), run);
    EXPECT_EQ(store.names(), left) << told;
    std::vector<KeptRun> runs;
    ASSERT_TRUE(keptRuns(store, runs, why)) << why;
    ASSERT_EQ(runs.size(), 1u) << told;
    EXPECT_EQ(runs[0].name, run);
    EXPECT_EQ(runs[0].journals, left);
    EXPECT_EQ(runs[0].removed, 1);
    EXPECT_TRUE(runs[0].ended);
    EXPECT_EQ(runs[0].command, "dustr T");
  }
}

// A part without its end (its process was killed) leaves the run stopped:
// kept, its count unknown, undone with the rest. Runs with parts and runs
// without are numbered as one each, and the marks of an undo go in every
// journal of a run; it is undone once each of them says so.
TEST(JournalParts, HistoryAndMarksTakeTheRunWhole) {
  DirectoryStore store;
  std::string older = nameAt(1), run = nameAt(2), newer = nameAt(4);
  std::string t1 = "2024-05-01T10:22:01.5Z", t2 = "2024-05-01T10:22:02.5Z",
              t3 = "2024-05-01T10:22:03.5Z", t4 = "2024-05-01T10:22:04.5Z";
  store.write(older, header(t1, "/A") + treeLine("/A") + removedBelow("") + end(t1, 1));
  store.write(run, header(t2, "/T") + treeLine("/T/a") + removedBelow("") + end(t3, 1));
  store.write(journalPartName(run, 1),
              header(t2, "/T", partOf(run, 1)) + treeLine("/T/b") + removedBelow("") +
                  removedBelow("/c") + end(t3, 2));
  store.write(journalPartName(run, 2),
              header(t2, "/T", partOf(run, 2)) + treeLine("/T/d") + removedBelow(""));
  // Its own journal gone: the part is the run, by its own header.
  store.write(journalPartName(newer, 3),
              header(t4, "/U", partOf(newer, 3)) + treeLine("/U") + removedBelow("") + end(t4, 1));
  EXPECT_EQ(historyOf(store),
            "3  2024-05-01T10:22:01Z  1 removed  dustr /A\n"
            "2  2024-05-01T10:22:02Z  stopped  dustr /T\n"
            "1  2024-05-01T10:22:04Z  1 removed  dustr /U\n");
  store.write(journalPartName(run, 2), header(t2, "/T", partOf(run, 2)) + treeLine("/T/d") +
                                           removedBelow("") + end(t3, 1));
  EXPECT_EQ(historyOf(store),
            "3  2024-05-01T10:22:01Z  1 removed  dustr /A\n"
            "2  2024-05-01T10:22:02Z  4 removed  dustr /T\n"
            "1  2024-05-01T10:22:04Z  1 removed  dustr /U\n");

  std::vector<KeptRun> runs;
  ASSERT_TRUE(runsToUndo(store, 2, 2, runs));
  ASSERT_EQ(runs.size(), 1u);
  std::vector<std::string> journals{run, journalPartName(run, 1), journalPartName(run, 2)};
  EXPECT_EQ(runs[0].journals, journals);
  UndoMarks marks(store, runs);
  marks.beforeFirstChange();
  for (const std::string& name : journals) {
    EXPECT_EQ(store.linesOf(name).back().rfind("{\"record\":\"undoing\",\"time\":\"", 0), 0u)
        << name;
  }
  markUndone(store, runs[0]);
  for (const std::string& name : journals) {
    EXPECT_EQ(store.linesOf(name).back().rfind("{\"record\":\"undone\",\"time\":\"", 0), 0u)
        << name;
  }
  EXPECT_EQ(historyOf(store),
            "3  2024-05-01T10:22:01Z  1 removed  dustr /A\n"
            "2  2024-05-01T10:22:02Z  4 removed, undone  dustr /T\n"
            "1  2024-05-01T10:22:04Z  1 removed  dustr /U\n");
  // An undo of the run begun again and stopped: no longer undone, though
  // the other journals still say so.
  std::ofstream(store.pathOf(journalPartName(run, 1)), std::ios::app)
      << "{\"record\":\"undoing\",\"time\":\"" << t4 << "\"}\n";
  ASSERT_TRUE(runsToUndo(store, 2, 2, runs));
  EXPECT_FALSE(runs[0].undone);
  markUndone(store, runs[0]);
  ASSERT_TRUE(runsToUndo(store, 2, 2, runs));
  EXPECT_TRUE(runs[0].undone);
  // --undo=1-2 takes the run that lost its own journal by its part.
  ASSERT_TRUE(runsToUndo(store, 1, 2, runs));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].journals, (std::vector<std::string>{journalPartName(newer, 3)}));
}

// A part prunes as its run does, at its first removal: the oldest runs go
// whole, never its own run's journal nor its own part.
TEST(JournalParts, APartPrunesAsItsRun) {
  FakeDirectoryLayer tree;
  for (const char* path : {"T/a/", "T/k/f"}) tree.add(path);
  FakeMetadataLayer metadata(tree);
  DirectoryStore store;
  store.createdAt = "2024-05-01T10:22:05.123456789Z";
  for (int second : {1, 2, 3}) {
    store.write(nameAt(second),
                header("t", "/A") + treeLine("/A") + removedBelow("") + end("t", 1));
  }
  store.write(journalPartName(nameAt(2), 1), header("t", "/A") + end("t", 1));
  JournalBounds bounds;
  bounds.runs = 2;
  Rank first(store, tree, metadata, bounds), second(store, tree, metadata, bounds);
  std::string why;
  ASSERT_TRUE(first.journal.start(2, argv, why)) << why;
  ASSERT_TRUE(second.journal.startPart(nameAt(5), 1, 2, argv, why)) << why;
  second.removes("T/a");
  EXPECT_EQ(store.names(),
            (std::vector<std::string>{nameAt(3), nameAt(5), journalPartName(nameAt(5), 1)}));
  EXPECT_EQ(second.journal.finish(second.tally.counts()), 0);
  EXPECT_EQ(first.journal.finish(first.tally.counts(), true), 0);
  EXPECT_EQ(store.names(),
            (std::vector<std::string>{nameAt(3), nameAt(5), journalPartName(nameAt(5), 1)}));
}

}  // namespace
