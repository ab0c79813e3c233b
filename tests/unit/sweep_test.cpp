// The sweep over a fake directory layer: failures that real trees can't be
// made to show on demand, and the bookkeeping of very deep walks.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_directory_layer.h"
#include "output_journal.h"
#include "string_sink.h"
#include "sweep.h"

namespace {

using Tree = std::vector<std::string>;

struct Outcome {
  int remains;
  std::string output;
};

// Most tests follow the sweep's ordinary path: every directory opened and
// listed before its removal. "always" tries removing each unopened first.
Outcome sweep(RunState& state, FakeDirectoryLayer& layer, const char* path,
              const char* optimistic = "never") {
  setenv("DUSTR_OPTIMISTIC", optimistic, 1);
  StringSink sink;
  OutputJournal out(sink);
  int remains = sweepDirectory(state, layer, out, path);
  out.flush();
  return {remains, sink.text};
}

FakeDirectoryLayer layerWith(const Tree& tree) {
  FakeDirectoryLayer layer;
  for (const auto& entry : tree) layer.add(entry);
  return layer;
}

// A chain d/d/d/... `depth` directories deep; returns its deepest path.
std::string addChain(FakeDirectoryLayer& layer, int depth) {
  std::string path = "d";
  for (int i = 1; i < depth; i++) path += "/d";
  layer.add(path + "/");
  return path;
}

TEST(Sweep, RemovesBottomUpAndKeepsWhatHoldsAFile) {
  auto layer = layerWith({"T/a/b/", "T/c/f", "T/e/"});
  RunState state;
  Outcome got = sweep(state, layer, "T");
  EXPECT_EQ(got.output, "Removed T/a/b\nRemoved T/a\nRemoved T/e\n");
  EXPECT_EQ(got.remains, 1);
  EXPECT_EQ(layer.left(), (Tree{"T/", "T/c/", "T/c/f"}));
  EXPECT_EQ(state.level, 0);
  EXPECT_EQ(state.failureCount, 0);
}

TEST(Sweep, OutOfMemoryWhileListingKeepsThatDirectoryUnsearched) {
  for (int listOnly : {0, 1}) {
    auto layer = layerWith({"T/a/x/", "T/b/"});
    layer.noMemoryListing.insert("T/a");
    RunState state;
    state.listOnly = listOnly;
    Outcome got = sweep(state, layer, "T");
    EXPECT_EQ(got.output,
              std::string("Not enough memory to allocate FindFile buffer\n") +
                  (listOnly ? "Found empty T/b\n" : "Removed T/b\n"));
    EXPECT_EQ(got.remains, 1);
    EXPECT_EQ(layer.opened, (Tree{"T", "T/a", "T/b"}));  // T/a/x never opened
    EXPECT_EQ(state.errorCount, 0);
    EXPECT_EQ(state.failureCount, 1);
    EXPECT_EQ(state.level, 0);
  }
}

TEST(Sweep, OutOfMemoryAtTheTopStillTracesItsReturn) {
  auto layer = layerWith({"T/"});
  layer.noMemoryListing.insert("T");
  RunState state;
  state.diagTrace = 1;
  Outcome got = sweep(state, layer, "T");
  EXPECT_EQ(got.output,
            "Scaning level:1 lengs:1 path:T\n"
            "Not enough memory to allocate FindFile buffer\nReturn from 1\n");
  EXPECT_EQ(layer.left(), (Tree{"T/"}));
  EXPECT_EQ(state.level, 0);
}

// The entries read before the break are swept; the directory itself is not
// reported empty in list mode, and in removal mode the platform's refusal
// to remove a directory that still holds something is the last guard.
TEST(Sweep, ListingThatBreaksOff) {
  struct Case {
    int listOnly;
    const char* output;
    Tree left;
  } cases[] = {
      {1, "Found empty T/a\nCan't scan [5] T\n", {"T/", "T/a/", "T/z/", "T/z/f"}},
      {0, "Removed T/a\nCan't remove [39] T\n", {"T/", "T/z/", "T/z/f"}},
  };
  for (const Case& c : cases) {
    auto layer = layerWith({"T/a/", "T/z/f"});
    layer.breakAfter["T"] = 1;
    RunState state;
    state.listOnly = c.listOnly;
    Outcome got = sweep(state, layer, "T");
    EXPECT_EQ(got.output, c.output);
    EXPECT_EQ(got.remains, 1);
    EXPECT_EQ(layer.left(), c.left);
    EXPECT_EQ(state.errorCount, 1);
    EXPECT_EQ(state.failureCount, 1);
  }
}

TEST(Sweep, RefusedRemovalKeepsEveryAncestor) {
  auto layer = layerWith({"A/B/C/", "A/D/"});
  layer.refuseRemoval["A/B/C"] = EBUSY;
  RunState state;
  state.diagTrace = 1;
  Outcome got = sweep(state, layer, "A");
  EXPECT_EQ(got.output,
            "Scaning level:1 lengs:1 path:A\n"
            "Scaning level:2 lengs:3 path:A/B\n"
            "Scaning level:3 lengs:5 path:A/B/C\n"
            "Can't remove [16] A/B/C\nReturn from 3\nReturn from 2\n"
            "Scaning level:2 lengs:3 path:A/D\nRemoved A/D\nReturn from 2\n"
            "Return from 1\n");
  EXPECT_EQ(got.remains, 1);
  EXPECT_EQ(layer.left(), (Tree{"A/", "A/B/", "A/B/C/"}));
  EXPECT_EQ(state.errorCount, 1);
  EXPECT_EQ(state.maxLevel, 3);
  EXPECT_EQ(state.maxPathLength, 5);
}

// A directory swapped for a link after the listing and before the open: the
// open refuses the link, so nothing it points to is touched, and the link
// itself is neither removed nor reported empty.
TEST(Sweep, DirectorySwappedForALinkBeforeItIsOpened) {
  struct Case {
    int listOnly;
    const char* output;
  } cases[] = {
      {0, "Can't remove [20] T/a\nRemoved T/b\n"},
      {1, "Can't scan [40] T/a\nFound empty T/b\n"},
  };
  for (const Case& c : cases) {
    auto layer = layerWith({"T/a/inner/", "T/b/"});
    layer.swapForLinkBeforeOpen.insert("T/a");
    RunState state;
    state.listOnly = c.listOnly;
    Outcome got = sweep(state, layer, "T");
    EXPECT_EQ(got.output, c.output);
    EXPECT_EQ(layer.opened, (Tree{"T", "T/b"}));
    EXPECT_EQ(state.failureCount, 1);
  }
}

TEST(Sweep, DeepChainKeepsFewDirectoriesOpen) {
  auto layer = FakeDirectoryLayer();
  std::string deepest = addChain(layer, 500);
  RunState state;
  Outcome got = sweep(state, layer, "d");
  std::string want;
  for (std::string path = deepest;; path.resize(path.size() - 2)) {
    want += "Removed " + path + "\n";
    if (path.size() == 1) break;
  }
  EXPECT_EQ(got.output, want);
  EXPECT_EQ(got.remains, 0);
  EXPECT_TRUE(layer.left().empty());
  EXPECT_LE(layer.maxOpen, layer.budget);
  EXPECT_EQ(layer.open, 0);
}

// Siblings deep down are opened relative to ancestors that were closed and
// reopened through "..".
TEST(Sweep, DeepTreeWithSiblingsBelowClosedAncestors) {
  auto layer = FakeDirectoryLayer();
  std::string deep = addChain(layer, 80);
  layer.add(deep.substr(0, 2 * 40 - 1) + "/x/f");  // a file at level 41
  layer.add(deep.substr(0, 2 * 10 - 1) + "/y/");   // a sibling at level 11
  RunState state;
  state.listOnly = 1;
  Outcome got = sweep(state, layer, "d");
  EXPECT_EQ(got.output, "Found empty " + deep + "\nFound empty " +
                            deep.substr(0, 2 * 10 - 1) + "/y\n");
  EXPECT_LE(layer.maxOpen, layer.budget);
  EXPECT_EQ(layer.open, 0);
  EXPECT_EQ(state.level, 0);
}

TEST(Sweep, TreeMovedWhileBelowAClosedAncestorStopsThatPath) {
  auto layer = FakeDirectoryLayer();
  std::string deepest = addChain(layer, 100);
  std::string moved = deepest.substr(0, 2 * 50 - 1);  // level 50
  layer.movedOnReopen.insert(moved);
  RunState state;
  Outcome got = sweep(state, layer, "d");
  // Levels 52 to 100 are removed; level 51 can't be removed without its
  // parent, which is no longer where it was.
  std::string want;
  for (std::string path = deepest; path.size() > moved.size() + 2;
       path.resize(path.size() - 2)) {
    want += "Removed " + path + "\n";
  }
  want += "Can't return to " + moved + ": moved during the sweep\n";
  EXPECT_EQ(got.output, want);
  EXPECT_EQ(got.remains, 1);
  EXPECT_EQ(layer.left().size(), 51u);
  EXPECT_EQ(state.errorCount, 1);
  EXPECT_EQ(state.failureCount, 1);
  EXPECT_EQ(state.level, 0);
  EXPECT_EQ(layer.open, 0);
}

// The root is recognised by what the top's handle holds, whatever path led
// there: a path that was something else when looked at, and a link to the
// root by the time it is opened, is still refused and nothing is touched.
TEST(Sweep, RootIsRecognisedOnTheOpenedTop) {
  for (int listOnly : {0, 1}) {
    auto layer = layerWith({"R/e/", "T/"});
    layer.systemRoot = "R";
    layer.topLeadsTo["T"] = "R";
    RunState state;
    state.listOnly = listOnly;
    state.diagTrace = 1;
    Outcome got = sweep(state, layer, "T");
    EXPECT_EQ(got.output, "Ignored root directory T\n");
    EXPECT_EQ(got.remains, 1);
    EXPECT_EQ(layer.left(), (Tree{"R/", "R/e/", "T/"}));
    EXPECT_EQ(layer.opened, (Tree{"R"}));
    EXPECT_EQ(layer.open, 0);
    EXPECT_EQ(state.failureCount, 1);
    EXPECT_EQ(state.errorCount, 0);
    EXPECT_EQ(state.maxLevel, 0);
  }
}

// The path named on the command line leads elsewhere by the time its tree
// has been swept: the empty directory now found there was never swept and
// must not go.
TEST(Sweep, TopMovedDuringTheSweepIsNotRemoved) {
  auto layer = layerWith({"x/t/e/", "outside/t/"});
  layer.renameAfterTopOpened = {{"x", "x.real"}, {"outside", "x"}};
  RunState state;
  Outcome got = sweep(state, layer, "x/t");
  EXPECT_EQ(got.output,
            "Removed x/t/e\nCan't return to x/t: moved during the sweep\n");
  EXPECT_EQ(got.remains, 1);
  EXPECT_EQ(layer.left(), (Tree{"x/", "x.real/", "x.real/t/", "x/t/"}));
  EXPECT_EQ(state.errorCount, 1);
  EXPECT_EQ(state.failureCount, 1);
}

// Another file system mounted in the tree is an entry like a link: no line,
// not entered, not removed, and it keeps its parent.
TEST(Sweep, MountPointIsPassedOverSilently) {
  for (int listOnly : {0, 1}) {
    auto layer = layerWith({"T/m/inner/", "T/e/"});
    layer.outsideTree.insert("T/m");
    RunState state;
    state.listOnly = listOnly;
    state.viewScan = 1;
    Outcome got = sweep(state, layer, "T");
    EXPECT_EQ(got.output, listOnly ? "Scaning T\nScaning T/e\nFound empty T/e\n"
                                    : "Scaning T\nScaning T/e\nRemoved T/e\n");
    EXPECT_EQ(got.remains, 1);
    EXPECT_EQ(layer.opened, (Tree{"T", "T/e"}));
    EXPECT_EQ(state.failureCount, 0);
  }
}

// A directory that turns out, once opened, to be another than the listing
// showed stands like a link: its parent stands, the sweep says nothing of it
// and goes on with its siblings, and nothing below it is touched.
TEST(Sweep, DirectorySwappedSinceTheListingStandsLikeALink) {
  auto layer = layerWith({"T/a/swapped/inner/", "T/a/e/", "T/b/"});
  layer.outsideTree.insert("T/a/swapped");
  RunState state;
  state.diagTrace = 1;
  Outcome got = sweep(state, layer, "T");
  EXPECT_EQ(got.output,
            "Scaning level:1 lengs:1 path:T\n"
            "Scaning level:2 lengs:3 path:T/a\n"
            "Scaning level:3 lengs:5 path:T/a/e\nRemoved T/a/e\nReturn from 3\n"
            "Return from 2\n"
            "Scaning level:2 lengs:3 path:T/b\nRemoved T/b\nReturn from 2\n"
            "Return from 1\n");
  EXPECT_EQ(got.remains, 1);
  EXPECT_EQ(layer.left(), (Tree{"T/", "T/a/", "T/a/swapped/", "T/a/swapped/inner/"}));
  EXPECT_EQ(layer.opened, (Tree{"T", "T/a", "T/a/e", "T/b"}));
  EXPECT_EQ(state.failureCount, 0);
  EXPECT_EQ(state.level, 0);
}

// Trying to remove each subdirectory before opening it changes which calls
// are made, never what is printed or what is left: a try that fails says
// nothing, and the subdirectory is then swept as usual.
TEST(Sweep, RemovingUnopenedPrintsWhatTheSweepWould) {
  Tree tree = {"T/a/b/", "T/a/c/f", "T/e/", "T/m/x/", "T/s/in/", "T/g/h/i/"};
  for (int mode = 0; mode < 4; mode++) {
    std::string output[2];
    Tree left[2];
    int tries[2];
    for (int optimistic : {0, 1}) {
      auto layer = layerWith(tree);
      layer.outsideTree.insert("T/m");
      layer.swapForLinkBeforeOpen.insert("T/s");
      RunState state;
      state.viewScan = mode & 1;
      state.diagTrace = mode & 2;
      Outcome got = sweep(state, layer, "T", optimistic ? "always" : "never");
      output[optimistic] = got.output;
      left[optimistic] = layer.left();
      tries[optimistic] = static_cast<int>(layer.removalsTried.size());
      EXPECT_EQ(state.level, 0);
    }
    EXPECT_EQ(output[1], output[0]) << mode;
    EXPECT_EQ(left[1], left[0]) << mode;
    EXPECT_GT(tries[1], tries[0]);
  }
}

// A preview says what the removal would do, cascade and all, and leaves the
// tree as it was; the top is checked as the removal would check it.
TEST(Sweep, PreviewRemovesNothing) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> renames;
    const char* output;
  } cases[] = {
      {{}, "Would remove x/t/a/b\nWould remove x/t/a\nWould remove x/t\n"},
      {{{"x", "x.real"}, {"outside", "x"}},
       "Would remove x/t/a/b\nWould remove x/t/a\n"
       "Can't return to x/t: moved during the sweep\n"},
  };
  for (const Case& c : cases) {
    auto layer = layerWith({"x/t/a/b/", "outside/t/"});
    layer.renameAfterTopOpened = c.renames;
    Tree before = layer.left();
    RunState state;
    state.dryRun = 1;
    Outcome got = sweep(state, layer, "x/t");
    EXPECT_EQ(got.output, c.output);
    if (c.renames.empty()) {
      EXPECT_EQ(layer.left(), before);
    } else {
      // Only the renames happened: the swept tree and the outside one stand.
      EXPECT_EQ(layer.left(), (Tree{"x/", "x.real/", "x.real/t/", "x.real/t/a/",
                                    "x.real/t/a/b/", "x/t/"}));
    }
  }
}

// Running out of handles says nothing about the directory: its removal is
// not tried, and the code reported is the one that stopped the sweep.
TEST(Sweep, OutOfHandlesIsReportedAsSuch) {
  struct Case {
    int listOnly;
    const char* output;
    Tree left;
  } cases[] = {
      {0, "Can't remove [24] T/a\nRemoved T/b\n", {"T/", "T/a/"}},
      {1, "Can't scan [24] T/a\nFound empty T/b\n", {"T/", "T/a/", "T/b/"}},
  };
  for (const Case& c : cases) {
    auto layer = layerWith({"T/a/", "T/b/"});
    layer.outOfHandlesOnOpen.insert("T/a");
    RunState state;
    state.listOnly = c.listOnly;
    Outcome got = sweep(state, layer, "T");
    EXPECT_EQ(got.output, c.output);
    EXPECT_EQ(layer.left(), c.left);
    EXPECT_EQ(state.errorCount, 1);
  }
}

// However small the budget, a deep chain goes whole and the budget holds.
TEST(Sweep, SmallBudgetIsNeverExceeded) {
  for (int budget : {2, 3, 12}) {
    auto layer = FakeDirectoryLayer();
    layer.budget = budget;
    addChain(layer, 200);
    RunState state;
    Outcome got = sweep(state, layer, "d");
    EXPECT_EQ(got.remains, 0) << budget;
    EXPECT_TRUE(layer.left().empty()) << budget;
    EXPECT_LE(layer.maxOpen, budget);
    EXPECT_EQ(layer.open, 0);
  }
}

}  // namespace
