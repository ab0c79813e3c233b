// The event log: what a walk records comes back whole and in order on the
// reader's side, marks among the events, whatever its paths share with the
// ones before them, also while the writer is still at work on another
// thread; and what it held is given back.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "engine/event_log.h"

namespace {

struct Recorded {
  EventKind kind;
  std::string path;
  int level;
  int error;
  bool unopened;
  Ignored why;
  SubtreeId mark;  // nonzero: a mark, not an event
};

bool operator==(const Recorded& a, const Recorded& b) {
  return a.kind == b.kind && a.path == b.path && a.level == b.level && a.error == b.error &&
         a.unopened == b.unopened && a.why == b.why && a.mark == b.mark;
}

std::ostream& operator<<(std::ostream& out, const Recorded& r) {
  return out << static_cast<int>(r.kind) << " '" << r.path << "' level " << r.level
             << " error " << r.error << (r.unopened ? " unopened" : "") << " why "
             << static_cast<int>(r.why) << " mark " << r.mark;
}

SubtreeId markNumber(std::uint64_t n) { return n * 16; }

void put(EventLog& log, const Recorded& r) {
  if (r.mark) {
    log.mark(r.mark);
    return;
  }
  Event event{r.kind};
  event.path = r.path.c_str();
  event.pathLength = r.path.size();
  event.level = r.level;
  event.error = r.error;
  event.unopened = r.unopened;
  event.why = r.why;
  log.record(event);
}

// Reads to the end of a closed log, or, with `waiting`, waits for it.
std::vector<Recorded> readBack(EventLog& log, bool waiting = false) {
  std::vector<Recorded> got;
  for (;;) {
    Event event{EventKind::summary};
    SubtreeId mark = 0;
    switch (log.next(event, mark)) {
      case EventLog::Next::event:
        EXPECT_EQ(event.path[event.pathLength], '\0');
        got.push_back(Recorded{event.kind, std::string(event.path, event.pathLength),
                               event.level, event.error, event.unopened, event.why, 0});
        break;
      case EventLog::Next::mark:
        got.push_back(Recorded{EventKind::summary, "", 0, 0, false, Ignored::none, mark});
        break;
      case EventLog::Next::wait:
        if (!waiting) {
          ADD_FAILURE() << "a closed log said wait";
          return got;
        }
        log.wait(std::chrono::milliseconds(10));
        break;
      case EventLog::Next::end:
        return got;
    }
  }
}

// Paths that share their beginnings with the one before, or nothing, or
// all of it; that grow and shrink; empty ones; one longer than a chunk.
std::vector<Recorded> aWalk() {
  std::string deep = "T/" + std::string(9000, 'd');
  std::vector<Recorded> walk = {
      {EventKind::entering, "T", 1, 0, false, Ignored::none, 0},
      {EventKind::entering, "T/a", 2, 0, false, Ignored::none, 0},
      {EventKind::removed, "T/a/b", 3, 0, true, Ignored::none, 0},
      {EventKind::leaving, "T/a", 2, 0, false, Ignored::none, 0},
      {EventKind::summary, "", 0, 0, false, Ignored::none, markNumber(1)},
      {EventKind::cantRemove, "T/ab", 2, 13, false, Ignored::none, 0},
      {EventKind::cantScan, "U", 1, INT_MAX, false, Ignored::none, 0},
      {EventKind::ignored, "", 0, 0, false, Ignored::emptyPath, 0},
      {EventKind::ignored, "/", 0, 0, false, Ignored::rootDirectory, 0},
      {EventKind::entering, deep, INT_MAX, 0, false, Ignored::none, 0},
      {EventKind::foundEmpty, deep + "/x\n\xff", -1, INT_MIN, false, Ignored::none, 0},
      {EventKind::wouldRemove, "T/a", 2, 0, false, Ignored::none, 0},
      {EventKind::summary, "", 0, 0, false, Ignored::none, markNumber(2)},
      {EventKind::summary, "", 0, 0, false, Ignored::none, markNumber(3)},
      {EventKind::moved, "T/a", 2, 0, false, Ignored::none, 0},
      {EventKind::tooYoung, "T/a", 2, 0, false, Ignored::none, 0},
  };
  return walk;
}

TEST(EventLog, WhatIsRecordedComesBackInOrder) {
  std::int64_t heldBefore = EventLog::heldBytes();
  {
    EventLog log;
    std::vector<Recorded> walk = aWalk();
    for (const Recorded& r : walk) put(log, r);
    log.close();
    EXPECT_GT(EventLog::heldBytes(), heldBefore);
    EXPECT_EQ(readBack(log), walk);
  }
  EXPECT_EQ(EventLog::heldBytes(), heldBefore) << "given back";
}

// The reader keeps up with a writer on another thread: it sees each record
// once it is whole, and waits for the rest.
TEST(EventLog, ReadWhileWritten) {
  std::vector<Recorded> walk;
  for (int i = 0; i < 20000; i++) {
    std::string path = "T/" + std::to_string(i % 7) + "/" + std::to_string(i % 13) +
                       std::string(static_cast<std::size_t>(i % 300), 'n');
    walk.push_back({i % 2 ? EventKind::leaving : EventKind::entering, path, i % 9, i % 5,
                    i % 11 == 0, Ignored::none, i % 97 == 0 ? markNumber(i + 1) : 0});
  }
  EventLog log;
  std::thread writer([&] {
    for (const Recorded& r : walk) put(log, r);
    log.close();
  });
  std::vector<Recorded> got = readBack(log, true);
  writer.join();
  ASSERT_EQ(got.size(), walk.size());
  for (std::size_t i = 0; i < walk.size(); i++) {
    if (walk[i].mark) {
      EXPECT_EQ(got[i].mark, walk[i].mark) << i;
    } else {
      EXPECT_EQ(got[i], walk[i]) << i;
    }
  }
}

}  // namespace
