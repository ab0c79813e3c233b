// The read-ahead layer over the fake: helper threads fetch ahead, and the
// sweep sees exactly what it sees without them.

#include "read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <string>
#include <vector>

#include "event_log.h"
#include "fake_directory_layer.h"
#include "sweep.h"

namespace {

using Tree = std::vector<std::string>;

// The one fake behind a lock: the sweep's side and every helper get one of
// these.
class LockedFake final : public DirectoryLayer {
 public:
  static FakeDirectoryLayer* fake;
  static std::mutex mutex;
  static int openedAhead;  // opens made by helpers

  // The sweep's side answers slowly, as a remote file system would, so the
  // helpers always get something done ahead of it.
  explicit LockedFake(bool sweepSide = false) : sweepSide_(sweepSide) {}

  Opened openTop(const char* path) override {
    return locked([&] { return fake->openTop(path); });
  }
  bool isSystemRoot(const DirectoryId& id) override {
    return locked([&] { return fake->isSystemRoot(id); });
  }
  Opened openChild(DirHandle parent, const char* name) override {
    if (sweepSide_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return locked([&] {
      if (!sweepSide_) openedAhead++;
      return fake->openChild(parent, name);
    });
  }
  Opened openParent(DirHandle child) override {
    return locked([&] { return fake->openParent(child); });
  }
  bool identify(DirHandle dir, DirectoryId& id) override {
    return locked([&] { return fake->identify(dir, id); });
  }
  Result list(DirHandle dir, Listing& listing) override {
    if (sweepSide_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return locked([&] { return fake->list(dir, listing); });
  }
  void close(DirHandle dir) override {
    locked([&] {
      fake->close(dir);
      return 0;
    });
  }
  Result removeTop(const char* path, const DirectoryId* swept, bool dryRun) override {
    return locked([&] { return fake->removeTop(path, swept, dryRun); });
  }
  Result removeChild(DirHandle parent, const char* name, bool dryRun) override {
    return locked([&] { return fake->removeChild(parent, name, dryRun); });
  }
  Result removeFile(DirHandle dir, const char* name, bool dryRun) override {
    return locked([&] { return fake->removeFile(dir, name, dryRun); });
  }
  bool lastChange(DirHandle dir, std::int64_t& nanoseconds) override {
    return locked([&] { return fake->lastChange(dir, nanoseconds); });
  }
  int openBudget() override { return locked([&] { return fake->openBudget(); }); }
  bool isRemote(DirHandle) override { return true; }
  Result describe(DirHandle dir, const char* name, bool file, Metadata& out) override {
    return locked([&] { return fake->describe(dir, name, file, out); });
  }
  Result describeTop(const char* path, const DirectoryId* swept, Metadata& out,
                     Metadata& parent, Growable<char>& absolute) override {
    return locked([&] { return fake->describeTop(path, swept, out, parent, absolute); });
  }
  int absolutePath(DirHandle dir, Growable<char>& out) override {
    return locked([&] { return fake->absolutePath(dir, out); });
  }
  Opened openRoot(const char* path, std::size_t& rootLength) override {
    return locked([&] { return fake->openRoot(path, rootLength); });
  }
  Opened openStep(DirHandle parent, const char* name) override {
    return locked([&] { return fake->openStep(parent, name); });
  }
  Opened makeDirectory(DirHandle parent, const char* name) override {
    return locked([&] { return fake->makeDirectory(parent, name); });
  }
  void give(DirHandle dir, const Metadata& from, Shortfall& shortfall) override {
    locked([&] {
      fake->give(dir, from, shortfall);
      return 0;
    });
  }
  void giveTimes(DirHandle dir, const Metadata& from, Shortfall& shortfall) override {
    locked([&] {
      fake->giveTimes(dir, from, shortfall);
      return 0;
    });
  }
  Result makeFile(DirHandle dir, const char* name, const Metadata& from,
                  Shortfall& shortfall) override {
    return locked([&] { return fake->makeFile(dir, name, from, shortfall); });
  }

 private:
  template <typename Call>
  std::invoke_result_t<Call> locked(Call call) {
    std::lock_guard<std::mutex> lock(mutex);
    return call();
  }

  bool sweepSide_;
};

FakeDirectoryLayer* LockedFake::fake = nullptr;
std::mutex LockedFake::mutex;
int LockedFake::openedAhead = 0;

DirectoryLayer* newLockedFake() { return new LockedFake; }

struct Swept {
  Events events;
  Tree left;
  FakeDirectoryLayer layer;
  int openedAhead = 0;
};

// Sweeps `path` in a fake made of `tree` and set up by `prepare`, with the
// read-ahead fixed on or off, and removal before opening as `optimistic` says.
template <typename Prepare>
Swept sweepWith(const Tree& tree, Choice readAhead, RunState state,
                  const char* path, Prepare prepare, Choice optimistic = Choice::never) {
  Swept outcome;
  for (const auto& entry : tree) outcome.layer.add(entry);
  prepare(outcome.layer);
  LockedFake::fake = &outcome.layer;
  LockedFake::openedAhead = 0;
  EventLog log(true);
  SweepRules rules;
  rules.removeUnopened = optimistic;
  {
    LockedFake sweepSide(true);
    ReadAheadLayer layer(sweepSide, newLockedFake, readAhead);
    sweepDirectory(state, layer, log, rules, path);
  }
  outcome.events = log.events;
  outcome.left = outcome.layer.left();
  outcome.openedAhead = LockedFake::openedAhead;
  EXPECT_EQ(outcome.layer.open, 0) << "every handle closed";
  return outcome;
}

Tree wideTree() {
  Tree tree;
  for (int i = 0; i < 12; i++) {
    std::string branch = "T/b" + std::to_string(i);
    tree.push_back(branch + "/x/y/");
    tree.push_back(branch + "/e/");
    if (i % 3 == 0) tree.push_back(branch + "/x/f");
  }
  return tree;
}

void nothing(FakeDirectoryLayer&) {}

TEST(ReadAhead, OutputIsWhatTheSweepPrintsAlone) {
  for (int mode = 0; mode < 4; mode++) {
    RunState state;
    state.listOnly = mode & 1;
    state.viewScan = mode & 2;
    Swept alone = sweepWith(wideTree(), Choice::never, state, "T", nothing);
    Swept ahead = sweepWith(wideTree(), Choice::always, state, "T", nothing);
    EXPECT_EQ(ahead.events, alone.events) << mode;
    EXPECT_EQ(ahead.left, alone.left) << mode;
    EXPECT_EQ(alone.openedAhead, 0);
    EXPECT_GT(ahead.openedAhead, 0) << "the helpers fetched ahead";
  }
}

// A listing or an open that fails ahead of time is told when the sweep
// reaches that directory, in its place among the lines.
TEST(ReadAhead, FailuresMetAheadAreReportedWhenReached) {
  auto breakSome = [](FakeDirectoryLayer& layer) {
    layer.breakAfter["T/b4"] = 0;
    layer.breakAfter["T/b7/x"] = 0;
    layer.outOfHandlesOnOpen.insert("T/b9");
  };
  for (int listOnly : {0, 1}) {
    RunState state;
    state.listOnly = listOnly;
    state.diagTrace = 1;
    Swept alone = sweepWith(wideTree(), Choice::never, state, "T", breakSome);
    Swept ahead = sweepWith(wideTree(), Choice::always, state, "T", breakSome);
    EXPECT_EQ(ahead.events, alone.events) << listOnly;
    EXPECT_EQ(ahead.left, alone.left) << listOnly;
    EXPECT_NE(std::find(alone.events.begin(), alone.events.end(),
                        listOnly ? "cant_scan 24 T/b9" : "cant_remove 24 T/b9"),
              alone.events.end());
  }
}

// Helpers open with the sweep's rules: nothing below another file system or
// a directory swapped for a link is ever listed, ahead or not.
TEST(ReadAhead, NothingOutsideTheTreeIsRead) {
  auto leaveTree = [](FakeDirectoryLayer& layer) {
    layer.outsideTree.insert("T/b2");
    layer.outsideTree.insert("T/b5/x");
    layer.swapForLinkBeforeOpen.insert("T/b8");
  };
  RunState state;
  Swept alone = sweepWith(wideTree(), Choice::never, state, "T", leaveTree);
  Swept ahead = sweepWith(wideTree(), Choice::always, state, "T", leaveTree);
  EXPECT_EQ(ahead.events, alone.events);
  EXPECT_EQ(ahead.left, alone.left);
  for (const std::string& path : ahead.layer.listed) {
    EXPECT_NE(path.rfind("T/b2", 0), 0u) << path;
    EXPECT_NE(path.rfind("T/b5/x", 0), 0u) << path;
    EXPECT_NE(path.rfind("T/b8", 0), 0u) << path;
  }
}

// Tries to remove a subdirectory before opening it are spared where a helper
// has found it holding something; the sweep's lines and the tree left don't
// change, and every removal still happens.
TEST(ReadAhead, TriesBeforeOpeningSkipWhatHelpersFoundFull) {
  RunState state;
  Swept alone = sweepWith(wideTree(), Choice::never, state, "T", nothing, Choice::always);
  Swept ahead = sweepWith(wideTree(), Choice::always, state, "T", nothing, Choice::always);
  EXPECT_EQ(ahead.events, alone.events);
  EXPECT_EQ(ahead.left, alone.left);
  std::set<std::string> triedAlone(alone.layer.removalsTried.begin(),
                                   alone.layer.removalsTried.end());
  for (const std::string& path : ahead.layer.removalsTried) {
    EXPECT_EQ(triedAlone.count(path), 1u) << path << " tried only with read-ahead";
  }
  EXPECT_LT(ahead.layer.removalsTried.size(), alone.layer.removalsTried.size());
}

// Called directly: once helpers have started on the subdirectories, a try on
// one that holds something makes no call below, and an empty one is removed.
TEST(ReadAhead, TryBeforeOpeningWaitsForTheHelpersListing) {
  FakeDirectoryLayer fake;
  for (const char* entry : {"T/a/f", "T/b/", "T/c/g/"}) fake.add(entry);
  LockedFake::fake = &fake;
  {
    LockedFake sweepSide;
    ReadAheadLayer layer(sweepSide, newLockedFake, Choice::always);
    Opened opened = layer.openTop("T");
    ASSERT_TRUE(opened.result.ok());
    DirHandle top = opened.handle;
    layer.openBudget();
    Growable<char> names;
    Listing listing{names};
    ASSERT_TRUE(layer.list(top, listing).ok());
    auto started = [&fake] {
      std::lock_guard<std::mutex> lock(LockedFake::mutex);
      return std::count(fake.listed.begin(), fake.listed.end(), "T/a") +
                 std::count(fake.listed.begin(), fake.listed.end(), "T/c") == 2;
    };
    for (int waited = 0; !started() && waited < 10000; waited++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(started());
    Result a = layer.removeChild(top, "a", false);
    EXPECT_EQ(a.outcome, Outcome::failed);
    EXPECT_EQ(a.error, ENOTEMPTY);
    EXPECT_TRUE(layer.removeChild(top, "b", false).ok());
    Result c = layer.removeChild(top, "c", false);
    EXPECT_EQ(c.outcome, Outcome::failed);
    EXPECT_EQ(c.error, ENOTEMPTY);
    layer.close(top);
  }
  EXPECT_EQ(fake.removalsTried, std::vector<std::string>{"T/b"});
  EXPECT_EQ(fake.left(), (Tree{"T/", "T/a/", "T/a/f", "T/c/", "T/c/g/"}));
  EXPECT_EQ(fake.open, 0) << "every handle closed";
}

// However small the descriptor budget, helpers and sweep stay within it.
TEST(ReadAhead, BudgetHolds) {
  Tree chain = {"d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/"};
  for (int budget : {12, 20}) {
    auto small = [budget](FakeDirectoryLayer& layer) { layer.budget = budget; };
    RunState state;
    Swept ahead = sweepWith(chain, Choice::always, state, "d", small);
    EXPECT_TRUE(ahead.left.empty());
    EXPECT_LE(ahead.layer.maxOpen, budget);
  }
}

}  // namespace
