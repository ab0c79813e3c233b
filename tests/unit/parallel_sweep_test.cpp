// The parallel sweep over the fake, with every call of every thread held
// back for a random while: over many seeds, its events, its counters and
// the tree it leaves are the sequential sweep's, whatever order the threads
// met failures, removals and subtrees in.

#include "engine/parallel_sweep.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "sweep_in_modes.h"
#include "engine/remote.h"
#include "engine/sweep.h"
#include "engine/walk.h"
#include "event_recorder.h"
#include "fake_directory_layer.h"
#include "output/tally.h"
#include "quiet_handoff.h"
#include "rules/exclusions.h"

namespace {

using Tree = std::vector<std::string>;

// The one fake behind a lock; each thread's layer holds every call back a
// random while first, from a generator of its own, so that the threads
// meet in another order with every seed.
class ShuffledFake final : public DirectoryLayer {
 public:
  static FakeDirectoryLayer* fake;
  static std::mutex mutex;
  static unsigned seed;

  // From the call numbered quietCalls on (over all threads), every call
  // waits lateWait instead; -1: every call waits a random while.
  static int quietCalls;
  static std::chrono::microseconds lateWait;
  static std::atomic<int> calls;

  ShuffledFake() : random_(seed++) {}

  Opened openTop(const char* path) override {
    return locked([&] { return fake->openTop(path); });
  }
  bool isSystemRoot(const DirectoryId& id) override {
    return locked([&] { return fake->isSystemRoot(id); });
  }
  Opened openChild(DirHandle parent, const char* name) override {
    return locked([&] { return fake->openChild(parent, name); });
  }
  Opened openParent(DirHandle child) override {
    return locked([&] { return fake->openParent(child); });
  }
  bool identify(DirHandle dir, DirectoryId& id) override {
    return locked([&] { return fake->identify(dir, id); });
  }
  bool identityOf(DirHandle dir, Identity& identity) override {
    return locked([&] { return fake->identityOf(dir, identity); });
  }
  Opened openBeneath(DirHandle top, const char* below, Identity& identity) override {
    return locked([&] { return fake->openBeneath(top, below, identity); });
  }
  Result list(DirHandle dir, Listing& listing) override {
    return locked([&] { return fake->list(dir, listing); });
  }
  bool listingTouches(DirHandle dir) override {
    return locked([&] { return fake->listingTouches(dir); });
  }
  void close(DirHandle dir) override {
    locked([&] {
      fake->close(dir);
      return 0;
    });
  }
  Result removeTop(const char* path, const DirectoryId* swept, bool dryRun,
                   Changed* parentBefore) override {
    return locked([&] { return fake->removeTop(path, swept, dryRun, parentBefore); });
  }
  Result refusalIn(DirHandle dir) override {
    return locked([&] { return fake->refusalIn(dir); });
  }
  Result removeChild(DirHandle parent, const char* name, bool dryRun) override {
    return locked([&] { return fake->removeChild(parent, name, dryRun); });
  }
  Result removeFile(DirHandle dir, const char* name, bool dryRun) override {
    return locked([&] { return fake->removeFile(dir, name, dryRun); });
  }
  bool lastChange(DirHandle dir, Changed& changed) override {
    return locked([&] { return fake->lastChange(dir, changed); });
  }
  int openBudget(int most) override {
    return locked([&] { return fake->openBudget(most); });
  }
  int absolutePath(DirHandle dir, Growable<char>& out) override {
    return locked([&] { return fake->absolutePath(dir, out); });
  }
  EntryKind kindOf(const char* path) override {
    return locked([&] { return fake->kindOf(path); });
  }

 private:
  template <typename Call>
  std::invoke_result_t<Call> locked(Call call) {
    if (quietCalls < 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(random_() % 300));
    } else if (calls++ >= quietCalls) {
      std::this_thread::sleep_for(lateWait);
    }
    std::lock_guard<std::mutex> lock(mutex);
    return call();
  }

  std::minstd_rand random_;
};

FakeDirectoryLayer* ShuffledFake::fake = nullptr;
std::mutex ShuffledFake::mutex;
unsigned ShuffledFake::seed = 1;
int ShuffledFake::quietCalls = -1;
std::chrono::microseconds ShuffledFake::lateWait{0};
std::atomic<int> ShuffledFake::calls{0};

DirectoryLayer* newShuffledFake() { return new ShuffledFake; }

// Whether the parallel sweeps open every subtree handed over by its ticket;
// how many subtrees were opened so since it was set.
bool byTicket = false;
std::size_t openedByTicket = 0;

// Every sweep in its scope opens the subtrees handed over by their tickets.
struct ByTicket {
  ByTicket() {
    byTicket = true;
    openedByTicket = 0;
  }
  ~ByTicket() { byTicket = false; }
};

// Walkers of "other processes" on threads of this one: each subtree handed
// over by ticket is opened beneath a handle of the path named of its own,
// checked, and swept by a parallel sweep of its own (which hands subtrees on
// to this one too), its events forwarded into the donor's log as the peers
// of dustr-mpi forward them; one in four is declined instead. At most
// `kMost` walk at once. Where `stopInTransit` is set, each walk's events
// are held back until it ended, and come only `transit` after that stop is
// requested, as a batch under way comes from another machine.
class Loopback final : public RemoteWalkers {
 public:
  static constexpr int kMost = 3;
  std::atomic<int> walked{0};
  std::atomic<int> declined{0};
  StopToken* stopInTransit = nullptr;
  std::chrono::milliseconds transit{0};

  bool asked() override { return busy_.load() < kMost; }

  bool handOver(Subtree& subtree, const SweepRules& rules, RemoteReturn& back) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_.load() >= kMost) return false;
    busy_++;
    Ticket ticket = subtree.ticket();
    Handed handed{std::string(subtree.path.data(), subtree.path.size()),
                  subtree.topLength, ticket.level, ticket.identity, rules,
                  random_() % 4 == 0};
    threads_.emplace_back([this, handed, &subtree, &back] { walk(handed, subtree, back); });
    return true;
  }

  void joinAll() {
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(threads_);
      }
      if (threads.empty()) return;
      for (std::thread& thread : threads) thread.join();
    }
  }

 private:
  struct Handed {
    std::string path;
    std::size_t topLength;
    int level;
    Identity identity;
    SweepRules rules;
    bool decline;
  };
  struct Forward final : Report {
    Forward(EventLog& log, bool holds) : log(log), holds(holds) {}
    void record(const Event& event) override {
      if (holds) {
        held.record(event);
      } else {
        log.record(event);
      }
    }
    void flush() {
      held.close();
      Event event{EventKind::summary};
      SubtreeId mark = 0;
      while (held.next(event, mark) == EventLog::Next::event) log.record(event);
    }
    EventLog& log;
    bool holds;
    EventLog held;
  };

  static DirectoryLayer* newLayer() {
    static std::mutex seeding;
    std::lock_guard<std::mutex> lock(seeding);
    return newShuffledFake();
  }

  void walk(const Handed& handed, Subtree& donorSide, RemoteReturn& back) {
    std::unique_ptr<DirectoryLayer> layer(newLayer());
    Subtree top;
    top.path.append(handed.path.data(), handed.path.size());
    top.topLength = handed.topLength;
    top.level = handed.level;
    top.identity = handed.identity;
    top.opened = adopt(*layer, handed, top);
    bool declines = top.opened == kNoHandle;
    if (!declines) {
      ParallelSweep parallel(2, *layer, newLayer, Choice::always);
      parallel.useRemote(this, false);
      Forward forward(donorSide.log, stopInTransit != nullptr);
      parallel.sweepSubtree(forward, handed.rules, top);
      if (stopInTransit) {
        stopInTransit->request();
        std::this_thread::sleep_for(transit);
        forward.flush();
      }
      walked++;
    } else {
      declined++;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (declines) {
      back.remoteDeclined(donorSide);
    } else {
      donorSide.settled = top.settled;
      back.remoteFinished(donorSide);
    }
    busy_--;
  }

  // Beneath a handle of the path named of its own, as another process opens
  // it.
  static DirHandle adopt(DirectoryLayer& layer, const Handed& handed, const Subtree& top) {
    if (handed.decline) return kNoHandle;
    std::string named = handed.path.substr(0, handed.topLength);
    Opened anchor = layer.openTop(named.c_str());
    if (!anchor.result.ok()) return kNoHandle;
    DirHandle opened = openTicket(layer, anchor.handle, top.ticket());
    layer.close(anchor.handle);
    return opened;
  }

  std::mutex mutex_;
  std::atomic<int> busy_{0};
  std::minstd_rand random_{7};
  std::vector<std::thread> threads_;
};

// Where set, every subtree the sweeps can hand to another process goes to
// it, none to a thread of their own.
Loopback* otherProcesses = nullptr;

struct ByOtherProcesses {
  ByOtherProcesses() { otherProcesses = &loopback; }
  ~ByOtherProcesses() { otherProcesses = nullptr; }
  Loopback loopback;
};

struct Swept {
  Events events;
  Tree left;
  Counts counts;  // as the run's tally keeps them
  int level = 0;  // the walk's, by its entering and leaving: 0 once it returned
  int maxOpen = 0;
  std::vector<std::string> opened;         // every directory opened
  std::vector<std::string> openedBeneath;  // every ticket's path opened
};

using Prepare = std::function<void(FakeDirectoryLayer&)>;

// Sweeps `paths` of a fake made of `tree` and set up by `prepare`, on one
// thread (jobs 1) or on `jobs`, each thread offering a subtree after every
// directory, the walks ahead of the output pausing past `mostHeldBytes`.
// The run's tally, by the switches `shown`, stands in front of the events.
Swept sweepWith(const Tree& tree, const Prepare& prepare, RunState state,
                const OutputSwitches& shown, const SweepRules& rules,
                const std::vector<const char*>& paths, int jobs,
                std::int64_t mostHeldBytes = ParallelSweep::kMostHeldBytes) {
  FakeDirectoryLayer fake;
  for (const auto& entry : tree) fake.add(entry);
  prepare(fake);
  ShuffledFake::fake = &fake;
  EventRecorder log(true);
  Tally tally(shown, log);
  Swept swept;
  {
    ShuffledFake layer;
    ParallelSweep parallel(jobs, layer, newShuffledFake, Choice::always, mostHeldBytes);
    parallel.adoptByTicket(byTicket);
    parallel.useRemote(jobs > 1 ? otherProcesses : nullptr, true);
    for (const char* path : paths) {
      if (jobs == 1) {
        sweepInModes(state, layer, tally, rules, path);
      } else {
        sweepInModes(state, parallel, tally, rules, path);
      }
    }
  }
  if (otherProcesses) otherProcesses->joinAll();
  swept.events = log.events;
  swept.left = fake.left();
  swept.counts = tally.counts();
  swept.level = log.level;
  swept.maxOpen = fake.maxOpen;
  swept.opened = fake.opened;
  swept.openedBeneath = fake.openedBeneath;
  openedByTicket += fake.openedBeneath.size();
  EXPECT_EQ(fake.open, 0) << "every handle closed";
  return swept;
}

// A tree wide and deep enough for every thread to get subtrees.
Tree wideTree() {
  Tree tree;
  for (int i = 0; i < 8; i++) {
    std::string branch = "T/b" + std::to_string(i);
    tree.push_back(branch + "/x/y/z/");
    tree.push_back(branch + "/x/w/");
    tree.push_back(branch + "/e/");
    if (i % 3 == 0) tree.push_back(branch + "/x/f");
    if (i % 4 == 1) tree.push_back(branch + "/Thumbs.db");
  }
  return tree;
}

void nothing(FakeDirectoryLayer&) {}

void expectSame(const Swept& alone, const Swept& parallel, const std::string& what) {
  EXPECT_EQ(parallel.events, alone.events) << what;
  EXPECT_EQ(parallel.left, alone.left) << what;
  EXPECT_EQ(parallel.counts.errors, alone.counts.errors) << what;
  EXPECT_EQ(parallel.counts.failures, alone.counts.failures) << what;
  EXPECT_EQ(parallel.counts.maxLevel, alone.counts.maxLevel) << what;
  EXPECT_EQ(parallel.counts.maxPathLength, alone.counts.maxPathLength) << what;
  EXPECT_EQ(parallel.level, 0) << what;
}

// Each mode: list, preview, the trace, the top kept, and the quiet run that
// reports no entering and leaving.
void everyModeReportsWhatTheSequentialSweepDoes() {
  for (int mode = 0; mode < 32; mode++) {
    SweepRules rules;
    rules.removeUnopened = Choice::never;
    rules.enteringAndLeaving = !(mode & 16);
    RunState state;
    OutputSwitches shown;
    state.listOnly = mode & 1;
    state.dryRun = mode & 2;
    shown.diagTrace = mode & 4;
    state.keepTop = mode & 8;
    Swept alone = sweepWith(wideTree(), nothing, state, shown, rules, {"T"}, 1);
    for (int jobs : {2, 4}) {
      for (unsigned seed = 0; seed < 3; seed++) {
        ShuffledFake::seed = seed * 100;
        Swept parallel = sweepWith(wideTree(), nothing, state, shown, rules, {"T"}, jobs);
        expectSame(alone, parallel, "mode " + std::to_string(mode) + " jobs " +
                                        std::to_string(jobs) + " seed " + std::to_string(seed));
      }
    }
  }
}

TEST(ParallelSweep, EveryModeReportsWhatTheSequentialSweepDoes) {
  everyModeReportsWhatTheSequentialSweepDoes();
}

// Failures met in any order by the threads are reported where the sequential
// sweep reports them: listings that break off, refused removals, handles
// that run out, directories swapped for links or for another file system,
// running out of memory; with exclusions, junk, and removal before opening.
void failuresMetOutOfOrderAreReportedInOrder() {
  Prepare breakSome = [](FakeDirectoryLayer& layer) {
    layer.breakAfter["T/b2/x"] = 0;
    layer.refuseRemoval["T/b3/x/y/z"] = EBUSY;
    layer.refuseRemoval["T/b1/Thumbs.db"] = EACCES;
    layer.outOfHandlesOnOpen.insert("T/b4/x");
    layer.swapForLinkBeforeOpen.insert("T/b5/x/w");
    layer.outsideTree.insert("T/b6/x");
    layer.noMemoryListing.insert("T/b7/x/y");
  };
  Patterns exclusions, junk;
  exclusions.add("w");
  junk.add("Thumbs.db");
  for (int variant = 0; variant < 4; variant++) {
    SweepRules rules;
    rules.removeUnopened = variant & 1 ? Choice::always : Choice::never;
    if (variant & 2) {
      rules.exclusions = &exclusions;
      rules.junk = &junk;
    }
    for (int listOnly : {0, 1}) {
      RunState state;
      OutputSwitches shown;
      state.listOnly = listOnly;
      shown.diagTrace = true;
      Swept alone = sweepWith(wideTree(), breakSome, state, shown, rules, {"T"}, 1);
      for (unsigned seed = 0; seed < 8; seed++) {
        ShuffledFake::seed = 1000 + seed * 10;
        Swept parallel = sweepWith(wideTree(), breakSome, state, shown, rules, {"T"}, 3);
        expectSame(alone, parallel,
                   "variant " + std::to_string(variant) + " list " + std::to_string(listOnly) +
                       " seed " + std::to_string(seed));
      }
    }
  }
}

TEST(ParallelSweep, FailuresMetOutOfOrderAreReportedInOrder) {
  failuresMetOutOfOrderAreReportedInOrder();
}

// Directories another process removed first, before they were opened or
// once they were swept (handed-over tops among them), are gone wherever a
// thread meets them, and their parents go as on one thread.
void directoriesGoneFirstAreGoneOnEveryThread() {
  Prepare removeSome = [](FakeDirectoryLayer& layer) {
    layer.goneBeforeOpen = {"T/b1/x", "T/b3/x/y/z", "T/b6/e"};
    layer.goneBeforeRemoval = {"T/b2/x", "T/b2", "T/b4/x/y", "T/b7/x"};
  };
  for (int mode = 0; mode < 6; mode++) {
    SweepRules rules;
    rules.removeUnopened = mode & 1 ? Choice::always : Choice::never;
    RunState state;
    OutputSwitches shown;
    state.listOnly = mode / 2 == 1;
    state.dryRun = mode / 2 == 2;
    shown.diagTrace = true;
    Swept alone = sweepWith(wideTree(), removeSome, state, shown, rules, {"T"}, 1);
    EXPECT_EQ(alone.counts.failures, 0);
    EXPECT_EQ(std::count_if(alone.events.begin(), alone.events.end(),
                            [](const std::string& e) { return e.rfind("gone ", 0) == 0; }),
              state.listOnly || state.dryRun ? 3 : 7);
    for (unsigned seed = 0; seed < 6; seed++) {
      ShuffledFake::seed = 3000 + seed * 10;
      Swept parallel = sweepWith(wideTree(), removeSome, state, shown, rules, {"T"}, 3);
      expectSame(alone, parallel, "mode " + std::to_string(mode) + " seed " +
                                      std::to_string(seed));
    }
  }
}

TEST(ParallelSweep, DirectoriesGoneFirstAreGoneOnEveryThread) {
  directoriesGoneFirstAreGoneOnEveryThread();
}

// A git directory handed over to another thread, as a subtree's top or
// deeper, or taken ahead of the walk, is kept as the sequential sweep keeps
// it: its event where the sequential sweep reports it, nothing of it entered.
void gitDirectoriesAreKeptWhereverTheyAreHandedOver() {
  Tree tree = wideTree();
  for (const char* repository : {"T/b0/x/r", "T/b2/bare.git", "T/b5/x/y/z/.git", "T/b7/g"}) {
    std::string at = repository;
    tree.push_back(at + "/HEAD");
    tree.push_back(at + "/objects/info/");
    tree.push_back(at + "/refs/heads/");
  }
  SweepRules rules;
  rules.defaultExcludes = true;
  rules.removeUnopened = Choice::never;
  for (int mode = 0; mode < 4; mode++) {
    RunState state;
    OutputSwitches shown;
    state.listOnly = mode & 1;
    shown.diagTrace = mode & 2;
    Swept alone = sweepWith(tree, nothing, state, shown, rules, {"T"}, 1);
    EXPECT_NE(std::find(alone.events.begin(), alone.events.end(), "excluded T/b2/bare.git"),
              alone.events.end());
    EXPECT_NE(std::find(alone.left.begin(), alone.left.end(), "T/b7/g/refs/heads/"),
              alone.left.end());
    for (unsigned seed = 0; seed < 6; seed++) {
      ShuffledFake::seed = 500 + seed;
      Swept parallel = sweepWith(tree, nothing, state, shown, rules, {"T"}, 3);
      expectSame(alone, parallel, "mode " + std::to_string(mode) + " seed " +
                                      std::to_string(seed));
    }
  }
}

TEST(ParallelSweep, GitDirectoriesAreKeptWhereverTheyAreHandedOver) {
  gitDirectoriesAreKeptWhereverTheyAreHandedOver();
}

// Every subtree handed over opened by its ticket beneath the path named, as
// a walker on another machine opens it: the events, the counts and the
// tree left are still the sequential sweep's, in every mode, with the
// failures, the directories gone first and the git directories above.
TEST(ParallelSweep, SubtreesOpenedByTicketsReportWhatTheSequentialSweepDoes) {
  for (void (*sweeps)() :
       {everyModeReportsWhatTheSequentialSweepDoes, failuresMetOutOfOrderAreReportedInOrder,
        directoriesGoneFirstAreGoneOnEveryThread, gitDirectoriesAreKeptWhereverTheyAreHandedOver}) {
    ByTicket tickets;
    sweeps();
    EXPECT_GT(openedByTicket, 0u);
  }
}

// Every subtree that can go handed to "another process" (a walker with its
// own layer, handle of the path named and parallel sweep, its events
// forwarded into the donor's log; some declined and walked by the donor):
// the events, the counts and the tree left are still the sequential
// sweep's, in every mode, with the failures, the directories gone first and
// the git directories above.
TEST(ParallelSweep, SubtreesWalkedByOtherProcessesReportWhatTheSequentialSweepDoes) {
  for (void (*sweeps)() :
       {everyModeReportsWhatTheSequentialSweepDoes, failuresMetOutOfOrderAreReportedInOrder,
        directoriesGoneFirstAreGoneOnEveryThread, gitDirectoriesAreKeptWhereverTheyAreHandedOver}) {
    ByOtherProcesses others;
    sweeps();
    EXPECT_GT(others.loopback.walked.load(), 0);
    EXPECT_GT(others.loopback.declined.load(), 0);
  }
}

// Passes the events on, and sets `stop` as the `count`-th goes.
struct StopAfter final : Report {
  StopAfter(Report& next, StopToken& stop, int count) : next(next), stop(stop), left(count) {}
  void record(const Event& event) override {
    next.record(event);
    if (--left == 0) stop.request();
  }
  Report& next;
  StopToken& stop;
  int left;
};

// The stop comes in as the token the sweep is given, as the driver of
// several processes gives its own, and the process's own interrupt is not
// touched: on one thread, set as the output reads the tenth event, it
// stops the walk there; on several, set before, it stops the sweep before
// anything is done. (Walks stopped halfway on several threads are left to
// the process's end.)
TEST(ParallelSweep, StopsAtTheTokenItIsGiven) {
  SweepRules rules;
  rules.removeUnopened = Choice::never;
  Swept whole = sweepWith(wideTree(), nothing, RunState{}, OutputSwitches{}, rules, {"T"}, 1);
  for (int jobs : {1, 3}) {
    FakeDirectoryLayer fake;
    for (const auto& entry : wideTree()) fake.add(entry);
    Tree before = fake.left();
    ShuffledFake::fake = &fake;
    StopToken stop;
    if (jobs > 1) stop.request();
    rules.stop = &stop;
    EventRecorder log(true);
    StopAfter report(log, stop, 10);
    SweepEnd end;
    {
      ShuffledFake layer;
      ParallelSweep parallel(jobs, layer, newShuffledFake, Choice::always);
      end = jobs == 1 ? sweepDirectory(layer, report, rules, "T")
                      : parallel.sweep(report, rules, "T");
    }
    EXPECT_TRUE(end.stopped) << jobs;
    EXPECT_FALSE(interruptToken().requested()) << jobs;
    EXPECT_EQ(fake.open, 0) << jobs;
    if (jobs > 1) {
      EXPECT_EQ(fake.left(), before);
      continue;
    }
    ASSERT_EQ(log.events.size(), 10u);
    EXPECT_EQ(log.events, Events(whole.events.begin(), whole.events.begin() + 10));
  }
}

// Runs `body` in a child process, and gives back the lines it wrote: a
// sweep stopped halfway leaves its walks to the process's end (the leak
// check would take them for leaks).
std::vector<std::string> linesFromAChildProcess(const std::function<Events()>& body) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {"no pipe"};
  pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    std::string text;
    for (const std::string& line : body()) text += line + "\n";
    for (std::size_t at = 0; at < text.size();) {
      ssize_t wrote = write(pipeEnds[1], text.data() + at, text.size() - at);
      if (wrote <= 0) _exit(1);
      at += static_cast<std::size_t>(wrote);
    }
    _exit(0);
  }
  close(pipeEnds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) lines.push_back("the child failed");
  return lines;
}

// A stop that comes while the events of walks in other processes are on
// their way, each a second long: the output waits for every one, so each
// directory gone has its event ("gone" and "removed" lines alike), and the
// sweep says it stopped.
Events stoppedWhileEventsAreOnTheirWay() {
  FakeDirectoryLayer fake;
  for (const auto& entry : wideTree()) fake.add(entry);
  Tree before = fake.left();
  ShuffledFake::fake = &fake;
  StopToken stop;
  SweepRules rules;
  rules.removeUnopened = Choice::never;
  rules.stop = &stop;
  Loopback loopback;
  loopback.stopInTransit = &stop;
  loopback.transit = std::chrono::milliseconds(1000);
  EventRecorder log;
  SweepEnd end;
  {
    ShuffledFake layer;
    ParallelSweep parallel(3, layer, newShuffledFake, Choice::always);
    parallel.useRemote(&loopback, true);
    end = parallel.sweep(log, rules, "T");
  }
  loopback.joinAll();
  Events lines{end.stopped ? "stopped" : "not stopped",
               loopback.walked.load() > 0 ? "walked elsewhere" : "walked here"};
  Tree left = fake.left();
  for (const std::string& entry : before) {
    if (!std::binary_search(left.begin(), left.end(), entry)) {
      lines.push_back("gone " + entry.substr(0, entry.size() - 1));
    }
  }
  for (const std::string& event : log.events) {
    if (event.rfind("removed ", 0) == 0) lines.push_back(event);
  }
  return lines;
}

TEST(ParallelSweep, AStopWaitsForEveryEventWalkedElsewhere) {
  std::vector<std::string> lines = linesFromAChildProcess(stoppedWhileEventsAreOnTheirWay);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "stopped");
  EXPECT_EQ(lines[1], "walked elsewhere");
  std::set<std::string> gone, reported;
  for (std::size_t i = 2; i < lines.size(); i++) {
    if (lines[i].rfind("gone ", 0) == 0) {
      gone.insert(lines[i].substr(5));
    } else if (lines[i].rfind("removed ", 0) == 0) {
      reported.insert(lines[i].substr(8));
    } else {
      ADD_FAILURE() << lines[i];
    }
  }
  EXPECT_FALSE(gone.empty());
  EXPECT_EQ(reported, gone);
}

// One parallel sweep used again after stops, as a rank's walker sweeps its
// next subtree: stopped at the output's third event twice, it returns each
// time (a hang fails the child at 30 s), and a third sweep leaves what one
// whole sweep does.
Events sweptAgainAfterStops() {
  alarm(30);
  FakeDirectoryLayer fake;
  for (const auto& entry : wideTree()) fake.add(entry);
  ShuffledFake::fake = &fake;
  SweepRules rules;
  rules.removeUnopened = Choice::never;
  Events lines;
  ShuffledFake layer;
  ParallelSweep parallel(3, layer, newShuffledFake, Choice::always);
  for (int round = 0; round < 3; round++) {
    StopToken stop;
    rules.stop = &stop;
    EventRecorder log;
    StopAfter report(log, stop, round < 2 ? 3 : -1);
    SweepEnd end = parallel.sweep(report, rules, "T");
    lines.push_back(end.stopped ? "stopped" : "swept");
  }
  for (const std::string& entry : fake.left()) lines.push_back(entry);
  return lines;
}

TEST(ParallelSweep, SweepsAgainAfterAStop) {
  SweepRules rules;
  rules.removeUnopened = Choice::never;
  Swept whole = sweepWith(wideTree(), nothing, RunState{}, OutputSwitches{}, rules, {"T"}, 1);
  Events expected{"stopped", "stopped", "swept"};
  expected.insert(expected.end(), whole.left.begin(), whole.left.end());
  EXPECT_EQ(linesFromAChildProcess(sweptAgainAfterStops), expected);
}

// The top of a subtree is swapped between its hand-over and its adoption,
// for a link, another directory or another file system's root: its walker
// finds that by the ticket, declines, and the subtree is walked from the
// handle its donor opened, so the events are the sequential sweep's (T/b3
// holds a file: nothing is removed by its name). What took its place, and
// what is in that, is never opened and stays.
TEST(ParallelSweep, SubtreeSwappedBeforeItsAdoptionIsDeclined) {
  using Swap = FakeDirectoryLayer::Swap;
  SweepRules rules;
  RunState state;
  OutputSwitches shown;
  shown.diagTrace = true;
  Swept alone = sweepWith(wideTree(), nothing, state, shown, rules, {"T"}, 1);
  for (Swap swap : {Swap::link, Swap::directory, Swap::mount}) {
    Prepare swapB3 = [swap](FakeDirectoryLayer& layer) {
      layer.swapBeforeAdoption["T/b3"] = swap;
    };
    int declined = 0;
    ByTicket tickets;
    for (int jobs : {2, 4, 8}) {
      for (unsigned seed = 0; seed < 6; seed++) {
        ShuffledFake::seed = 7000 + seed * 10;
        Swept parallel = sweepWith(wideTree(), swapB3, state, shown, rules, {"T"}, jobs);
        std::string what = "swap " + std::to_string(static_cast<int>(swap)) + " jobs " +
                           std::to_string(jobs) + " seed " + std::to_string(seed);
        EXPECT_EQ(parallel.events, alone.events) << what;
        auto& beneath = parallel.openedBeneath;
        if (std::find(beneath.begin(), beneath.end(), "T/b3") == beneath.end()) continue;
        declined++;
        const Tree& left = parallel.left;
        auto leftHas = [&](const char* entry) {
          return std::find(left.begin(), left.end(), entry) != left.end();
        };
        EXPECT_TRUE(leftHas(swap == Swap::link ? "T/b3" : "T/b3/new/")) << what;
        EXPECT_TRUE(leftHas("Aside/b3/x/f")) << what;
        EXPECT_FALSE(leftHas("Aside/b3/e/")) << what;  // swept from the donor's handle
        for (const std::string& opened : parallel.opened) {
          EXPECT_NE(opened.rfind("T/b3/", 0), 0u) << what << " opened " << opened;
        }
      }
    }
    EXPECT_GT(declined, 0) << static_cast<int>(swap);
  }
}

// The path named leads elsewhere by the time its tree was swept: it is not
// removed, on one thread or on several; and several paths in one run keep
// their order.
TEST(ParallelSweep, TopMovedAndSeveralPaths) {
  Tree tree = wideTree();
  tree.push_back("outside/T/");
  Prepare moveTop = [](FakeDirectoryLayer& layer) {
    layer.renameAfterTopOpened = {{"T", "T.real"}, {"outside/T", "T"}};
  };
  SweepRules rules;
  RunState state;
  OutputSwitches shown;
  shown.viewScan = true;
  Swept alone = sweepWith(tree, moveTop, state, shown, rules, {"T"}, 1);
  Swept several =
      sweepWith(wideTree(), nothing, state, shown, rules, {"T/b1", "T/b2", "T"}, 1);
  for (unsigned seed = 0; seed < 8; seed++) {
    ShuffledFake::seed = 2000 + seed;
    expectSame(alone, sweepWith(tree, moveTop, state, shown, rules, {"T"}, 4),
               "moved, seed " + std::to_string(seed));
    expectSame(several,
               sweepWith(wideTree(), nothing, state, shown, rules, {"T/b1", "T/b2", "T"}, 4),
               "several, seed " + std::to_string(seed));
  }
}

// Ends the test program should the test not be done within a minute: a
// sweep that stalls never returns.
class Watchdog {
 public:
  explicit Watchdog(const char* what)
      : thread_([this, what] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_.wait_for(lock, std::chrono::minutes(1), [this] { return over_; })) {
            std::fprintf(stderr, "%s: stalled\n", what);
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      over_ = true;
    }
    done_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool over_ = false;
  std::thread thread_;
};

// With hardly any room for events held back, every walk ahead of the output
// pauses at once, and goes on when the output reaches it: the sweep never
// stalls, and its events are still the sequential sweep's.
TEST(ParallelSweep, WalksAheadPauseAndGoOn) {
  Watchdog watchdog("WalksAheadPauseAndGoOn");
  Tree tree = wideTree();
  for (int i = 0; i < 24; i++) tree.push_back("T/w" + std::to_string(i) + "/a/b/");
  SweepRules rules;
  for (int verbose : {0, 1}) {
    RunState state;
    OutputSwitches shown;
    shown.viewScan = verbose;
    Swept alone = sweepWith(tree, nothing, state, shown, rules, {"T"}, 1);
    for (unsigned seed = 0; seed < 40; seed++) {
      ShuffledFake::seed = 4000 + seed;
      expectSame(alone, sweepWith(tree, nothing, state, shown, rules, {"T"}, 4, 1),
                 "verbose " + std::to_string(verbose) + " seed " + std::to_string(seed));
    }
  }
}

// However few handles the budget allows, the threads stay within it and a
// deep, wide tree still goes whole.
TEST(ParallelSweep, BudgetHolds) {
  Tree tree;
  for (int i = 0; i < 6; i++) tree.push_back("T/b" + std::to_string(i) + "/d/d/d/d/d/d/d/d/d/");
  for (int budget : {8, 24}) {
    Prepare small = [budget](FakeDirectoryLayer& layer) { layer.budget = budget; };
    SweepRules rules;
    RunState state;
    OutputSwitches shown;
    Swept alone = sweepWith(tree, small, state, shown, rules, {"T"}, 1);
    for (unsigned seed = 0; seed < 4; seed++) {
      ShuffledFake::seed = 3000 + seed;
      Swept parallel = sweepWith(tree, small, state, shown, rules, {"T"}, 3);
      expectSame(alone, parallel, "budget " + std::to_string(budget));
      EXPECT_TRUE(parallel.left.empty());
      EXPECT_LE(parallel.maxOpen, budget);
    }
  }
}

// A walk's handoff that hands nothing over and keeps what the walk's calls
// took, as it is told before every step, from the moment the fake's calls
// started to wait.
class CallClock final : public QuietHandoff {
 public:
  CallTimes late;

  Go check(CallTimes& times) override {
    if (waitingSince_) {
      late.nanoseconds += times.nanoseconds;
      late.calls += times.calls;
    }
    waitingSince_ = ShuffledFake::calls >= ShuffledFake::quietCalls;
    times = CallTimes{};
    return Go::on;
  }

 private:
  bool waitingSince_ = false;
};

// A disk's cache may answer a walk's first calls at once and the calls
// wait only further on: the walk still tells its handoff how long they
// take, which is how the parallel sweep sees a disk or a network and starts
// more threads for it.
TEST(Walk, CallsThatWaitOnlyLateAreTimed) {
  FakeDirectoryLayer fake;
  for (int a = 0; a < 12; a++) {
    for (int b = 0; b < 12; b++) fake.add("T/" + std::to_string(a) + "/" + std::to_string(b) + "/");
  }
  ShuffledFake::fake = &fake;
  ShuffledFake::quietCalls = 300;
  ShuffledFake::lateWait = std::chrono::microseconds(200);
  ShuffledFake::calls = 0;
  ShuffledFake layer;
  EventRecorder log;
  CallClock clock;
  SweepRules rules;
  rules.listOnly = true;
  Walk walk(rules, layer, log, &clock);
  walk.start("T");
  EXPECT_EQ(walk.resume(), Walk::Step::done);
  ShuffledFake::quietCalls = -1;
  EXPECT_GT(ShuffledFake::calls, 400) << "the walk went on well past the quiet calls";
  ASSERT_GT(clock.late.calls, 0) << "the calls that waited were timed";
  EXPECT_GE(clock.late.nanoseconds / clock.late.calls, 150'000);
}

}  // namespace
