// What the journal store keeps, and the journals' names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal_store.h"
#include "undo.h"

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
