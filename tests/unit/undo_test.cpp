// What the journal store keeps, and the journals' names; when a run's
// journal prunes the store; the runs --undo takes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/options.h"
#include "fake_directory_layer.h"
#include "fake_metadata_layer.h"
#include "journal/journal_store.h"
#include "journal/restore_log.h"
#include "journal/undo.h"
#include "output/tally.h"

namespace {

std::string nameAt(int second) {
  char time[64];
  std::snprintf(time, sizeof time, "2024-05-01T10:22:%02d.123456789Z", second);
  return journalName(time, 4242);
}

std::vector<JournalFile> journalsOf(const std::vector<std::uint64_t>& sizes) {
  std::vector<JournalFile> files;
  for (std::size_t i = 0; i < sizes.size(); i++) {
    files.push_back(JournalFile{nameAt(static_cast<int>(i)), sizes[i]});
  }
  // In no order, as a listing gives them.
  std::swap(files.front(), files.back());
  return files;
}

TEST(JournalNames, SortAsTheRunsStarted) {
  EXPECT_EQ(journalName("2024-05-01T10:22:31.123456789Z", 77),
            "run-20240501T102231.123456789Z-77.jsonl");
  EXPECT_LT(nameAt(9), nameAt(10));
  EXPECT_TRUE(isJournalName(nameAt(3).c_str()));
  for (const char* other : {"run-20240501T102231.123456789Z-.jsonl",
                            "run-20240501T102231.123456789Z-77.jsonl~",
                            "run-2024050xT102231.123456789Z-77.jsonl",
                            "run-20240501T102231.123456789Z-7a.jsonl", "notes", ".", "..",
                            "run-.jsonl", "20240501T102231.123456789Z-77.jsonl"}) {
    EXPECT_FALSE(isJournalName(other)) << other;
  }
}

TEST(JournalBounds, TheNewestRunsAreKept) {
  JournalBounds bounds;
  bounds.runs = 20;
  std::vector<std::string> pruned =
      journalsToPrune(journalsOf(std::vector<std::uint64_t>(25, 100)), nameAt(24), bounds);
  std::vector<std::string> oldest;
  for (int i = 0; i < 5; i++) oldest.push_back(nameAt(i));
  EXPECT_EQ(pruned, oldest);
}

TEST(JournalBounds, TheBytesHoldAndTheOldestGoFirst) {
  JournalBounds bounds;
  bounds.bytes = 1000;
  // Newest first: 400 (own), 300, 200 fit; 500 does not, and neither does
  // anything older, though 50 alone would.
  std::vector<std::string> pruned =
      journalsToPrune(journalsOf({50, 500, 200, 300, 400}), nameAt(4), bounds);
  EXPECT_EQ(pruned, (std::vector<std::string>{nameAt(0), nameAt(1)}));
}

TEST(JournalBounds, ARunsOwnJournalIsNeverPruned) {
  JournalBounds bounds;
  bounds.runs = 1;
  bounds.bytes = 10;
  EXPECT_EQ(journalsToPrune(journalsOf({5, 5, 50}), nameAt(2), bounds),
            (std::vector<std::string>{nameAt(0), nameAt(1)}));
  // Its own is the oldest: the others go all the same.
  EXPECT_EQ(journalsToPrune(journalsOf({50, 5, 5}), nameAt(0), bounds),
            (std::vector<std::string>{nameAt(1), nameAt(2)}));
  // No run of its own (it removed nothing): the newest that fit stay.
  EXPECT_EQ(journalsToPrune(journalsOf({5, 5, 5}), "", bounds),
            (std::vector<std::string>{nameAt(0), nameAt(1)}));
}

// A store of journals named and sized at will; a run's own journal is a
// file written for real (unlinked at once). As the real stores do, it
// refuses to remove a journal a run still holds open.
class FakeJournalStore final : public JournalStore {
 public:
  explicit FakeJournalStore(const std::vector<std::uint64_t>& sizes) {
    for (std::size_t i = 0; i < sizes.size(); i++) {
      files.push_back(JournalFile{nameAt(static_cast<int>(i)), sizes[i]});
    }
  }

  std::vector<JournalFile> files;
  bool full = false;  // the journal made takes no write (a full disk)

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const JournalFile& file : files) out.push_back(file.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  Opening open(bool, std::string&) override { return Opening::opened; }
  const std::string& where() const override { return where_; }
  bool list(std::vector<JournalFile>& out, int&) override {
    out = files;
    return true;
  }
  bool create(const char*, std::string& name, std::intptr_t& handle, std::string&) override {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/dustr-journal-test.XXXXXX";
    int fd = full ? ::open("/dev/full", O_WRONLY | O_APPEND | O_CLOEXEC) : mkstemp(path.data());
    if (fd < 0) return false;
    if (!full) unlink(path.c_str());
    own_ = fd;
    name = nameAt(59);
    files.push_back(JournalFile{name, 0});
    handle = fd;
    return true;
  }
  bool createNamed(const std::string&, std::intptr_t&, std::string& why) override {
    why = "not here";
    return false;
  }
  std::string explain(int error) const override { return std::strerror(error); }
  std::FILE* read(const char*, int& error) override {
    error = ENOENT;
    return nullptr;
  }
  int append(const char*, std::intptr_t&) override { return ENOENT; }
  int remove(const char* name) override {
    if (name == nameAt(59) && fcntl(own_, F_GETFD) >= 0) return EWOULDBLOCK;
    std::erase_if(files, [&](const JournalFile& file) { return file.name == name; });
    return 0;
  }

 private:
  std::string where_ = "/state/dustr";
  int own_ = -1;
};

std::vector<std::string> namesAt(std::initializer_list<int> seconds) {
  std::vector<std::string> names;
  for (int second : seconds) names.push_back(nameAt(second));
  return names;
}

Event eventOf(EventKind kind) { return Event{kind}; }

// A run that removes nothing takes no place: the three kept stay, and its
// own journal goes. One that removes prunes at its first removal, counting
// its own journal, and not again for the next.
TEST(RunJournal, OnlyARunThatKeepsItsJournalPrunes) {
  JournalBounds bounds;
  bounds.runs = 3;
  char program[] = "dustr", path[] = "T";
  char* argv[] = {program, path, nullptr};
  FakeDirectoryLayer tree;
  FakeMetadataLayer metadata(tree);
  {
    FakeJournalStore store({10, 10, 10});
    RestoreLog log(metadata);
    RunJournal journal(store, log, bounds);
    OutputSwitches shown;
    Tally tally(shown, journal);  // as the driver puts it in front
    std::string why;
    ASSERT_TRUE(journal.start(2, argv, why)) << why;
    EXPECT_EQ(store.names(), namesAt({0, 1, 2, 59}));
    tally.record(eventOf(EventKind::wouldRemove));
    tally.record(eventOf(EventKind::cantRemove));
    EXPECT_EQ(journal.finish(tally.counts()), 0);
    EXPECT_EQ(store.names(), namesAt({0, 1, 2}));
  }
  for (EventKind first : {EventKind::removed, EventKind::removedJunk}) {
    FakeJournalStore store({10, 10, 10});
    RestoreLog log(metadata);
    RunJournal journal(store, log, bounds);
    OutputSwitches shown;
    Tally tally(shown, journal);  // as the driver puts it in front
    std::string why;
    ASSERT_TRUE(journal.start(2, argv, why)) << why;
    tally.record(eventOf(EventKind::entering));
    EXPECT_EQ(store.names(), namesAt({0, 1, 2, 59}));
    tally.record(eventOf(first));
    // Stopped or killed now, the run would leave three.
    EXPECT_EQ(store.names(), namesAt({1, 2, 59}));
    store.files.insert(store.files.begin(), JournalFile{nameAt(30), 10});
    tally.record(eventOf(EventKind::removed));
    EXPECT_EQ(store.names(), namesAt({1, 2, 30, 59}));
    EXPECT_EQ(journal.finish(tally.counts()), 0);
    EXPECT_EQ(store.names(), namesAt({2, 30, 59}));
  }
}

// A journal whose header can't be written is removed, closed first: the
// store removes no journal a run holds open.
TEST(RunJournal, AJournalThatCantStartLeavesNoFile) {
  char program[] = "dustr";
  char* argv[] = {program, nullptr};
  FakeDirectoryLayer tree;
  FakeMetadataLayer metadata(tree);
  FakeJournalStore store({10});
  store.full = true;
  RestoreLog log(metadata);
  RunJournal journal(store, log, JournalBounds{});
  std::string why;
  EXPECT_FALSE(journal.start(1, argv, why));
  EXPECT_EQ(why, "/state/dustr: " + std::string(std::strerror(ENOSPC)));
  EXPECT_EQ(store.names(), namesAt({0}));
}

// --undo=N and --undo=N-M take digits alone, as -j does: no sign, no space.
TEST(UndoValue, DigitsNameARunOrRuns) {
  struct Case {
    const char* value;
    long run, last;
  };
  for (Case c : {Case{nullptr, 1, 0}, Case{"1", 1, 0}, Case{"12", 12, 0}, Case{"007", 7, 0},
                 Case{"2-5", 2, 5}, Case{"3-3", 3, 3}, Case{"1-20", 1, 20}}) {
    Settings settings;
    settings.undoLast = 9;  // an earlier --undo=N-M gives way
    EXPECT_EQ(takeValue(settings, Valued::undo, "--undo", 6, c.value, text::kTryHelp),
              Reading::ok)
        << (c.value ? c.value : "(none)");
    EXPECT_EQ(settings.undoRun, c.run) << (c.value ? c.value : "(none)");
    EXPECT_EQ(settings.undoLast, c.last) << (c.value ? c.value : "(none)");
  }
}

TEST(UndoValue, AnythingElseIsAMistake) {
  const std::string number = "dustr: option --undo takes a run's number from 1 on, not ";
  const std::string range =
      "dustr: option --undo takes a run's number N or runs N-M (N from 1 on, M from N on), "
      "not ";
  const std::string tryHelp = "Try 'dustr --help'.\n";
  for (const char* value : {" 1", "+1", "1 ", "0", "", "00", "1x", "0x1", "1e2", "\t1",
                            "99999999999999999999", "1.0"}) {
    Settings settings;
    testing::internal::CaptureStderr();
    EXPECT_EQ(takeValue(settings, Valued::undo, "--undo=x", 6, value, text::kTryHelp),
              Reading::mistake)
        << "'" << value << "'";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), number + value + "\n" + tryHelp);
    EXPECT_EQ(settings.undoRun, 0) << "'" << value << "'";
  }
  for (const char* value : {"-1", "1-", "-", "2-1", "0-1", "1-0", "1--2", "1-2-3", " 1-2",
                            "1- 2", "1-+2", "+1-2", "1-2 ", "1-99999999999999999999"}) {
    Settings settings;
    testing::internal::CaptureStderr();
    EXPECT_EQ(takeValue(settings, Valued::undo, "--undo=x", 6, value, text::kTryHelp),
              Reading::mistake)
        << "'" << value << "'";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), range + value + "\n" + tryHelp);
    EXPECT_EQ(settings.undoRun, 0) << "'" << value << "'";
  }
}

// Runs that ran at the same time (one started before another ended) are
// shown with the range of numbers that undoes them together; a run alone
// with none. Newest first, as --undo numbers them.
TEST(History, RunsThatRanAtOnceAreShownAsARange) {
  auto run = [](const char* start, const char* end) {
    KeptRun kept;
    kept.time = start;
    kept.ended = end != nullptr;
    kept.endTime = end ? end : "";
    return kept;
  };
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    std::vector<KeptRun> runs;
    Ranges ranges;
  } cases[] = {
      {{run("2024-01-01T00:00:05Z", "2024-01-01T00:00:06Z"),
        run("2024-01-01T00:00:03Z", "2024-01-01T00:00:04Z"),
        run("2024-01-01T00:00:01Z", "2024-01-01T00:00:02Z")},
       {{0, 0}, {0, 0}, {0, 0}}},
      // 3 ran during 4, and 2 during 3: 2-4 together; 1 after all of them.
      {{run("2024-01-01T00:00:09Z", "2024-01-01T00:00:10Z"),
        run("2024-01-01T00:00:05Z", "2024-01-01T00:00:08Z"),
        run("2024-01-01T00:00:03Z", "2024-01-01T00:00:06Z"),
        run("2024-01-01T00:00:01Z", "2024-01-01T00:00:04Z")},
       {{0, 0}, {2, 4}, {2, 4}, {2, 4}}},
      // A long run holds two short ones that did not meet each other.
      {{run("2024-01-01T00:00:05Z", "2024-01-01T00:00:06Z"),
        run("2024-01-01T00:00:02Z", "2024-01-01T00:00:03Z"),
        run("2024-01-01T00:00:01Z", "2024-01-01T00:00:09Z")},
       {{1, 3}, {1, 3}, {1, 3}}},
      // A run stopped early has no end: the next one started alone.
      {{run("2024-01-01T00:00:05Z", "2024-01-01T00:00:06Z"),
        run("2024-01-01T00:00:02Z", nullptr),
        run("2024-01-01T00:00:01Z", "2024-01-01T00:00:03Z")},
       {{0, 0}, {2, 3}, {2, 3}}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ranAtOnce(c.runs), c.ranges);
}

}  // namespace
