// What a restore makes of a log's runs, over the fake layers: only the
// removals that happened (a kept note cancels its record), only within the
// trees each run swept, and runs read together as one, each path as the
// earliest of them found it. Logs are written here line by line, as each
// version of the program writes them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_recorder.h"
#include "fake_directory_layer.h"
#include "fake_metadata_layer.h"
#include "journal/log_reader.h"
#include "journal/restore.h"
#include "output/tally.h"

namespace {

using Tree = std::vector<std::string>;

std::string header(int version) {
  return "{\"record\":\"header\",\"version\":" + std::to_string(version) +
         ",\"time\":\"t\",\"host\":\"h\",\"command\":[\"dustr\"]}\n";
}

std::string tree(const std::string& path) {
  return "{\"record\":\"tree\",\"path\":\"" + path + "\"}\n";
}

// A record below the last tree line ("below") or with its path absolute
// ("path"); `fields` follow, each with its comma.
std::string line(const std::string& kind, const std::string& key, const std::string& path,
                 const std::string& fields = "") {
  return "{\"record\":\"" + kind + "\",\"" + key + "\":\"" + path + "\"" + fields + "}\n";
}

std::string below(const std::string& kind, const std::string& path,
                  const std::string& fields = "") {
  return line(kind, "below", path, fields);
}

std::string at(const std::string& kind, const std::string& path,
               const std::string& fields = "") {
  return line(kind, "path", path, fields);
}

std::string mode(const char* octal) { return std::string(",\"mode\":\"") + octal + "\""; }

struct Restored {
  Events events;
  int failures = 0;
};

Restored restoreLog(FakeMetadataLayer& metadata, const std::string& bytes,
                    bool dryRun = false) {
  std::vector<LogRecord> records;
  EXPECT_EQ(readLogBytes(bytes.data(), bytes.size(), records).state, LogReading::whole)
      << bytes;
  EventRecorder events;
  OutputSwitches shown;
  Tally tally(shown, events);
  restoreRecords(records, metadata, tally, dryRun);
  return Restored{events.events, tally.counts().failures};
}

// A kept note takes back the last record of its path in its run: that
// removal did not happen. One note, one record; a later run's note takes
// nothing of an earlier run's.
TEST(RestoreRuns, AKeptNoteCancelsItsRecord) {
  auto layer = FakeDirectoryLayer();
  FakeMetadataLayer metadata(layer);
  layer.add("T/k/f");
  std::string log = header(3) + tree("/T") + below("directory", "/a") +
                    below("directory", "/b") + below("kept", "/b") +
                    below("directory", "/c") + below("kept", "/c") +
                    below("directory", "/c") + below("directory", "/d") +
                    below("directory", "/d") + below("kept", "/d") +
                    below("junk", "/a/j", ",\"content\":\"\"") + below("kept", "/a/j") +
                    below("directory", "/e") + header(3) + tree("/T") +
                    below("kept", "/e") + below("kept", "/k");
  Restored got = restoreLog(metadata, log);
  EXPECT_EQ(got.events, (Events{"restored /T/a", "restored /T/c", "restored /T/d",
                                "restored /T/e"}));
  EXPECT_EQ(layer.left(), (Tree{"T/", "T/a/", "T/c/", "T/d/", "T/e/", "T/k/", "T/k/f"}));
  EXPECT_EQ(got.failures, 0);
  // A preview says the same.
  auto fresh = FakeDirectoryLayer();
  FakeMetadataLayer previewed(fresh);
  fresh.add("T/k/f");
  EXPECT_EQ(restoreLog(previewed, log, true).events,
            (Events{"would_restore /T/a", "would_restore /T/c", "would_restore /T/d",
                    "would_restore /T/e"}));
}

// Each record must lie at or below a tree of its own run, name by name (a
// times record may be a tree's parent); any other gets a line of its own,
// and the rest is restored. Version 1 and 2 logs wrote a top's own record
// with its path and no tree line: there such a record is a tree itself.
TEST(RestoreRuns, ARestoreStaysWithinItsTrees) {
  struct Case {
    std::string log;
    Events events;
    int failures;
  } cases[] = {
      {header(3) + tree("/T") + below("directory", "/a") + at("directory", "/U/x") +
           at("directory", "/Tx") + at("directory", "/T/b") + at("times", "/") +
           at("times", "/U"),
       {"cant_restore 1 /Tx", "restored /T/a", "restored /T/b", "cant_restore 1 /U/x",
        "cant_restore 1 /U"},
       3},
      // The tree of one run is not another's.
      {header(3) + tree("/T") + below("directory", "/a") + header(3) +
           at("directory", "/T/b"),
       {"restored /T/a", "cant_restore 1 /T/b"},
       1},
      {header(2) + at("directory", "/V") + at("directory", "/V/y") +
           at("directory", "/W/z") + tree("/W") + below("directory", "/z/q") +
           at("times", "/") + at("times", "/U"),
       {"restored /V", "restored /V/y", "cant_restore 2 /W/z", "cant_restore 2 /W/z/q",
        "cant_restore 1 /U"},
       3},
      {header(1) + at("directory", "/X") + at("junk", "/T/j", ",\"content\":\"\"") +
           at("times", "/T"),
       {"restored /X", "restored_junk /T/j"},
       0},
  };
  for (const Case& c : cases) {
    auto layer = FakeDirectoryLayer();
    FakeMetadataLayer metadata(layer);
    layer.add("T/k/f");
    layer.add("U/");
    Restored got = restoreLog(metadata, c.log);
    EXPECT_EQ(got.events, c.events) << c.log;
    EXPECT_EQ(got.failures, c.failures) << c.log;
    EXPECT_FALSE(layer.exists("U/x") || layer.exists("Tx")) << c.log;
  }
}

// Runs read together (the oldest first) come back as the earliest of them
// found each path: a directory as it was before the first removal of it,
// a parent's times as before the first run touched it.
TEST(RestoreRuns, RunsReadTogetherGiveBackTheEarliest) {
  auto layer = FakeDirectoryLayer();
  FakeMetadataLayer metadata(layer);
  layer.add("T/k/f");
  std::string first = header(3) + tree("/T") + below("times", "/a", ",\"atime\":1,\"mtime\":1") +
                      below("directory", "/a/b", mode("0751")) +
                      below("directory", "/a/c", mode("0700")) + below("kept", "/a/c");
  std::string second = header(3) + tree("/T") + below("times", "", ",\"atime\":2,\"mtime\":2") +
                       below("directory", "/a/c", mode("0711")) +
                       below("directory", "/a", mode("0755")) +
                       below("directory", "/a/b", mode("0555"));
  Restored got = restoreLog(metadata, first + second);
  EXPECT_EQ(got.events, (Events{"restored /T/a", "restored /T/a/b", "restored /T/a/c"}));
  EXPECT_EQ(metadata.modes["T/a/b"], 0751u);
  EXPECT_EQ(metadata.modes["T/a/c"], 0711u);
  EXPECT_EQ(metadata.modes["T/a"], 0755u);
  EXPECT_EQ(got.failures, 0);
}

// What the restore asks: to stop after `stopAfter` entries, and whether
// the first change was announced.
class CountingHooks final : public RestoreHooks {
 public:
  explicit CountingHooks(int stopAfter = 1 << 30) : stopAfter_(stopAfter) {}
  void beforeFirstChange() override { announced++; }
  bool stopNow() override { return asked++ >= stopAfter_; }
  int announced = 0;
  int asked = 0;

 private:
  int stopAfter_;
};

std::string underTemporaryName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return path.substr(0, slash + 1) + temporaryName(path.substr(slash + 1));
}

// Each entry is made under a name of its own, given its metadata, and
// renamed; what a stopped restore left under that name is taken over when
// it is an empty directory, made again when it is a file, and stops the
// record otherwise.
TEST(RestoreRuns, EachEntryIsMadeWholeBeforeItIsNamed) {
  auto layer = FakeDirectoryLayer();
  FakeMetadataLayer metadata(layer);
  layer.add("T/k/f");
  layer.add(underTemporaryName("T/a") + "/");
  layer.add(underTemporaryName("T/b") + "/x");
  layer.add(underTemporaryName("T/j"));
  layer.journal.clear();
  std::string log = header(3) + tree("/T") + below("directory", "/a", mode("0751")) +
                    below("directory", "/b") + below("directory", "/c", mode("0711")) +
                    below("junk", "/j", ",\"content\":\"\"" + mode("0640"));
  std::vector<LogRecord> records;
  readLogBytes(log.data(), log.size(), records);
  EventRecorder events;
  OutputSwitches shown;
  Tally tally(shown, events);
  CountingHooks hooks;
  EXPECT_TRUE(restoreRecords(records, metadata, tally, false, &hooks));
  EXPECT_EQ(events.events, (Events{"restored /T/a", "cant_restore 39 /T/b", "restored /T/c",
                                   "restored_junk /T/j"}));
  EXPECT_EQ(layer.left(), (Tree{"T/", underTemporaryName("T/b") + "/",
                                underTemporaryName("T/b") + "/x", "T/a/", "T/c/", "T/j",
                                "T/k/", "T/k/f"}));
  EXPECT_EQ(metadata.modes["T/a"], 0751u);
  EXPECT_EQ(metadata.modes["T/c"], 0711u);
  EXPECT_EQ(metadata.modes["T/j"], 0640u);
  std::string a = underTemporaryName("T/a"), c = underTemporaryName("T/c"),
              j = underTemporaryName("T/j");
  EXPECT_EQ(layer.journal, (Tree{"rename " + a + " T/a", "make " + c, "rename " + c + " T/c",
                                 "remove " + j, "make " + j, "rename " + j + " T/j"}));
  EXPECT_EQ(hooks.announced, 1);
  EXPECT_EQ(tally.counts().failures, 1);
}

// Stopped between two entries: what was made stays whole, and the
// directories it was made in get their times back.
TEST(RestoreRuns, AStopComesBetweenEntries) {
  std::string log = header(3) + tree("/T") + below("times", "", ",\"atime\":1,\"mtime\":1") +
                    below("times", "/a", ",\"atime\":1,\"mtime\":1") +
                    below("directory", "/a/b") + below("directory", "/a") +
                    below("directory", "/c");
  struct Case {
    int stopAfter;
    bool dryRun;
    Events events;
    Tree times;
    int announced;
  } cases[] = {
      {0, false, {}, {}, 0},
      {2, false, {"restored /T/a", "restored /T/c"}, {"times T"}, 1},
      {2, true, {"would_restore /T/a", "would_restore /T/c"}, {}, 0},
      {3, false, {"restored /T/a", "restored /T/c", "restored /T/a/b"},
       {"times T/a", "times T"}, 1},
  };
  for (const Case& c : cases) {
    auto layer = FakeDirectoryLayer();
    FakeMetadataLayer metadata(layer);
    layer.add("T/k/f");
    std::vector<LogRecord> records;
    readLogBytes(log.data(), log.size(), records);
    EventRecorder events;
    CountingHooks hooks(c.stopAfter);
    bool whole = restoreRecords(records, metadata, events, c.dryRun, &hooks);
    EXPECT_EQ(whole, c.stopAfter == 3) << c.stopAfter;
    EXPECT_EQ(events.events, c.events) << c.stopAfter;
    Tree times;
    for (const std::string& step : layer.journal) {
      if (step.rfind("times ", 0) == 0) times.push_back(step);
    }
    EXPECT_EQ(times, c.times) << c.stopAfter;
    EXPECT_EQ(hooks.announced, c.announced) << c.stopAfter;
  }
}

// An undo that was stopped part way (its journal says it began, and not
// that it ended) is finished: the parents of what it may have made get
// their times back too, not only those of what is made now.
TEST(RestoreRuns, AnUndoStoppedPartWayIsFinished) {
  std::string run = header(3) + tree("/T") + below("times", "", ",\"atime\":1,\"mtime\":1") +
                    below("times", "/a", ",\"atime\":1,\"mtime\":1") +
                    below("times", "/d", ",\"atime\":1,\"mtime\":1") +
                    below("directory", "/a/b") + below("directory", "/a") +
                    below("directory", "/d/e");
  std::string began = "{\"record\":\"undoing\",\"time\":\"t\"}\n";
  std::string ended = "{\"record\":\"undone\",\"time\":\"t\"}\n";
  struct Case {
    std::string marks;
    Tree times;
  } cases[] = {
      {"", {"times T/a"}},
      {began, {"times T/d", "times T/a", "times T"}},
      {began + ended, {"times T/a"}},
      {began + ended + began, {"times T/d", "times T/a", "times T"}},
  };
  for (const Case& c : cases) {
    auto layer = FakeDirectoryLayer();
    FakeMetadataLayer metadata(layer);
    layer.add("T/a/");
    layer.add("T/d/e/");
    std::string log = run + c.marks;
    Restored got = restoreLog(metadata, log);
    EXPECT_EQ(got.events, Events{"restored /T/a/b"}) << c.marks;
    Tree times;
    for (const std::string& step : layer.journal) {
      if (step.rfind("times ", 0) == 0) times.push_back(step);
    }
    EXPECT_EQ(times, c.times) << c.marks;
  }
}

}  // namespace
