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
// This file schedules the walks: which runs next, on which thread, and
// which must wait. What is held back is bounded: past a few MiB, a walk
// whose events the output has not reached yet pauses until it has, unless
// the output itself waits for what the paused walks hold up. Descriptors
// are bounded too: a subtree is handed over only while few walks are
// alive, and each walk keeps its share of the budget.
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

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/call_times.h"
#include "engine/directory_layer.h"
#include "engine/event_log.h"
#include "engine/handoff.h"
#include "engine/replay.h"
#include "engine/sweep.h"
#include "engine/sweep_rules.h"
#include "engine/walk.h"
#include "rules/optimistic_removal.h"

class ParallelSweep final : private Pacing {
 public:
  using LayerMaker = DirectoryLayer* (*)();
  static constexpr int kOfferEvery = 32;
  static constexpr std::int64_t kMostHeldBytes = 4 << 20;
  // `jobs` threads walk (0: as many as pay, see above); each gets a layer
  // of its own from `makeLayer`. A walk offers a subtree to an idle thread
  // once it opened or removed kOfferEvery directories since it last handed
  // one over, or every directory where the calls wait; `offerAll` fixes
  // that choice. Past `mostHeldBytes` of events held back, the walks ahead
  // of the output pause.
  ParallelSweep(int jobs, DirectoryLayer& layer, LayerMaker makeLayer,
                Choice offerAll = Choice::measured,
                std::int64_t mostHeldBytes = kMostHeldBytes);
  ~ParallelSweep() override;
  ParallelSweep(const ParallelSweep&) = delete;
  ParallelSweep& operator=(const ParallelSweep&) = delete;

  // As sweepDirectory(): the events reach `report` on this thread, in the
  // sequential sweep's order. An interrupt, noted while interrupts are
  // deferred, stops every walk after its step under way, and what they
  // recorded by then reaches `report`, in the same order.
  SweepEnd sweep(Report& report, const SweepRules& rules, const char* path);

 private:
  friend class WalkJob;
  static constexpr int kMostJobs = 16;

  bool startWorkers();
  void stopWorkers();
  void work(DirectoryLayer* layer);
  void ran(WalkJob* job, Walk::Step step);
  void readyAfterRun(WalkJob* job);
  void remember(WalkJob* job);
  void forget(WalkJob* job);
  void resumePaused();
  bool stalled();
  void hurry(Subtree* subtree);
  void measure();

  // What the walks' hooks ask.
  Handoff::Go check(Subtree* own, CallTimes& times);
  bool wanted() const;
  bool roomAhead() const;
  int offerEvery() const { return offerEvery_.load(std::memory_order_relaxed); }
  Subtree* take(WalkJob& donor, Offer& offer);
  void place(WalkJob& donor, Subtree& subtree);

  // What the replay asks.
  void reached(Subtree& subtree) override;
  bool waitFor(EventLog& log, Subtree* subtree) override;
  void read() override;
  void stop() override;

  int jobs_;      // threads wanted now
  int mostJobs_;  // and at most
  DirectoryLayer& layer_;
  LayerMaker makeLayer_;
  Choice offerAll_;
  std::int64_t mostHeldBytes_;
  std::vector<std::thread> workers_;
  std::vector<DirectoryLayer*> layers_;

  // The sweep of the path under way.
  const SweepRules* rules_ = nullptr;
  EventLog* root_ = nullptr;
  WalkJob* rootJob_ = nullptr;
  int budget_ = 2;     // directories each walk may hold open
  int mostLive_ = 8;   // walks alive at once, at most

  std::mutex mutex_;
  std::condition_variable work_;   // workers wait for a job
  std::condition_variable quiet_;  // the output waits for no job to run
  std::deque<WalkJob*> ready_;
  WalkJob* liveJobs_ = nullptr;
  std::vector<WalkJob*> paused_;
  int running_ = 0;   // jobs a worker is on
  int live_ = 0;      // walks started and not done
  bool exiting_ = false;
  std::atomic<int> idle_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> pausing_{false};
  std::atomic<bool> overdrawn_{false};  // the walks ahead go on past the bound
  std::atomic<int> offerEvery_;
  OptimisticRemoval::Rates successRates_;  // of the path under way
  std::atomic<WalkJob*> urgent_{nullptr};  // the output waits for it, and no thread is idle
  CallMeter calls_;
};
