// The sweep over a fake directory layer: failures that real trees can't be
// made to show on demand, and the bookkeeping of very deep walks. The sweep
// is judged by the events it reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "engine/first_changes.h"
#include "sweep_in_modes.h"
#include "engine/sweep.h"
#include "event_recorder.h"
#include "fake_directory_layer.h"
#include "output/tally.h"
#include "rules/exclusions.h"

namespace {

using Tree = std::vector<std::string>;

struct Swept {
  int remains;
  Events events;
  int unopened;
  Counts counts;
  int level;  // the walk's, by its entering and leaving: 0 once it returned
};

// The run's tally stands in front of the events, as the driver puts it;
// with the traces kept, it keeps the maxima as under -d.
Swept sweepTallied(const SweepRules& rules, RunState& state, FakeDirectoryLayer& layer,
                   const char* path, bool traces) {
  EventRecorder log(traces);
  OutputSwitches shown;
  shown.diagTrace = traces;
  Tally tally(shown, log);
  int remains = sweepInModes(state, layer, tally, rules, path).remains;
  return {remains, log.events, log.unopened, tally.counts(), log.level};
}

// Most tests follow the sweep's ordinary path: every directory opened and
// listed before its removal. Choice::always tries removing each unopened
// first.
Swept sweep(RunState& state, FakeDirectoryLayer& layer, const char* path,
            bool traces = false, Choice removeUnopened = Choice::never) {
  SweepRules rules;
  rules.removeUnopened = removeUnopened;
  return sweepTallied(rules, state, layer, path, traces);
}

Swept sweepWith(const SweepRules& rules, RunState& state, FakeDirectoryLayer& layer,
                const char* path) {
  return sweepTallied(rules, state, layer, path, false);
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

// Every directory of the chain below `deepest`, deepest first, as `event`.
Events chainEvents(const std::string& event, std::string deepest,
                   std::size_t down_to = 1) {
  Events events;
  for (; deepest.size() >= down_to; deepest.resize(deepest.size() - 2)) {
    events.push_back(event + " " + deepest);
    if (deepest.size() == 1) break;
  }
  return events;
}

TEST(Sweep, RemovesBottomUpAndKeepsWhatHoldsAFile) {
  auto layer = layerWith({"T/a/b/", "T/c/f", "T/e/"});
  RunState state;
  Swept got = sweep(state, layer, "T");
  EXPECT_EQ(got.events, (Events{"removed T/a/b", "removed T/a", "removed T/e"}));
  EXPECT_EQ(got.remains, 1);
  EXPECT_EQ(layer.left(), (Tree{"T/", "T/c/", "T/c/f"}));
  EXPECT_EQ(got.level, 0);
  EXPECT_EQ(got.counts.failures, 0);
}

TEST(Sweep, OutOfMemoryWhileListingKeepsThatDirectoryUnsearched) {
  for (int listOnly : {0, 1}) {
    auto layer = layerWith({"T/a/x/", "T/b/"});
    layer.noMemoryListing.insert("T/a");
    RunState state;
    state.listOnly = listOnly;
    Swept got = sweep(state, layer, "T");
    EXPECT_EQ(got.events, (Events{"out_of_memory T/a",
                                  listOnly ? "found_empty T/b" : "removed T/b"}));
    EXPECT_EQ(got.remains, 1);
    EXPECT_EQ(layer.opened, (Tree{"T", "T/a", "T/b"}));  // T/a/x never opened
    EXPECT_EQ(got.counts.errors, 0);
    EXPECT_EQ(got.counts.failures, 1);
    EXPECT_EQ(got.level, 0);
  }
}

TEST(Sweep, OutOfMemoryAtTheTopStillTracesItsReturn) {
  auto layer = layerWith({"T/"});
  layer.noMemoryListing.insert("T");
  RunState state;
  Swept got = sweep(state, layer, "T", true);
  EXPECT_EQ(got.events, (Events{"entering 1 T", "out_of_memory T", "leaving 1 T"}));
  EXPECT_EQ(layer.left(), (Tree{"T/"}));
  EXPECT_EQ(got.level, 0);
}

// The entries read before the break are swept; the directory itself is not
// reported empty in list mode, and in removal mode the platform's refusal
// to remove a directory that still holds something is the last guard.
TEST(Sweep, ListingThatBreaksOff) {
  struct Case {
    int listOnly;
    Events events;
    Tree left;
  } cases[] = {
      {1, {"found_empty T/a", "cant_scan 5 T"}, {"T/", "T/a/", "T/z/", "T/z/f"}},
      {0, {"removed T/a", "cant_remove 39 T"}, {"T/", "T/z/", "T/z/f"}},
  };
  for (const Case& c : cases) {
    auto layer = layerWith({"T/a/", "T/z/f"});
    layer.breakAfter["T"] = 1;
    RunState state;
    state.listOnly = c.listOnly;
    Swept got = sweep(state, layer, "T");
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.remains, 1);
    EXPECT_EQ(layer.left(), c.left);
    EXPECT_EQ(got.counts.errors, 1);
    EXPECT_EQ(got.counts.failures, 1);
  }
}

TEST(Sweep, RefusedRemovalKeepsEveryAncestor) {
  auto layer = layerWith({"A/B/C/", "A/D/"});
  layer.refuseRemoval["A/B/C"] = EBUSY;
  RunState state;
  Swept got = sweep(state, layer, "A", true);
  EXPECT_EQ(got.events,
            (Events{"entering 1 A", "entering 2 A/B", "entering 3 A/B/C",
                    "cant_remove 16 A/B/C", "leaving 3 A/B/C", "leaving 2 A/B",
                    "entering 2 A/D", "removed A/D", "leaving 2 A/D", "leaving 1 A"}));
  EXPECT_EQ(got.remains, 1);
  EXPECT_EQ(layer.left(), (Tree{"A/", "A/B/", "A/B/C/"}));
  EXPECT_EQ(got.counts.errors, 1);
  EXPECT_EQ(got.counts.maxLevel, 3);
  EXPECT_EQ(got.counts.maxPathLength, 5);
}

// A directory swapped for a link after the listing and before the open: the
// open refuses the link, so nothing it points to is touched, and the link
// itself is neither removed nor reported empty.
TEST(Sweep, DirectorySwappedForALinkBeforeItIsOpened) {
  struct Case {
    int listOnly;
    Events events;
  } cases[] = {
      {0, {"cant_remove 20 T/a", "removed T/b"}},
      {1, {"cant_scan 40 T/a", "found_empty T/b"}},
  };
  for (const Case& c : cases) {
    auto layer = layerWith({"T/a/inner/", "T/b/"});
    layer.swapForLinkBeforeOpen.insert("T/a");
    RunState state;
    state.listOnly = c.listOnly;
    Swept got = sweep(state, layer, "T");
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(layer.opened, (Tree{"T", "T/b"}));
    EXPECT_EQ(got.counts.failures, 1);
  }
}

TEST(Sweep, DeepChainKeepsFewDirectoriesOpen) {
  auto layer = FakeDirectoryLayer();
  std::string deepest = addChain(layer, 500);
  RunState state;
  Swept got = sweep(state, layer, "d");
  EXPECT_EQ(got.events, chainEvents("removed", deepest));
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
  Swept got = sweep(state, layer, "d");
  EXPECT_EQ(got.events, (Events{"found_empty " + deep,
                                "found_empty " + deep.substr(0, 2 * 10 - 1) + "/y"}));
  EXPECT_LE(layer.maxOpen, layer.budget);
  EXPECT_EQ(layer.open, 0);
  EXPECT_EQ(got.level, 0);
}

TEST(Sweep, TreeMovedWhileBelowAClosedAncestorStopsThatPath) {
  auto layer = FakeDirectoryLayer();
  std::string deepest = addChain(layer, 100);
  std::string moved = deepest.substr(0, 2 * 50 - 1);  // level 50
  layer.movedOnReopen.insert(moved);
  RunState state;
  Swept got = sweep(state, layer, "d");
  // Levels 52 to 100 are removed; level 51 can't be removed without its
  // parent, which is no longer where it was.
  Events want = chainEvents("removed", deepest, moved.size() + 4);
  want.push_back("moved " + moved);
  EXPECT_EQ(got.events, want);
  EXPECT_EQ(got.remains, 1);
  EXPECT_EQ(layer.left().size(), 51u);
  EXPECT_EQ(got.counts.errors, 1);
  EXPECT_EQ(got.counts.failures, 1);
  EXPECT_EQ(got.level, 0);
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
    Swept got = sweep(state, layer, "T", true);
    EXPECT_EQ(got.events, (Events{"ignored root T"}));
    EXPECT_EQ(got.remains, 1);
    EXPECT_EQ(layer.left(), (Tree{"R/", "R/e/", "T/"}));
    EXPECT_EQ(layer.opened, (Tree{"R"}));
    EXPECT_EQ(layer.open, 0);
    EXPECT_EQ(got.counts.failures, 1);
    EXPECT_EQ(got.counts.errors, 0);
    EXPECT_EQ(got.counts.maxLevel, 0);
  }
}

// The path named on the command line leads elsewhere by the time its tree
// has been swept: the empty directory now found there was never swept and
// must not go.
TEST(Sweep, TopMovedDuringTheSweepIsNotRemoved) {
  auto layer = layerWith({"x/t/e/", "outside/t/"});
  layer.renameAfterTopOpened = {{"x", "x.real"}, {"outside", "x"}};
  RunState state;
  Swept got = sweep(state, layer, "x/t");
  EXPECT_EQ(got.events, (Events{"removed x/t/e", "moved x/t"}));
  EXPECT_EQ(got.remains, 1);
  EXPECT_EQ(layer.left(), (Tree{"x/", "x.real/", "x.real/t/", "x/t/"}));
  EXPECT_EQ(got.counts.errors, 1);
  EXPECT_EQ(got.counts.failures, 1);
}

// Another file system mounted in the tree is an entry like a link: no
// event, not entered, not removed, and it keeps its parent.
// Another process removes a directory the listing named, before this sweep
// opens it, or once this sweep has swept it: it is gone, not a failure. It
// counts as not there, so its parent may go in the same run, in every mode
// and whether or not subdirectories are tried unopened first. The path
// named is gone too once it was opened; one missing from the start is
// still a failure.
TEST(Sweep, ADirectoryAnotherProcessRemovedIsGone) {
  struct Case {
    const char* name;
    std::vector<std::string> beforeOpen, beforeRemoval;
    int listOnly, dryRun;
    Events events;
    Tree left;
  } cases[] = {
      {"before it is opened", {"T/a/b"}, {}, 0, 0,
       {"gone T/a/b", "removed T/a/c", "removed T/a"}, {"T/", "T/k/", "T/k/f"}},
      {"after it was swept", {}, {"T/a"}, 0, 0,
       {"removed T/a/b", "removed T/a/c", "gone T/a"}, {"T/", "T/k/", "T/k/f"}},
      {"it and its parent", {"T/a/b"}, {"T/a"}, 0, 0,
       {"gone T/a/b", "removed T/a/c", "gone T/a"}, {"T/", "T/k/", "T/k/f"}},
      {"list mode", {"T/a/b"}, {}, 1, 0, {"gone T/a/b", "found_empty T/a/c"},
       {"T/", "T/a/", "T/a/c/", "T/k/", "T/k/f"}},
      {"list mode, its only entry", {"T/a/b", "T/a/c"}, {}, 1, 0,
       {"gone T/a/b", "gone T/a/c", "found_empty T/a"}, {"T/", "T/a/", "T/k/", "T/k/f"}},
      {"preview", {"T/a/b"}, {}, 0, 1, {"gone T/a/b", "would_remove T/a/c", "would_remove T/a"},
       {"T/", "T/a/", "T/a/c/", "T/k/", "T/k/f"}},
  };
  for (Choice unopened : {Choice::never, Choice::always}) {
    for (const Case& c : cases) {
      auto layer = layerWith({"T/a/b/", "T/a/c/", "T/k/f"});
      layer.goneBeforeOpen.insert(c.beforeOpen.begin(), c.beforeOpen.end());
      layer.goneBeforeRemoval.insert(c.beforeRemoval.begin(), c.beforeRemoval.end());
      RunState state;
      state.listOnly = c.listOnly;
      state.dryRun = c.dryRun;
      Swept got = sweep(state, layer, "T", false, unopened);
      EXPECT_EQ(got.events, c.events) << c.name;
      EXPECT_EQ(layer.left(), c.left) << c.name;
      EXPECT_EQ(got.remains, 1) << c.name;
      EXPECT_EQ(got.counts.failures, 0) << c.name;
    }
  }
}

TEST(Sweep, ThePathNamedIsGoneOnlyOnceOpened) {
  auto layer = layerWith({"T/a/"});
  layer.goneBeforeRemoval.insert("T");
  RunState state;
  Swept got = sweep(state, layer, "T");
  EXPECT_EQ(got.events, (Events{"removed T/a", "gone T"}));
  EXPECT_EQ(got.remains, 0);
  EXPECT_EQ(got.counts.failures, 0);

  RunState missing;
  got = sweep(missing, layer, "T");
  EXPECT_EQ(got.events, (Events{"cant_remove 2 T"}));
  EXPECT_EQ(got.counts.failures, 1);
}

TEST(Sweep, MountPointIsPassedOverSilently) {
  for (int listOnly : {0, 1}) {
    auto layer = layerWith({"T/m/inner/", "T/e/"});
    layer.outsideTree.insert("T/m");
    RunState state;
    state.listOnly = listOnly;
    Swept got = sweep(state, layer, "T", true);
    EXPECT_EQ(got.events,
              (Events{"entering 1 T", "entering 2 T/e",
                      listOnly ? "found_empty T/e" : "removed T/e", "leaving 2 T/e",
                      "leaving 1 T"}));
    EXPECT_EQ(got.remains, 1);
    EXPECT_EQ(layer.opened, (Tree{"T", "T/e"}));
    EXPECT_EQ(got.counts.failures, 0);
  }
}

// A directory that turns out, once opened, to be another than the listing
// showed stands like a link: its parent stands, the sweep says nothing of it
// and goes on with its siblings, and nothing below it is touched.
TEST(Sweep, DirectorySwappedSinceTheListingStandsLikeALink) {
  auto layer = layerWith({"T/a/swapped/inner/", "T/a/e/", "T/b/"});
  layer.outsideTree.insert("T/a/swapped");
  RunState state;
  Swept got = sweep(state, layer, "T", true);
  EXPECT_EQ(got.events,
            (Events{"entering 1 T", "entering 2 T/a", "entering 3 T/a/e",
                    "removed T/a/e", "leaving 3 T/a/e", "leaving 2 T/a",
                    "entering 2 T/b", "removed T/b", "leaving 2 T/b", "leaving 1 T"}));
  EXPECT_EQ(got.remains, 1);
  EXPECT_EQ(layer.left(), (Tree{"T/", "T/a/", "T/a/swapped/", "T/a/swapped/inner/"}));
  EXPECT_EQ(layer.opened, (Tree{"T", "T/a", "T/a/e", "T/b"}));
  EXPECT_EQ(got.counts.failures, 0);
  EXPECT_EQ(got.level, 0);
}

// Trying to remove each subdirectory before opening it changes which calls
// are made, never what is reported or what is left: a try that fails says
// nothing, and the subdirectory is then swept as usual.
TEST(Sweep, RemovingUnopenedReportsWhatTheSweepWould) {
  Tree tree = {"T/a/b/", "T/a/c/f", "T/e/", "T/m/x/", "T/s/in/", "T/g/h/i/"};
  Events events[2];
  Tree left[2];
  int tries[2];
  int unopened[2];
  for (int optimistic : {0, 1}) {
    auto layer = layerWith(tree);
    layer.outsideTree.insert("T/m");
    layer.swapForLinkBeforeOpen.insert("T/s");
    RunState state;
    Swept got = sweep(state, layer, "T", true, optimistic ? Choice::always : Choice::never);
    events[optimistic] = got.events;
    left[optimistic] = layer.left();
    tries[optimistic] = static_cast<int>(layer.removalsTried.size());
    unopened[optimistic] = got.unopened;
    EXPECT_EQ(got.level, 0);
  }
  EXPECT_EQ(events[1], events[0]);
  EXPECT_EQ(left[1], left[0]);
  EXPECT_GT(tries[1], tries[0]);
  EXPECT_EQ(unopened[0], 0);
  EXPECT_GT(unopened[1], 0);
}

// A preview says what the removal would do, cascade and all, and leaves the
// tree as it was; the top is checked as the removal would check it.
TEST(Sweep, PreviewRemovesNothing) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> renames;
    Events events;
  } cases[] = {
      {{}, {"would_remove x/t/a/b", "would_remove x/t/a", "would_remove x/t"}},
      {{{"x", "x.real"}, {"outside", "x"}},
       {"would_remove x/t/a/b", "would_remove x/t/a", "moved x/t"}},
  };
  for (const Case& c : cases) {
    auto layer = layerWith({"x/t/a/b/", "outside/t/"});
    layer.renameAfterTopOpened = c.renames;
    Tree before = layer.left();
    RunState state;
    state.dryRun = 1;
    Swept got = sweep(state, layer, "x/t");
    EXPECT_EQ(got.events, c.events);
    EXPECT_TRUE(layer.removalsTried.empty());
    if (c.renames.empty()) {
      EXPECT_EQ(layer.left(), before);
    } else {
      // Only the renames happened: the swept tree and the outside one stand.
      EXPECT_EQ(layer.left(), (Tree{"x/", "x.real/", "x.real/t/", "x.real/t/a/",
                                    "x.real/t/a/b/", "x/t/"}));
    }
  }
}

// The refusals that can be told beforehand (a parent that may not be
// written, a read-only file system, an immutable parent) are told by the
// preview as the removal tells them, and keep the ancestors the same way.
TEST(Sweep, PreviewTellsTheRefusalsKnownBeforehand) {
  for (int error : {EACCES, EROFS, EPERM}) {
    Events events[2];
    RunState states[2];
    Counts counts[2];
    for (int dryRun : {0, 1}) {
      auto layer = layerWith({"T/a/b/", "T/c/"});
      layer.refuseRemoval["T/a/b"] = error;
      states[dryRun].dryRun = dryRun;
      Swept got = sweep(states[dryRun], layer, "T");
      events[dryRun] = got.events;
      counts[dryRun] = got.counts;
    }
    std::string code = std::to_string(error);
    EXPECT_EQ(events[0], (Events{"cant_remove " + code + " T/a/b", "removed T/c"}));
    EXPECT_EQ(events[1], (Events{"cant_remove " + code + " T/a/b", "would_remove T/c"}));
    EXPECT_EQ(counts[1].errors, counts[0].errors);
    EXPECT_EQ(counts[1].failures, counts[0].failures);
  }
}

// A refusal that holds for every entry of a directory (one this user may
// not write, an immutable one) is told by the preview for each entry, its
// junk files too, as the removal meets it; the directory is asked once.
TEST(Sweep, PreviewTellsARefusalOfAWholeDirectoryForEachEntry) {
  Patterns junk;
  junk.add("Thumbs.db");
  Events events[2];
  for (int dryRun : {0, 1}) {
    auto layer = layerWith({"T/a/b/", "T/a/c/", "T/d/e/", "T/j/Thumbs.db"});
    layer.refuseIn["T/a"] = EPERM;
    layer.refuseIn["T/j"] = EACCES;
    RunState state;
    state.dryRun = dryRun;
    SweepRules rules;
    rules.junk = &junk;
    Swept got = sweepWith(rules, state, layer, "T");
    events[dryRun] = got.events;
    EXPECT_EQ(got.counts.failures, 3);
    if (dryRun) {
      EXPECT_EQ(layer.refusalsAsked, (Tree{"T/a", "T/d", "T", "T/j"}));
    }
  }
  EXPECT_EQ(events[0], (Events{"cant_remove 1 T/a/b", "cant_remove 1 T/a/c", "removed T/d/e",
                               "removed T/d", "cant_remove 13 T/j/Thumbs.db"}));
  EXPECT_EQ(events[1], (Events{"cant_remove 1 T/a/b", "cant_remove 1 T/a/c",
                               "would_remove T/d/e", "would_remove T/d",
                               "cant_remove 13 T/j/Thumbs.db"}));
}

// Running out of handles says nothing about the directory: its removal is
// not tried, and the code reported is the one that stopped the sweep.
TEST(Sweep, OutOfHandlesIsReportedAsSuch) {
  struct Case {
    int listOnly;
    Events events;
    Tree left;
  } cases[] = {
      {0, {"cant_remove 24 T/a", "removed T/b"}, {"T/", "T/a/"}},
      {1, {"cant_scan 24 T/a", "found_empty T/b"}, {"T/", "T/a/", "T/b/"}},
  };
  for (const Case& c : cases) {
    auto layer = layerWith({"T/a/", "T/b/"});
    layer.outOfHandlesOnOpen.insert("T/a");
    RunState state;
    state.listOnly = c.listOnly;
    Swept got = sweep(state, layer, "T");
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(layer.left(), c.left);
    EXPECT_EQ(got.counts.errors, 1);
  }
}

// However small the budget, a deep chain goes whole and the budget holds.
TEST(Sweep, SmallBudgetIsNeverExceeded) {
  for (int budget : {2, 3, 12}) {
    auto layer = FakeDirectoryLayer();
    layer.budget = budget;
    addChain(layer, 200);
    RunState state;
    Swept got = sweep(state, layer, "d");
    EXPECT_EQ(got.remains, 0) << budget;
    EXPECT_TRUE(layer.left().empty()) << budget;
    EXPECT_LE(layer.maxOpen, budget);
    EXPECT_EQ(layer.open, 0);
  }
}

// When the handles run out below the budget (descriptors the budget did not
// know of), ancestors are closed until the open succeeds: the chain still
// goes whole. Only when no more than one directory can be held is [24]
// reported.
TEST(Sweep, HandlesRunningOutBelowTheBudgetCloseAncestors) {
  for (int limit : {2, 3, 7}) {
    auto layer = FakeDirectoryLayer();
    layer.handleLimit = limit;
    std::string deepest = addChain(layer, 200);
    RunState state;
    Swept got = sweep(state, layer, "d");
    EXPECT_EQ(got.events, chainEvents("removed", deepest)) << limit;
    EXPECT_TRUE(layer.left().empty()) << limit;
    EXPECT_LE(layer.maxOpen, limit);
    EXPECT_EQ(layer.open, 0);
  }
  auto layer = FakeDirectoryLayer();
  layer.handleLimit = 1;
  addChain(layer, 3);
  RunState state;
  Swept got = sweep(state, layer, "d");
  EXPECT_EQ(got.events, (Events{"cant_remove 24 d/d"}));
  EXPECT_EQ(layer.left(), (Tree{"d/", "d/d/", "d/d/d/"}));
  EXPECT_EQ(layer.open, 0);
}

// An excluded entry is content: never entered, removed or reported (but
// for its event), and its parent and every ancestor stand. Tried before the
// removal before opening, which would otherwise take an empty one.
TEST(Sweep, ExcludedEntriesAreContent) {
  Patterns exclusions;
  exclusions.add(".git");
  exclusions.add("/keep/this");
  for (Choice optimistic : {Choice::never, Choice::always}) {
    auto layer = layerWith({"T/.git/objects/", "T/e/", "T/a/b/.git/", "T/keep/this/",
                            "T/other/this/"});
    RunState state;
    SweepRules rules;
    rules.exclusions = &exclusions;
    rules.removeUnopened = optimistic;
    Swept got = sweepWith(rules, state, layer, "T");
    EXPECT_EQ(got.events, (Events{"excluded T/.git", "removed T/e", "excluded T/a/b/.git",
                                  "excluded T/keep/this", "removed T/other/this",
                                  "removed T/other"}));
    EXPECT_EQ(layer.left(), (Tree{"T/", "T/.git/", "T/.git/objects/", "T/a/", "T/a/b/",
                                  "T/a/b/.git/", "T/keep/", "T/keep/this/"}));
    EXPECT_EQ(got.counts.failures, 0);
    for (const std::string& path : layer.opened) {
      EXPECT_EQ(path.find(".git"), std::string::npos) << path;
    }
  }
}

// A git directory, whatever its name, is kept like an excluded entry: a HEAD
// that is no directory, and objects and refs of any kind. It is listed
// once, to see its shape, and neither entered nor reported but for its
// event. Without the default excludes it is swept like any directory.
TEST(Sweep, GitDirectoriesAreKeptByTheirShape) {
  Tree tree = {"T/srv/proj.git/HEAD",         "T/srv/proj.git/objects/info/",
               "T/srv/proj.git/objects/pack/", "T/srv/proj.git/refs/heads/",
               "T/srv/proj.git/branches/",    "T/linked/HEAD",
               "T/linked/objects",            "T/linked/refs/tags/",
               "T/no-refs/HEAD",              "T/no-refs/objects/pack/",
               "T/head-dir/HEAD/",            "T/head-dir/objects/",
               "T/head-dir/refs/",            "T/e/"};
  for (Choice optimistic : {Choice::never, Choice::always}) {
    auto layer = layerWith(tree);
    RunState state;
    SweepRules rules;
    rules.defaultExcludes = true;
    rules.removeUnopened = optimistic;
    EventRecorder log(true);
    sweepInModes(state, layer, log, rules, "T");
    EXPECT_EQ(log.events,
              (Events{"entering 1 T", "entering 2 T/srv", "excluded T/srv/proj.git",
                      "leaving 2 T/srv", "excluded T/linked", "entering 2 T/no-refs",
                      "entering 3 T/no-refs/objects", "entering 4 T/no-refs/objects/pack",
                      "removed T/no-refs/objects/pack", "leaving 4 T/no-refs/objects/pack",
                      "removed T/no-refs/objects", "leaving 3 T/no-refs/objects",
                      "leaving 2 T/no-refs", "entering 2 T/head-dir",
                      "entering 3 T/head-dir/HEAD", "removed T/head-dir/HEAD",
                      "leaving 3 T/head-dir/HEAD", "entering 3 T/head-dir/objects",
                      "removed T/head-dir/objects", "leaving 3 T/head-dir/objects",
                      "entering 3 T/head-dir/refs", "removed T/head-dir/refs",
                      "leaving 3 T/head-dir/refs", "removed T/head-dir",
                      "leaving 2 T/head-dir", "entering 2 T/e", "removed T/e",
                      "leaving 2 T/e", "leaving 1 T"}))
        << "optimistic " << static_cast<int>(optimistic);
    for (const char* kept : {"T/srv/proj.git/objects/info/", "T/srv/proj.git/refs/heads/",
                             "T/srv/proj.git/branches/", "T/linked/refs/tags/"}) {
      auto left = layer.left();
      EXPECT_NE(std::find(left.begin(), left.end(), kept), left.end()) << kept;
    }
    for (const std::string& path : layer.opened) {
      EXPECT_EQ(path.find("proj.git/"), std::string::npos) << path;
    }
  }
  auto layer = layerWith(tree);
  RunState state;
  SweepRules rules;
  Swept got = sweepWith(rules, state, layer, "T");
  EXPECT_EQ(layer.left(), (Tree{"T/", "T/linked/", "T/linked/HEAD", "T/linked/objects",
                                "T/no-refs/", "T/no-refs/HEAD", "T/srv/", "T/srv/proj.git/",
                                "T/srv/proj.git/HEAD"}));
}

// A path named that is, or lies within, version-control metadata is not
// swept, however it is named: a name of its real path that the defaults
// exclude, a directory above it of git's shape, or its own shape. Nothing
// in it is listed, removed or reported but for its one event, and the run
// fails. Without the default excludes it is swept.
TEST(Sweep, APathNamedWithinMetadataIsNotSwept) {
  Tree tree = {"N/.git/HEAD",          "N/.git/objects/info/", "N/.git/refs/heads/",
               "N/.hg/store/",         "srv/proj.git/HEAD",    "srv/proj.git/objects/pack/",
               "srv/proj.git/refs/tags/", "srv/proj.git/branches/", "x/e/"};
  struct Case {
    const char* path;
    bool listed;  // its own listing tells
  } cases[] = {{"N/.git", false},           {"N/.git/refs", false},
               {"N/.git/refs/heads", false}, {"N/.hg/store", false},
               {"srv/proj.git", true},       {"srv/proj.git/objects", false},
               {"srv/proj.git/refs/tags", false}};
  for (const Case& c : cases) {
    for (int listOnly : {0, 1}) {
      auto layer = layerWith(tree);
      RunState state;
      state.listOnly = listOnly;
      SweepRules rules;
      rules.defaultExcludes = true;
      EventRecorder log(true);
      OutputSwitches shown;
      Tally tally(shown, log);
      int remains = sweepInModes(state, layer, tally, rules, c.path).remains;
      EXPECT_EQ(log.events, (Events{std::string("ignored version_control ") + c.path}))
          << c.path;
      EXPECT_EQ(remains, 1);
      EXPECT_EQ(tally.counts().failures, 1) << c.path;
      EXPECT_EQ(tally.counts().errors, 0) << c.path;
      EXPECT_EQ(layer.listed, c.listed ? Tree{c.path} : Tree{}) << c.path;
      EXPECT_EQ(layer.left(), layerWith(tree).left()) << c.path;
      EXPECT_EQ(layer.open, 0);
    }
    auto layer = layerWith(tree);
    RunState state;
    Swept got = sweepWith(SweepRules{}, state, layer, c.path);
    EXPECT_NE(got.events, Events{}) << c.path;
    EXPECT_EQ(got.counts.failures, 0) << c.path;
  }
  auto layer = layerWith(tree);
  RunState state;
  SweepRules rules;
  rules.defaultExcludes = true;
  Swept got = sweepWith(rules, state, layer, "x");
  EXPECT_EQ(got.events, (Events{"removed x/e", "removed x"}));
}

// A directory whose files are all junk goes, its junk first, each with its
// event; junk beside any other content stays; a junk name that is not a
// small regular file is content.
TEST(Sweep, JunkGoesOnlyWithItsDirectory) {
  Patterns junk;
  junk.add("Thumbs.db");
  junk.add("._*");
  auto layer = layerWith({"T/j/Thumbs.db", "T/j/._a", "T/j/sub/._b", "T/k/Thumbs.db",
                          "T/k/real", "T/big/Thumbs.db", "T/fifo/._p"});
  layer.bigFiles.insert("T/big/Thumbs.db");
  layer.notRegular.insert("T/fifo/._p");
  RunState state;
  SweepRules rules;
  rules.junk = &junk;
  Swept got = sweepWith(rules, state, layer, "T");
  EXPECT_EQ(got.events, (Events{"removed_junk T/j/sub/._b", "removed T/j/sub",
                                "removed_junk T/j/Thumbs.db", "removed_junk T/j/._a",
                                "removed T/j"}));
  EXPECT_EQ(layer.left(), (Tree{"T/", "T/big/", "T/big/Thumbs.db", "T/fifo/", "T/fifo/._p",
                                "T/k/", "T/k/Thumbs.db", "T/k/real"}));
}

// In list mode and in a preview nothing is unlinked; the preview says what
// the removal would, junk lines and all.
TEST(Sweep, JunkInListModeAndPreview) {
  Patterns junk;
  junk.add("Thumbs.db");
  struct Case {
    int listOnly, dryRun;
    Events events;
  } cases[] = {
      {1, 0, {"found_empty T/j"}},
      {0, 1, {"would_remove_junk T/j/Thumbs.db", "would_remove T/j"}},
  };
  for (const Case& c : cases) {
    auto layer = layerWith({"T/j/Thumbs.db", "T/f"});
    Tree before = layer.left();
    RunState state;
    state.listOnly = c.listOnly;
    state.dryRun = c.dryRun;
    SweepRules rules;
    rules.junk = &junk;
    EXPECT_EQ(sweepWith(rules, state, layer, "T").events, c.events);
    EXPECT_EQ(layer.left(), before);
    EXPECT_TRUE(layer.filesRemoved.empty());
  }
}

// A junk file that is something else by the time it would go is left as it
// is: the directory's removal is then refused, and the directory stands. A
// junk file that can't be removed keeps its directory too.
TEST(Sweep, JunkThatChangesOrStaysKeepsItsDirectory) {
  Patterns junk;
  junk.add("Thumbs.db");
  auto layer = layerWith({"T/j/Thumbs.db", "T/r/Thumbs.db"});
  layer.turnsIntoContent.insert("T/j/Thumbs.db");
  layer.refuseRemoval["T/r/Thumbs.db"] = EACCES;
  RunState state;
  SweepRules rules;
  rules.junk = &junk;
  Swept got = sweepWith(rules, state, layer, "T");
  EXPECT_EQ(got.events, (Events{"cant_remove 39 T/j", "cant_remove 13 T/r/Thumbs.db"}));
  EXPECT_EQ(layer.left(), (Tree{"T/", "T/j/", "T/j/Thumbs.db", "T/r/", "T/r/Thumbs.db"}));
  EXPECT_EQ(got.counts.failures, 2);
}

// An excluded junk file is content like any file.
TEST(Sweep, ExcludedJunkIsContent) {
  Patterns junk, exclusions;
  junk.add("*.db");
  exclusions.add("keep.db");
  auto layer = layerWith({"T/a/keep.db", "T/b/drop.db"});
  RunState state;
  SweepRules rules;
  rules.junk = &junk;
  rules.exclusions = &exclusions;
  Swept got = sweepWith(rules, state, layer, "T");
  EXPECT_EQ(got.events, (Events{"removed_junk T/b/drop.db", "removed T/b"}));
  EXPECT_EQ(layer.left(), (Tree{"T/", "T/a/", "T/a/keep.db"}));
}

// Each directory is judged on the times it had when it was opened, before
// the run removed anything in it: an old chain goes whole; a young
// directory stands, and so does every ancestor; preview and list agree.
TEST(Sweep, MinimumAge) {
  constexpr std::int64_t kHour = 3600'000'000'000LL;
  struct Case {
    const char* young;
    Events removal, preview, list;
    Tree left;
  } cases[] = {
      {nullptr,
       {"removed T/a/b/c", "removed T/a/b", "removed T/a", "removed T/d", "removed T"},
       {"would_remove T/a/b/c", "would_remove T/a/b", "would_remove T/a", "would_remove T/d",
        "would_remove T"},
       {"found_empty T/a/b/c", "found_empty T/d"},
       {}},
      {"T/a/b/c",
       {"too_young T/a/b/c", "removed T/d"},
       {"too_young T/a/b/c", "would_remove T/d"},
       {"too_young T/a/b/c", "found_empty T/d"},
       {"T/", "T/a/", "T/a/b/", "T/a/b/c/"}},
      {"T/a",
       {"removed T/a/b/c", "removed T/a/b", "too_young T/a", "removed T/d"},
       {"would_remove T/a/b/c", "would_remove T/a/b", "too_young T/a", "would_remove T/d"},
       {"found_empty T/a/b/c", "found_empty T/d"},
       {"T/", "T/a/"}},
  };
  for (const Case& c : cases) {
    for (int mode = 0; mode < 3; mode++) {
      auto layer = layerWith({"T/a/b/c/", "T/d/"});
      for (const char* path : {"T", "T/a", "T/a/b", "T/a/b/c", "T/d"}) {
        layer.lastChanged[path] = 10 * kHour;  // old: 14 hours ago
      }
      if (c.young) layer.lastChanged[c.young] = 23 * kHour;  // an hour ago
      RunState state;
      state.dryRun = mode == 1;
      state.listOnly = mode == 2;
      SweepRules rules;
      rules.minAge = 2 * kHour;
      rules.now = 24 * kHour;
      rules.removeUnopened = Choice::always;  // not taken: times come first
      Swept got = sweepWith(rules, state, layer, "T");
      EXPECT_EQ(got.events, mode == 0 ? c.removal : mode == 1 ? c.preview : c.list)
          << (c.young ? c.young : "all old") << " mode " << mode;
      if (mode == 0) {
        EXPECT_EQ(layer.left(), c.left);
      }
      EXPECT_EQ(got.unopened, 0);
    }
  }
}

// A directory is judged on the times it had before the run first changed
// it, also when an earlier path of the run did: dustr T/a T removes T/a,
// which changes T, and T is still as old as it was.
TEST(Sweep, MinimumAgeLooksPastWhatEarlierPathsChanged) {
  constexpr std::int64_t kHour = 3600'000'000'000LL;
  for (bool kept : {false, true}) {
    auto layer = layerWith({"T/a/", "T/b/"});
    for (const char* path : {"", "T", "T/a", "T/b"}) layer.lastChanged[path] = kHour;
    layer.removalsChangeAt = 24 * kHour;
    FirstChanges firstChanges;
    SweepRules rules;
    rules.minAge = 2 * kHour;
    rules.now = 24 * kHour;
    if (kept) rules.firstChanges = &firstChanges;
    RunState state;
    Events events = sweepWith(rules, state, layer, "T/a").events;
    Events more = sweepWith(rules, state, layer, "T").events;
    events.insert(events.end(), more.begin(), more.end());
    Events want = {"removed T/a", "removed T/b", kept ? "removed T" : "too_young T"};
    EXPECT_EQ(events, want);
  }
}

}  // namespace
