// The sweep on several threads, with the output of the sequential one.
//
// A walk (walk.h) that meets a subdirectory while a thread is idle opens it
// and hands it over: that thread walks the subtree, and the walk goes on
// with the next subdirectory. The walk still owns the directory the subtree
// lies in: it decides that directory only once every subtree below it is
// done, and it removes them (handovers.h), so no two threads work in one
// directory at once. Each walk reports to a log of its own; this thread
// reads the logs back in the sequential sweep's order (replay.h), and hands
// every event on as the sequential sweep would have.
//
// This file holds the threads: each takes the next ready walk from the
// schedule (schedule.h), runs it until it is done, waits or pauses, and
// tells the schedule how it ended. Descriptors are shared out: each walk
// keeps its share of the budget.
//
// An interrupt stops the walks after their current step (a removal and its
// event are one step), and every event recorded by then goes out, in the
// sequential order; then the driver ends the process by the signal.
//
// Without a number of threads given, it starts with one for each processor:
// as many as calls that return at once can keep busy. Where the calls
// are seen to wait (call_times.h), more threads keep more requests under
// way: 8 for a disk that must seek, kMostJobs for a network's round trips;
// and every directory opened is offered to an idle thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/directory_layer.h"
#include "engine/event_log.h"
#include "engine/handoff.h"
#include "engine/replay.h"
#include "engine/schedule.h"
#include "engine/sweep.h"
#include "engine/sweep_rules.h"

class ParallelSweep final : private Pacing {
 public:
  using LayerMaker = DirectoryLayer* (*)();
  static constexpr int kOfferEvery = Schedule::kOfferEvery;
  static constexpr std::int64_t kMostHeldBytes = 4 << 20;
  // `jobs` threads walk (0: as many as pay, see above); each gets a layer
  // of its own from `makeLayer`. `offerAll` and `mostHeldBytes` are the
  // schedule's (schedule.h).
  ParallelSweep(int jobs, DirectoryLayer& layer, LayerMaker makeLayer,
                Choice offerAll = Choice::measured,
                std::int64_t mostHeldBytes = kMostHeldBytes);
  ~ParallelSweep() override;
  ParallelSweep(const ParallelSweep&) = delete;
  ParallelSweep& operator=(const ParallelSweep&) = delete;

  // Every subtree handed over is opened by its ticket (handoff.h), as on
  // another machine, instead of by the handle its donor opened; one that is
  // not the directory the donor saw is walked from the donor's handle.
  // The tests set it, so that the tickets' way is taken on every handover.
  void adoptByTicket(bool always) { schedule_.adoptByTicket(always); }
  // One of `sweeps` that run at once in this process: each keeps that
  // share of the descriptors.
  void shareDescriptorsAmong(int sweeps) { sweeps_ = sweeps > 0 ? sweeps : 1; }
  // Subtrees go to the walkers of other processes that ask, too
  // (schedule.h).
  void useRemote(RemoteWalkers* remote, bool only) { schedule_.useRemote(remote, only); }

  // As sweepDirectory(): the events reach `report` on this thread, in the
  // sequential sweep's order. An interrupt, noted while interrupts are
  // deferred, stops every walk after its step under way, and what they
  // recorded by then reaches `report`, in the same order.
  SweepEnd sweep(Report& report, const SweepRules& rules, const char* path);
  // The same for `top`, a subtree another process handed over, opened
  // (`top.opened`) and to be walked as its donor's threads would: its
  // events go to `report`, and what is left to do for its top goes in
  // `top.settled`, for its donor.
  SweepEnd sweepSubtree(Report& report, const SweepRules& rules, Subtree& top);

 private:
  static constexpr int kMostJobs = 16;

  bool startWorkers();
  void stopWorkers();
  void work(DirectoryLayer* layer);
  WalkStep run(WalkJob& job, DirectoryLayer& layer);
  SweepEnd sweepFrom(Report& report, const SweepRules& rules, const char* path, Subtree* top);
  DirHandle adopt(Subtree& own, DirectoryLayer& layer);
  WalkStep standWithoutWalk(WalkJob& job, DirectoryLayer& layer);
  int shareOutDescriptors();
  void measure();

  // What the replay asks.
  Subtree* subtreeOf(SubtreeId id) override;
  void reached(Subtree& subtree) override;
  bool waitFor(EventLog& log, Subtree* subtree) override;
  void read() override;
  void stop() override;
  bool drainWaits(EventLog& log, Subtree& subtree) override;

  int jobs_;      // threads wanted now
  int mostJobs_;  // and at most
  DirectoryLayer& layer_;
  LayerMaker makeLayer_;
  std::vector<std::thread> workers_;
  std::vector<DirectoryLayer*> layers_;
  Schedule schedule_;

  // The sweep of the path under way.
  const SweepRules* rules_ = nullptr;
  int budget_ = 2;  // directories each walk may hold open
  int sweeps_ = 1;  // that share the descriptors
};
