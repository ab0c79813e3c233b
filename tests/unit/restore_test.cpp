// The restore log over the fake layer: a record before every removal the
// sweep tries, none in list mode or a preview, a removal refused when its
// record can't be made; the log's lines read back, damaged ones included;
// and the restore's order and refusals.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sweep_in_modes.h"
#include "engine/sweep.h"
#include "event_recorder.h"
#include "fake_directory_layer.h"
#include "fake_metadata_layer.h"
#include "journal/log_reader.h"
#include "journal/restore.h"
#include "journal/restore_log.h"
#include "output/tally.h"
#include "rules/exclusions.h"

namespace {

using Tree = std::vector<std::string>;

// A log file of its own for each test, removed at its end.
class LogFileName {
 public:
  LogFileName() {
    const char* dir = std::getenv("TMPDIR");
    name_ = std::string(dir ? dir : "/tmp") + "/dustr-restore-test.XXXXXX";
    int fd = mkstemp(name_.data());
    if (fd >= 0) close(fd);
    unlink(name_.c_str());
  }
  ~LogFileName() { unlink(name_.c_str()); }
  const char* c_str() const { return name_.c_str(); }

  std::string bytes() const {
    std::ifstream in(name_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  std::string name_;
};

struct Logged {
  Events events;
  std::vector<LogRecord> records;  // what the log file holds
  LogReading reading;
  Counts counts;  // as the run's tally keeps them
};

Logged sweepWithLog(FakeDirectoryLayer& layer, FakeMetadataLayer& metadata, RunState& state,
                    Choice removeUnopened, const Patterns* junk = nullptr,
                    Choice readsAtOnce = Choice::measured) {
  LogFileName file;
  RestoreLog log(metadata, readsAtOnce);
  char program[] = "dustr";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(log.open(file.c_str(), 1, argv), 0);
  SweepRules rules;
  rules.removeUnopened = removeUnopened;
  rules.junk = junk;
  rules.recorder = &log;
  EventRecorder events;
  OutputSwitches shown;
  Tally tally(shown, events);
  sweepInModes(state, layer, tally, rules, "T");
  EXPECT_EQ(log.finish(), 0);
  Logged logged;
  logged.events = events.events;
  logged.counts = tally.counts();
  std::string bytes = file.bytes();
  logged.reading = readLogBytes(bytes.data(), bytes.size(), logged.records);
  return logged;
}

std::vector<std::string> recordsOf(const std::vector<LogRecord>& records, RecordKind kind) {
  std::vector<std::string> paths;
  for (const LogRecord& record : records) {
    if (record.kind == kind) paths.emplace_back(record.path.data(), record.path.size());
  }
  return paths;
}

// Every "remove P" in the journal comes after a "describe P".
std::vector<std::string> removedUndescribed(const std::vector<std::string>& journal) {
  std::vector<std::string> described, missing;
  for (const std::string& step : journal) {
    if (step.rfind("describe ", 0) == 0) described.push_back(step.substr(9));
    if (step.rfind("remove ", 0) == 0 &&
        std::find(described.begin(), described.end(), step.substr(7)) == described.end()) {
      missing.push_back(step.substr(7));
    }
  }
  return missing;
}

TEST(RestoreLog, ARecordBeforeEveryRemoval) {
  Patterns junk;
  ASSERT_EQ(junk.add("Thumbs.db"), Patterns::Added::ok);
  for (Choice choice : {Choice::never, Choice::always}) {
    auto layer = FakeDirectoryLayer();
    FakeMetadataLayer metadata(layer);
    for (const char* entry : {"T/a/b/", "T/a/c/Thumbs.db", "T/k/f", "T/e/"}) layer.add(entry);
    RunState state;
    Logged got = sweepWithLog(layer, metadata, state, choice, &junk);
    EXPECT_EQ(got.events, (Events{"removed T/a/b", "removed_junk T/a/c/Thumbs.db",
                                  "removed T/a/c", "removed T/a", "removed T/e"}));
    EXPECT_EQ(layer.left(), (Tree{"T/", "T/k/", "T/k/f"}));
    EXPECT_EQ(removedUndescribed(layer.journal), Tree{});
    EXPECT_EQ(got.reading.state, LogReading::whole);
    auto directories = recordsOf(got.records, RecordKind::directory);
    for (const char* removed : {"/T/a/b", "/T/a/c", "/T/a", "/T/e"}) {
      EXPECT_NE(std::find(directories.begin(), directories.end(), removed), directories.end())
          << removed;
    }
    EXPECT_EQ(recordsOf(got.records, RecordKind::junk), Tree{"/T/a/c/Thumbs.db"});
    // The times of each directory an entry went from, once, before the first.
    auto times = recordsOf(got.records, RecordKind::times);
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, (Tree{"/T", "/T/a", "/T/a/c"}));
    EXPECT_EQ(got.records[0].kind, RecordKind::header);
  }
}

TEST(RestoreLog, TheTopIsRecordedThroughItsParent) {
  auto layer = FakeDirectoryLayer();
  FakeMetadataLayer metadata(layer);
  layer.add("T/a/");
  RunState state;
  Logged got = sweepWithLog(layer, metadata, state, Choice::never);
  EXPECT_EQ(got.events, (Events{"removed T/a", "removed T"}));
  EXPECT_EQ(recordsOf(got.records, RecordKind::directory), (Tree{"/T/a", "/T"}));
  EXPECT_EQ(recordsOf(got.records, RecordKind::times), (Tree{"/T", "/"}));
  EXPECT_EQ(removedUndescribed(layer.journal), Tree{});
}

// What the log says was removed: each directory or junk record that no
// "kept" note for the same path follows.
Tree removalsHeld(const std::vector<LogRecord>& records) {
  std::vector<std::string> held;
  for (const LogRecord& record : records) {
    std::string path(record.path.data(), record.path.size());
    if (record.kind == RecordKind::directory || record.kind == RecordKind::junk) {
      held.push_back(path);
    } else if (record.kind == RecordKind::kept) {
      auto last = std::find(held.rbegin(), held.rend(), path);
      if (last != held.rend()) held.erase(std::next(last).base());
    }
  }
  std::sort(held.begin(), held.end());
  return held;
}

Tree removedPaths(const Events& events) {
  Tree paths;
  for (const std::string& event : events) {
    for (const char* kind : {"removed ", "removed_junk "}) {
      if (event.rfind(kind, 0) == 0) paths.push_back("/" + event.substr(std::strlen(kind)));
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A directory with `count` empty subdirectories, and `also`.
Tree manyLeaves(int count, const std::string& also) {
  Tree tree{also};
  for (int i = 0; i < count; i++) tree.push_back("T/a/" + std::to_string(i) + "/");
  return tree;
}

// A record whose removal did not happen is followed by a note that says
// so, so that the log holds what the run removed and nothing else: a
// subdirectory recorded ahead that turned out to hold something (it is
// recorded afresh once emptied), a refused removal, the path named refused
// or gone, a junk file that is no junk any more, records ahead left when
// an ancestor is refused. Every case with removal before opening and
// without.
TEST(RestoreLog, TheLogHoldsWhatWasRemovedAndNothingElse) {
  Patterns junk;
  ASSERT_EQ(junk.add("Thumbs.db"), Patterns::Added::ok);
  struct Case {
    const char* name;
    Tree tree;
    std::function<void(FakeDirectoryLayer&)> prepare;
    Tree kept;
  } cases[] = {
      {"held something", {"T/a/b/", "T/c/", "T/k/f"}, [](FakeDirectoryLayer&) {}, {}},
      {"emptied, below", {"T/a/b/0/", "T/a/b/1/", "T/a/c/", "T/k/f"}, [](FakeDirectoryLayer&) {},
       {}},
      {"refused", {"T/a/b/", "T/c/", "T/k/f"},
       [](FakeDirectoryLayer& l) { l.refuseRemoval["T/c"] = EBUSY; }, {"/T/c"}},
      {"the top refused", {"T/a/"},
       [](FakeDirectoryLayer& l) { l.refuseRemoval["T"] = EBUSY; }, {"/T"}},
      {"gone once recorded", {"T/a/b/", "T/c/", "T/k/f"},
       [](FakeDirectoryLayer& l) { l.goneAfterRecord.insert("T/a"); }, {"/T/a"}},
      {"the top gone once recorded", {"T/a/"},
       [](FakeDirectoryLayer& l) { l.goneAfterRecord.insert("T"); }, {"/T"}},
      {"a file past the first batch", manyLeaves(70, "T/a/69/f"), [](FakeDirectoryLayer&) {},
       {}},
      {"junk no more", {"T/a/Thumbs.db", "T/k/f"},
       [](FakeDirectoryLayer& l) { l.turnsIntoContent.insert("T/a/Thumbs.db"); },
       {"/T/a", "/T/a/Thumbs.db"}},
  };
  for (Choice choice : {Choice::never, Choice::always}) {
    for (const Case& c : cases) {
      auto layer = FakeDirectoryLayer();
      FakeMetadataLayer metadata(layer);
      for (const std::string& entry : c.tree) layer.add(entry);
      c.prepare(layer);
      RunState state;
      Logged got = sweepWithLog(layer, metadata, state, choice, &junk);
      EXPECT_EQ(removalsHeld(got.records), removedPaths(got.events)) << c.name;
      // And the times of every directory an entry went from.
      Tree times = recordsOf(got.records, RecordKind::times);
      for (const std::string& removed : removedPaths(got.events)) {
        std::string parent = removed.substr(0, removed.rfind('/'));
        EXPECT_NE(std::find(times.begin(), times.end(), parent.empty() ? "/" : parent),
                  times.end())
            << c.name << ": no times of " << parent;
      }
      Tree kept = recordsOf(got.records, RecordKind::kept);
      std::sort(kept.begin(), kept.end());
      kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
      if (choice == Choice::never) {
        EXPECT_EQ(kept, c.kept) << c.name;
      }
    }
  }
}

// A path named whose own record is all that was written of it still comes
// after its tree line: a restore makes nothing outside the trees a run
// swept.
TEST(RestoreLog, TheTopsOwnRecordFollowsItsTreeLine) {
  auto layer = FakeDirectoryLayer();
  FakeMetadataLayer metadata(layer);
  layer.add("T/");
  RunState state;
  Logged got = sweepWithLog(layer, metadata, state, Choice::never);
  EXPECT_EQ(got.events, (Events{"removed T"}));
  ASSERT_EQ(got.records.size(), 4u);
  EXPECT_EQ(got.records[1].kind, RecordKind::tree);
  EXPECT_EQ(std::string(got.records[1].path.data(), got.records[1].path.size()), "/T");
  EXPECT_EQ(recordsOf(got.records, RecordKind::directory), (Tree{"/T"}));
}

// A directory whose listing sets its access time (the system would not
// open it otherwise) has its times written before it is listed: those it
// had before the run.
TEST(RestoreLog, TimesBeforeAListingThatTouchesThem) {
  for (Choice choice : {Choice::never, Choice::always}) {
    auto layer = FakeDirectoryLayer();
    FakeMetadataLayer metadata(layer);
    for (const char* entry : {"T/a/b/", "T/k/f"}) layer.add(entry);
    layer.touchedByListing = {"T", "T/a"};
    RunState state;
    Logged got = sweepWithLog(layer, metadata, state, choice);
    EXPECT_EQ(got.events, (Events{"removed T/a/b", "removed T/a"}));
    auto before = [&](const std::string& first, const std::string& then) {
      auto a = std::find(layer.journal.begin(), layer.journal.end(), first);
      return a != layer.journal.end() &&
             std::find(a, layer.journal.end(), then) != layer.journal.end();
    };
    EXPECT_TRUE(before("describe T", "list T"));
    EXPECT_TRUE(before("describe T/a", "list T/a"));
    auto times = recordsOf(got.records, RecordKind::times);
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, (Tree{"/T", "/T/a"}));
  }
}

// While removals before opening go on, the records of the subdirectories
// about to be tried are read and written together, before the first of
// them is tried: none is removed before its record, an excluded one gets
// none, and one that can't be read stands as before.
TEST(RestoreLog, RecordsOfSiblingsGoAheadOfTheirRemovals) {
  Patterns excluded;
  ASSERT_EQ(excluded.add("x"), Patterns::Added::ok);
  auto layer = FakeDirectoryLayer();
  FakeMetadataLayer metadata(layer);
  for (const char* entry : {"T/a/", "T/b/", "T/c/", "T/x/", "T/d/", "T/k/f"}) layer.add(entry);
  metadata.cantDescribe.insert("T/c");
  LogFileName file;
  RestoreLog log(metadata);
  char program[] = "dustr";
  char* argv[] = {program, nullptr};
  ASSERT_EQ(log.open(file.c_str(), 1, argv), 0);
  SweepRules rules;
  rules.removeUnopened = Choice::always;
  rules.exclusions = &excluded;
  rules.recorder = &log;
  RunState state;
  EventRecorder events;
  sweepInModes(state, layer, events, rules, "T");
  ASSERT_EQ(log.finish(), 0);
  auto got = events.events;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Events{"cant_remove 5 T/c", "excluded T/x", "removed T/a", "removed T/b",
                         "removed T/d"}));
  EXPECT_EQ(layer.left(), (Tree{"T/", "T/c/", "T/k/", "T/k/f", "T/x/"}));
  EXPECT_EQ(removedUndescribed(layer.journal), Tree{});
  auto firstRemoval = std::find_if(layer.journal.begin(), layer.journal.end(), [](auto& step) {
    return step.rfind("remove T/", 0) == 0;
  });
  for (const char* sibling : {"describe T/a", "describe T/b", "describe T/d"}) {
    EXPECT_NE(std::find(layer.journal.begin(), firstRemoval, sibling), firstRemoval) << sibling;
  }
  EXPECT_EQ(std::find(layer.journal.begin(), layer.journal.end(), "describe T/x"),
            layer.journal.end());
  std::vector<LogRecord> records;
  std::string bytes = file.bytes();
  EXPECT_EQ(readLogBytes(bytes.data(), bytes.size(), records).state, LogReading::whole);
  auto directories = recordsOf(records, RecordKind::directory);
  std::sort(directories.begin(), directories.end());
  // T/k was recorded too, ahead: its removal is then refused, harmlessly.
  EXPECT_EQ(directories, (Tree{"/T/a", "/T/b", "/T/d", "/T/k"}));
  EXPECT_EQ(recordsOf(records, RecordKind::times), Tree{"/T"});
}

// Where each read waits (a network's round trip), a batch's reads are
// made at once; the log holds the same records as where they don't.
TEST(RestoreLog, ReadsThatWaitAreMadeAtOnce) {
  auto sweep = [](std::chrono::microseconds wait, int& mostAtOnce,
                  Choice atOnce = Choice::measured) {
    auto layer = FakeDirectoryLayer();
    FakeMetadataLayer metadata(layer);
    metadata.readWait = wait;
    for (const char* parent : {"T/a/", "T/b/", "T/c/"}) {
      layer.add(parent);
      for (int i = 0; i < 12; i++) layer.add(parent + std::to_string(i) + "/");
    }
    layer.add("T/c/k/f");
    RunState state;
    Logged logged = sweepWithLog(layer, metadata, state, Choice::always, nullptr, atOnce);
    EXPECT_EQ(logged.reading.state, LogReading::whole);
    EXPECT_EQ(layer.left(), (Tree{"T/", "T/c/", "T/c/k/", "T/c/k/f"}));
    EXPECT_EQ(removalsHeld(logged.records), removedPaths(logged.events));
    EXPECT_EQ(removedUndescribed(layer.journal), Tree{});
    mostAtOnce = metadata.mostReadsAtOnce;
    std::vector<std::string> records;
    for (RecordKind kind : {RecordKind::directory, RecordKind::times}) {
      for (const std::string& path : recordsOf(logged.records, kind)) {
        records.push_back((kind == RecordKind::times ? "times " : "") + path);
      }
    }
    std::sort(records.begin(), records.end());
    return records;
  };
  int waitingAtOnce = 0, quickAtOnce = 0, fixedAtOnce = 0;
  auto waiting = sweep(std::chrono::milliseconds(2), waitingAtOnce);
  auto quick = sweep(std::chrono::microseconds(0), quickAtOnce);
  auto fixed = sweep(std::chrono::milliseconds(2), fixedAtOnce, Choice::never);
  EXPECT_GT(waitingAtOnce, 1);
  EXPECT_EQ(fixedAtOnce, 1);
  EXPECT_EQ(waiting, quick);
  EXPECT_EQ(fixed, quick);
  // A directory tried before it was opened is recorded again, with its
  // subdirectories' batch, ahead of its removal; one that then stands (T/c)
  // is noted as kept.
  std::vector<std::string> expected{"/T/a", "/T/a", "/T/b", "/T/b", "/T/c", "/T/c", "/T/c/k",
                                    "times /T", "times /T/a", "times /T/b", "times /T/c"};
  for (const char* parent : {"/T/a/", "/T/b/", "/T/c/"}) {
    for (int i = 0; i < 12; i++) expected.push_back(parent + std::to_string(i));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(waiting, expected);
}

TEST(RestoreLog, NothingIsRecordedInListModeOrAPreview) {
  for (int list : {0, 1}) {
    auto layer = FakeDirectoryLayer();
    FakeMetadataLayer metadata(layer);
    layer.add("T/a/b/");
    RunState state;
    state.listOnly = list;
    state.dryRun = !list;
    Logged got = sweepWithLog(layer, metadata, state, Choice::always);
    EXPECT_EQ(got.events, list ? (Events{"found_empty T/a/b"})
                               : (Events{"would_remove T/a/b", "would_remove T/a",
                                         "would_remove T"}));
    EXPECT_EQ(layer.journal, Tree{});
    EXPECT_EQ(got.records.size(), 1u);  // the header alone
  }
}

// A directory that can't be read for its record can't be removed: it
// stands, and so does all above it, as when its removal is refused.
TEST(RestoreLog, NoRecordNoRemoval) {
  for (Choice choice : {Choice::never, Choice::always}) {
    auto layer = FakeDirectoryLayer();
    FakeMetadataLayer metadata(layer);
    for (const char* entry : {"T/a/b/", "T/e/"}) layer.add(entry);
    metadata.cantDescribe.insert("T/a/b");
    RunState state;
    Logged got = sweepWithLog(layer, metadata, state, choice);
    EXPECT_EQ(got.events, (Events{"cant_remove 5 T/a/b", "removed T/e"}));
    EXPECT_EQ(layer.left(), (Tree{"T/", "T/a/", "T/a/b/"}));
    EXPECT_EQ(got.counts.failures, 1);
    EXPECT_EQ(got.counts.errors, 1);
  }
}

TEST(RestoreLog, AJunkFileWithoutItsRecordKeepsItsDirectory) {
  Patterns junk;
  ASSERT_EQ(junk.add("*.db"), Patterns::Added::ok);
  auto layer = FakeDirectoryLayer();
  FakeMetadataLayer metadata(layer);
  layer.add("T/a/x.db");
  metadata.cantDescribe.insert("T/a/x.db");
  RunState state;
  Logged got = sweepWithLog(layer, metadata, state, Choice::never, &junk);
  EXPECT_EQ(got.events, (Events{"cant_remove 5 T/a/x.db"}));
  EXPECT_EQ(layer.left(), (Tree{"T/", "T/a/", "T/a/x.db"}));
}

// A record that can't be written (a full disk) keeps its entry, with a
// line of its own.
class RefusingRecorder final : public RemovalRecorder {
 public:
  explicit RefusingRecorder(std::string refused) : refused_(std::move(refused)) {}
  void beginTop(DirHandle, const char*) override {}
  Result beforeRemoval(DirHandle, const char* path, std::size_t, const char*, bool,
                       bool&) override {
    return refused_ == path ? Result{Outcome::unrecorded, ENOSPC} : Result{};
  }
  Result beforeTopRemoval(const char* path, const DirectoryId*) override {
    return refused_ == path ? Result{Outcome::unrecorded, ENOSPC} : Result{};
  }
  bool beforeListing(DirHandle, const char*, std::size_t) override { return false; }
  void kept(const char*, std::size_t, bool) override {}
  void notesOut() override {}
  void beforeRemovals(Batch& batch) override {
    batch.recorded = 0;
    batch.parentRecorded = false;
    const char* names = batch.names;
    for (std::size_t i = 0; i < batch.count; names += std::strlen(names) + 1, i++) {
      std::string entry = std::string(batch.path, batch.parentLength) + "/" + names;
      if (!(batch.skip >> i & 1) && refused_ != entry) batch.recorded |= std::uint64_t{1} << i;
    }
  }

 private:
  std::string refused_;
};

TEST(RestoreLog, ARecordThatCantBeWrittenKeepsItsEntry) {
  Patterns junk;
  ASSERT_EQ(junk.add("*.db"), Patterns::Added::ok);
  struct Case {
    const char* refused;
    Events events;
    Tree left;
  } cases[] = {
      {"T/a/b", {"cant_record 28 T/a/b", "removed_junk T/c/x.db", "removed T/c"},
       {"T/", "T/a/", "T/a/b/"}},
      {"T/c/x.db", {"removed T/a/b", "removed T/a", "cant_record 28 T/c/x.db"},
       {"T/", "T/c/", "T/c/x.db"}},
      {"T", {"removed T/a/b", "removed T/a", "removed_junk T/c/x.db", "removed T/c",
             "cant_record 28 T"}, {"T/"}},
  };
  for (Choice choice : {Choice::never, Choice::always}) {
    for (const Case& c : cases) {
      auto layer = FakeDirectoryLayer();
    FakeMetadataLayer metadata(layer);
      for (const char* entry : {"T/a/b/", "T/c/x.db"}) layer.add(entry);
      RefusingRecorder recorder(c.refused);
      SweepRules rules;
      rules.removeUnopened = choice;
      rules.junk = &junk;
      rules.recorder = &recorder;
      RunState state;
      EventRecorder events;
      OutputSwitches shown;
      Tally tally(shown, events);
      sweepInModes(state, layer, tally, rules, "T");
      EXPECT_EQ(events.events, c.events) << c.refused;
      EXPECT_EQ(layer.left(), c.left) << c.refused;
      EXPECT_EQ(tally.counts().failures, 1);
    }
  }
}

// Removed, then made again from the log: the same tree, the directories in
// the order parents first, the times given back last.
TEST(Restore, MakesAgainWhatWasRemoved) {
  Patterns junk;
  ASSERT_EQ(junk.add("*.db"), Patterns::Added::ok);
  auto layer = FakeDirectoryLayer();
  FakeMetadataLayer metadata(layer);
  for (const char* entry : {"T/a/b/", "T/a/c/x.db", "T/k/f", "T/e/"}) layer.add(entry);
  metadata.modes["T/a/b"] = 01777;
  Tree before = layer.left();
  RunState state;
  Logged logged = sweepWithLog(layer, metadata, state, Choice::never, &junk);
  layer.journal.clear();
  EventRecorder events;
  OutputSwitches shown;
  Tally restoring(shown, events);
  restoreRecords(logged.records, metadata, restoring, false);
  EXPECT_EQ(layer.left(), before);
  EXPECT_EQ(metadata.modes["T/a/b"], 01777u);
  EXPECT_EQ(events.events, (Events{"restored /T/a", "restored /T/e", "restored /T/a/b",
                                   "restored /T/a/c", "restored_junk /T/a/c/x.db"}));
  // Each made under a name of its own, then renamed.
  Tree steps;
  for (const char* made : {"T/a", "T/e", "T/a/b", "T/a/c", "T/a/c/x.db"}) {
    std::string path = made;
    std::string temporary = path.substr(0, path.rfind('/') + 1) +
                            temporaryName(path.substr(path.rfind('/') + 1));
    steps.push_back("make " + temporary);
    steps.push_back("rename " + temporary + " " + path);
  }
  for (const char* times : {"times T/a/c", "times T/a", "times T"}) steps.push_back(times);
  EXPECT_EQ(layer.journal, steps);
  EXPECT_EQ(restoring.counts().failures, 0);

  // Again: all is there, nothing is said.
  EventRecorder again;
  Tally restoringAgain(shown, again);
  restoreRecords(logged.records, metadata, restoringAgain, false);
  EXPECT_EQ(again.events, Events{});
  EXPECT_EQ(restoringAgain.counts().failures, 0);
}

TEST(Restore, APreviewMakesNothing) {
  auto layer = FakeDirectoryLayer();
  FakeMetadataLayer metadata(layer);
  for (const char* entry : {"T/a/b/", "T/k/f"}) layer.add(entry);
  RunState state;
  Logged logged = sweepWithLog(layer, metadata, state, Choice::never);
  Tree after = layer.left();
  EventRecorder events;
  OutputSwitches shown;
  Tally restoring(shown, events);
  restoreRecords(logged.records, metadata, restoring, true);
  EXPECT_EQ(events.events, (Events{"would_restore /T/a", "would_restore /T/a/b"}));
  EXPECT_EQ(layer.left(), after);
}

// A link where a logged directory's parent was stops that record and every
// one below it; nothing is made through it.
TEST(Restore, ALinkInThePathStopsTheRecord) {
  auto layer = FakeDirectoryLayer();
  FakeMetadataLayer metadata(layer);
  for (const char* entry : {"T/a/b/c/", "T/k/f", "T/e/"}) layer.add(entry);
  RunState state;
  Logged logged = sweepWithLog(layer, metadata, state, Choice::never);
  metadata.links.insert("T/a");
  EventRecorder events;
  OutputSwitches shown;
  Tally restoring(shown, events);
  restoreRecords(logged.records, metadata, restoring, false);
  EXPECT_EQ(events.events, (Events{"cant_restore 40 /T/a", "restored /T/e",
                                   "cant_restore 40 /T/a/b", "cant_restore 40 /T/a/b/c"}));
  EXPECT_EQ(layer.left(), (Tree{"T/", "T/e/", "T/k/", "T/k/f"}));
  EXPECT_EQ(restoring.counts().failures, 3);
}

TEST(Restore, AFieldThatCantBeSetIsSaid) {
  auto layer = FakeDirectoryLayer();
  FakeMetadataLayer metadata(layer);
  for (const char* entry : {"T/a/", "T/k/f"}) layer.add(entry);
  RunState state;
  Logged logged = sweepWithLog(layer, metadata, state, Choice::never);
  metadata.refuseOwner.insert("T/a");
  EventRecorder events;
  OutputSwitches shown;
  Tally restoring(shown, events);
  restoreRecords(logged.records, metadata, restoring, false);
  EXPECT_EQ(events.events, (Events{"restored /T/a without owner"}));
  EXPECT_EQ(restoring.counts().failures, 1);
}

constexpr char kHeader[] = "{\"record\":\"header\",\"version\":1,\"time\":\"t\",\"host\":\"h\","
                           "\"command\":[\"dustr\"]}\n";

TEST(LogReader, ReadsUpToTheDamage) {
  std::string directory = "{\"record\":\"directory\",\"path\":\"/T/a\",\"mode\":\"2775\"}\n";
  struct Case {
    std::string bytes;
    LogReading::State state;
    std::size_t line;
    std::size_t records;
  } cases[] = {
      {kHeader + directory, LogReading::whole, 2, 2},
      {kHeader + directory + directory.substr(0, 20), LogReading::cut, 3, 2},
      {kHeader + directory + "garbage\n" + directory, LogReading::damaged, 3, 2},
      {kHeader + directory + "\n" + directory, LogReading::damaged, 3, 2},
      {directory + kHeader, LogReading::damaged, 1, 0},
      {"{\"record\":\"header\",\"version\":4}\n", LogReading::damaged, 1, 0},
      {kHeader + std::string("{\"record\":\"directory\"}\n"), LogReading::damaged, 2, 1},
      {kHeader + std::string("{\"record\":\"directory\",\"path\":\"/a\\u0000b\"}\n"),
       LogReading::damaged, 2, 1},
      {kHeader + std::string("{\"record\":\"directory\",\"path\":\"/a\",\"mode\":\"8\"}\n"),
       LogReading::damaged, 2, 1},
      {kHeader + std::string("{\"record\":\"directory\",\"path\":\"/a\"} x\n"),
       LogReading::damaged, 2, 1},
      {"", LogReading::whole, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<LogRecord> records;
    LogReading reading = readLogBytes(c.bytes.data(), c.bytes.size(), records);
    EXPECT_EQ(reading.state, c.state) << c.bytes;
    EXPECT_EQ(reading.line, c.line) << c.bytes;
    EXPECT_EQ(records.size(), c.records) << c.bytes;
  }
}

// Version 2 writes a record below its tree's line and leaves out zero flags,
// a zero project id and no extended attributes; the reader makes it whole
// again. Version 1 records read as before.
TEST(LogReader, ShortRecordsReadWhole) {
  Metadata m;
  m.has = Metadata::kMode | Metadata::kOwner | Metadata::kTimes | Metadata::kFlags |
          Metadata::kProject;
  m.mode = 0755;
  m.accessed = 1;
  m.modified = 2;
  Growable<char> line;
  ASSERT_TRUE(appendRecord(line, RecordKind::directory, "/a", 2, m, true));
  EXPECT_EQ(std::string(line.data(), line.size()),
            "{\"record\":\"directory\",\"below\":\"/a\",\"mode\":\"0755\",\"uid\":0,"
            "\"gid\":0,\"atime\":1,\"mtime\":2}\n");

  std::string v2 = "{\"record\":\"header\",\"version\":2,\"time\":\"t\",\"host\":\"h\","
                   "\"command\":[\"dustr\"]}\n";
  std::string tree = "{\"record\":\"tree\",\"path\":\"/m/T\"}\n";
  std::string below = std::string(line.data(), line.size());
  std::string top = "{\"record\":\"times\",\"below\":\"\",\"atime\":1,\"mtime\":2}\n";
  std::string old = "{\"record\":\"directory\",\"path\":\"/U/b\",\"mode\":\"0700\"}\n";
  struct Case {
    std::string bytes;
    LogReading::State state;
    Tree paths;
  } cases[] = {
      {v2 + tree + below + top, LogReading::whole, {"/m/T/a", "/m/T"}},
      {v2 + below, LogReading::damaged, {}},
      {v2 + tree + v2 + below, LogReading::damaged, {}},  // a run's tree is its own
      {kHeader + old + v2 + tree + below, LogReading::whole, {"/U/b", "/m/T/a"}},
      {v2 + "{\"record\":\"tree\",\"below\":\"/x\"}\n", LogReading::damaged, {}},
  };
  for (const Case& c : cases) {
    std::vector<LogRecord> records;
    LogReading reading = readLogBytes(c.bytes.data(), c.bytes.size(), records);
    EXPECT_EQ(reading.state, c.state) << c.bytes;
    Tree paths;
    for (const LogRecord& record : records) {
      if (record.kind == RecordKind::directory || record.kind == RecordKind::times) {
        EXPECT_FALSE(record.below);
        paths.emplace_back(record.path.data(), record.path.size());
      }
      if (record.kind != RecordKind::directory) continue;
      bool v1 = paths.back() == "/U/b";
      // Left out in version 2: zero and known; never written in version 1: unknown.
      unsigned both = Metadata::kFlags | Metadata::kProject;
      EXPECT_EQ(record.metadata.has & both, v1 ? 0u : both) << paths.back();
      EXPECT_EQ(record.metadata.flags, 0u);
      EXPECT_EQ(record.metadata.project, 0u);
      EXPECT_EQ(record.metadata.xattrs.size(), 0u);
    }
    EXPECT_EQ(paths, c.paths) << c.bytes;
  }
}

// Every field written is read back as it was, bytes that are not UTF-8
// included.
TEST(LogReader, ARecordReadsBackAsWritten) {
  Metadata m;
  m.has = Metadata::kMode | Metadata::kOwner | Metadata::kTimes | Metadata::kFlags |
          Metadata::kProject | Metadata::kContent;
  m.mode = 02775;
  m.owner = 4294967295u;
  m.group = 7;
  m.accessed = -1;
  m.modified = 1765570141123456789;
  m.flags = 0x80000;
  m.project = 42;
  ASSERT_TRUE(m.addXattr("user.\xff", "\0\1\2", 3));
  ASSERT_TRUE(m.addXattr("system.posix_acl_access", "", 0));
  ASSERT_TRUE(m.content.append("x\ny", 3));
  std::string path = "/T/\"a\"\n\xfe";
  Growable<char> line;
  ASSERT_TRUE(appendRecord(line, RecordKind::junk, path.data(), path.size(), m));
  ASSERT_EQ(line[line.size() - 1], '\n');
  LogRecord back;
  ASSERT_TRUE(parseRecord(line.data(), line.size() - 1, back));
  EXPECT_EQ(back.kind, RecordKind::junk);
  EXPECT_EQ(std::string(back.path.data(), back.path.size()), path);
  const Metadata& r = back.metadata;
  EXPECT_EQ(r.has, m.has);
  EXPECT_EQ(r.mode, m.mode);
  EXPECT_EQ(r.owner, m.owner);
  EXPECT_EQ(r.group, m.group);
  EXPECT_EQ(r.accessed, m.accessed);
  EXPECT_EQ(r.modified, m.modified);
  EXPECT_EQ(r.flags, m.flags);
  EXPECT_EQ(r.project, m.project);
  EXPECT_EQ(std::string(r.xattrs.data(), r.xattrs.size()),
            std::string(m.xattrs.data(), m.xattrs.size()));
  EXPECT_EQ(std::string(r.content.data(), r.content.size()), "x\ny");
}

}  // namespace
