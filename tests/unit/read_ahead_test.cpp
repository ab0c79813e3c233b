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

#include "fake_directory_layer.h"
#include "output_journal.h"
#include "string_sink.h"
#include "sweep.h"

namespace {

using Tree = std::vector<std::string>;

// The one fake behind a lock, with each user's last error of its own: the
// sweep's side and every helper get one of these.
class LockedFake final : public DirectoryLayer {
 public:
  static FakeDirectoryLayer* fake;
  static std::mutex mutex;

  // The sweep's side answers slowly, as a remote file system would, so the
  // helpers always get something done ahead of it.
  explicit LockedFake(bool slow = false) : slow_(slow) {}

  DirHandle openTop(const char* path) override {
    return locked([&] { return fake->openTop(path); });
  }
  bool isSystemRoot(const DirectoryId& id) override {
    return locked([&] { return fake->isSystemRoot(id); });
  }
  DirHandle openChild(DirHandle parent, const char* name, const char* path) override {
    if (slow_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return locked([&] { return fake->openChild(parent, name, path); });
  }
  DirHandle openParent(DirHandle child, const char* parentPath) override {
    return locked([&] { return fake->openParent(child, parentPath); });
  }
  bool identify(DirHandle dir, DirectoryId& id) override {
    return locked([&] { return fake->identify(dir, id); });
  }
  ListStatus list(DirHandle dir, const char* path, Listing& listing) override {
    if (slow_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return locked([&] { return fake->list(dir, path, listing); });
  }
  void close(DirHandle dir) override {
    locked([&] {
      fake->close(dir);
      return 0;
    });
  }
  RemoveStatus removeTop(const char* path, const DirectoryId* swept, bool dryRun) override {
    return locked([&] { return fake->removeTop(path, swept, dryRun); });
  }
  bool removeChild(DirHandle parent, const char* name, const char* path) override {
    return locked([&] { return fake->removeChild(parent, name, path); });
  }
  int lastError() const override { return error_; }
  bool outOfHandles() const override { return outOfHandles_; }
  int openBudget() override { return locked([&] { return fake->openBudget(); }); }
  bool isRemote(DirHandle) override { return true; }

 private:
  template <typename Call>
  std::invoke_result_t<Call> locked(Call call) {
    std::lock_guard<std::mutex> lock(mutex);
    auto result = call();
    error_ = fake->lastError();
    outOfHandles_ = fake->outOfHandles();
    return result;
  }

  bool slow_;
  int error_ = 0;
  bool outOfHandles_ = false;
};

FakeDirectoryLayer* LockedFake::fake = nullptr;
std::mutex LockedFake::mutex;

DirectoryLayer* newLockedFake() { return new LockedFake; }

struct Outcome {
  std::string output;
  Tree left;
  FakeDirectoryLayer layer;
};

// Sweeps `path` in a fake made of `tree` and set up by `prepare`, with the
// read-ahead fixed on or off, and removal before opening as `optimistic` says.
template <typename Prepare>
Outcome sweepWith(const Tree& tree, const char* readAhead, RunState state,
                  const char* path, Prepare prepare, const char* optimistic = "never") {
  Outcome outcome;
  for (const auto& entry : tree) outcome.layer.add(entry);
  prepare(outcome.layer);
  LockedFake::fake = &outcome.layer;
  setenv("DUSTR_READAHEAD", readAhead, 1);
  setenv("DUSTR_OPTIMISTIC", optimistic, 1);
  StringSink sink;
  {
    LockedFake sweepSide(true);
    ReadAheadLayer layer(sweepSide, newLockedFake);
    OutputJournal out(sink);
    sweepDirectory(state, layer, out, path);
    out.flush();
  }
  outcome.output = sink.text;
  outcome.left = outcome.layer.left();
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
    Outcome alone = sweepWith(wideTree(), "never", state, "T", nothing);
    Outcome ahead = sweepWith(wideTree(), "always", state, "T", nothing);
    EXPECT_EQ(ahead.output, alone.output) << mode;
    EXPECT_EQ(ahead.left, alone.left) << mode;
    EXPECT_EQ(alone.layer.openedAhead, 0);
    EXPECT_GT(ahead.layer.openedAhead, 0) << "the helpers fetched ahead";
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
    Outcome alone = sweepWith(wideTree(), "never", state, "T", breakSome);
    Outcome ahead = sweepWith(wideTree(), "always", state, "T", breakSome);
    EXPECT_EQ(ahead.output, alone.output) << listOnly;
    EXPECT_EQ(ahead.left, alone.left) << listOnly;
    EXPECT_NE(alone.output.find("[24] T/b9"), std::string::npos);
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
  Outcome alone = sweepWith(wideTree(), "never", state, "T", leaveTree);
  Outcome ahead = sweepWith(wideTree(), "always", state, "T", leaveTree);
  EXPECT_EQ(ahead.output, alone.output);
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
  Outcome alone = sweepWith(wideTree(), "never", state, "T", nothing, "always");
  Outcome ahead = sweepWith(wideTree(), "always", state, "T", nothing, "always");
  EXPECT_EQ(ahead.output, alone.output);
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
  setenv("DUSTR_READAHEAD", "always", 1);
  {
    LockedFake sweepSide;
    ReadAheadLayer layer(sweepSide, newLockedFake);
    DirHandle top = layer.openTop("T");
    ASSERT_NE(top, kNoHandle);
    layer.openBudget();
    Growable<char> names;
    Listing listing{names};
    ASSERT_EQ(layer.list(top, "T", listing), ListStatus::complete);
    auto started = [&fake] {
      std::lock_guard<std::mutex> lock(LockedFake::mutex);
      return std::count(fake.listed.begin(), fake.listed.end(), "T/a") +
                 std::count(fake.listed.begin(), fake.listed.end(), "T/c") == 2;
    };
    for (int waited = 0; !started() && waited < 10000; waited++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(started());
    EXPECT_FALSE(layer.removeChild(top, "a", "T/a"));
    EXPECT_EQ(layer.lastError(), ENOTEMPTY);
    EXPECT_TRUE(layer.removeChild(top, "b", "T/b"));
    EXPECT_FALSE(layer.removeChild(top, "c", "T/c"));
    EXPECT_EQ(layer.lastError(), ENOTEMPTY);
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
    Outcome ahead = sweepWith(chain, "always", state, "d", small);
    EXPECT_TRUE(ahead.left.empty());
    EXPECT_LE(ahead.layer.maxOpen, budget);
  }
}

}  // namespace
