// The directories a walk holds open: each closes itself once let go, and
// the walk's budget counts exactly those still open, whatever way the walk
// ends.

#include "engine/owned_handle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "engine/walk.h"
#include "event_recorder.h"
#include "fake_directory_layer.h"
#include "quiet_handoff.h"

namespace {

using Tree = std::vector<std::string>;

TEST(OwnedHandle, ClosesItselfAndCountsWhileOpen) {
  FakeDirectoryLayer layer;
  layer.add("a/b/");
  HandleBudget budget(layer);
  budget.setMost(3);
  {
    OwnedHandle a = budget.adopt(layer.openPath("a").handle);
    OwnedHandle b = budget.adopt(layer.openPath("a/b").handle);
    EXPECT_EQ(budget.held(), 2);
    EXPECT_FALSE(budget.full());
    OwnedHandle moved = std::move(a);
    EXPECT_FALSE(a.open());
    EXPECT_EQ(budget.held(), 2);
    moved = std::move(b);  // the one it held is closed
    EXPECT_EQ(budget.held(), 1);
    EXPECT_EQ(layer.open, 1);
    moved.close();
    moved.close();
    EXPECT_EQ(budget.held(), 0);
    EXPECT_EQ(layer.open, 0);
    OwnedHandle c = budget.adopt(layer.openPath("a").handle);
  }
  EXPECT_EQ(budget.held(), 0);
  EXPECT_EQ(layer.open, 0);
}

// Let go open, a handle leaves one budget and is counted by the one that
// adopts it.
TEST(OwnedHandle, GoesFromOneBudgetToAnother) {
  FakeDirectoryLayer layer;
  layer.add("a/");
  HandleBudget donor(layer), walker(layer);
  OwnedHandle given = donor.adopt(layer.openPath("a").handle);
  DirHandle raw = given.release();
  EXPECT_FALSE(given.open());
  EXPECT_EQ(donor.held(), 0);
  EXPECT_EQ(layer.open, 1);
  {
    OwnedHandle taken = walker.adopt(raw);
    EXPECT_EQ(walker.held(), 1);
  }
  EXPECT_EQ(walker.held(), 0);
  EXPECT_EQ(layer.open, 0);
}

// A handoff that stops the walk at its nth step, and takes nothing.
class StopAfter final : public QuietHandoff {
 public:
  explicit StopAfter(int steps) : steps_(steps) {}
  Go check(CallTimes&) override { return --steps_ < 0 ? Go::stop : Go::on; }

 private:
  int steps_;
};

// A chain d/d/... `depth` deep, and more beside it.
Tree chain(int depth) {
  std::string path = "d";
  for (int i = 1; i < depth; i++) path += "/d";
  return {path + "/", "d/d/e/", "d/f/g/", "d/f/h"};
}

// Every way a walk ends: done, with ancestors closed and reopened for the
// budget; out of memory; a listing broken off; handles run out; a tree
// moved under it; the root refused; a top that can't be opened; stopped
// halfway. When it is done, it holds nothing; stopped, it lets go of what
// it held when it goes.
TEST(OwnedHandle, TheBudgetComesBackWhateverWayAWalkEnds) {
  struct Case {
    const char* what;
    void (*prepare)(FakeDirectoryLayer&);
    int stopAfter;  // steps, or -1
  } cases[] = {
      {"done", [](FakeDirectoryLayer&) {}, -1},
      {"out of memory", [](FakeDirectoryLayer& l) { l.noMemoryListing.insert("d/d/d/d"); }, -1},
      {"listing broken off", [](FakeDirectoryLayer& l) { l.breakAfter["d/d"] = 1; }, -1},
      {"handles run out", [](FakeDirectoryLayer& l) { l.handleLimit = 3; }, -1},
      {"moved", [](FakeDirectoryLayer& l) { l.movedOnReopen.insert("d/d/d"); }, -1},
      {"the root", [](FakeDirectoryLayer& l) { l.systemRoot = "d"; }, -1},
      {"not there", [](FakeDirectoryLayer& l) { l.topLeadsTo["d"] = "x"; }, -1},
      {"a link", [](FakeDirectoryLayer& l) { l.swapForLinkBeforeOpen.insert("d/f"); }, -1},
      {"stopped", [](FakeDirectoryLayer&) {}, 20},
  };
  for (const Case& c : cases) {
    for (int listOnly : {0, 1}) {
      FakeDirectoryLayer layer;
      for (const std::string& entry : chain(40)) layer.add(entry);
      layer.budget = 4;
      c.prepare(layer);
      SweepRules rules;
      rules.listOnly = listOnly;
      EventRecorder events;
      StopAfter stop(c.stopAfter);
      {
        Walk walk(rules, layer, events, c.stopAfter >= 0 ? &stop : nullptr);
        walk.start("d");
        Walk::Step step = walk.resume();
        EXPECT_LE(layer.maxOpen, 4) << c.what;
        // The walk alone opens directories here, and holds every one it
        // opened in its budget: what the fake counts open is what it holds.
        if (c.stopAfter >= 0) {
          EXPECT_EQ(step, Walk::Step::stopped) << c.what;
          EXPECT_GT(layer.open, 0) << c.what;
        } else {
          EXPECT_EQ(step, Walk::Step::done) << c.what;
          EXPECT_EQ(layer.open, 0) << c.what;
        }
      }
      EXPECT_EQ(layer.open, 0) << c.what << " list " << listOnly;
    }
  }
}

}  // namespace
