// Which walk of the parallel sweep runs next, and which must wait; and each
// walk's hook (handoff.h), through which it hands subtrees over and learns
// whether to go on. Nothing here runs a walk or calls into one: the
// parallel sweep's threads (parallel_sweep.h) take the next ready job from
// here, run its walk, and tell how the run ended.
//
// What is held back is bounded: past a few MiB, a walk whose events the
// output has not reached yet pauses until it has, unless the output itself
// waits for what the paused walks hold up. Descriptors are bounded too: a
// subtree is handed over only while few walks are alive.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/call_times.h"
#include "engine/event_log.h"
#include "engine/handoff.h"
#include "engine/remote.h"
#include "rules/choice.h"
#include "rules/optimistic_removal.h"

class Schedule;
class Walk;  // made and run by the parallel sweep's threads

// One walk of the parallel sweep: where it stands in the schedule, and its
// hook, whose calls come from the thread that runs the walk.
class WalkJob final : public Handoff {
 public:
  enum class State { ready, running, waiting, paused, done };

  // `own`: the subtree it walks, reporting to its log; null for the path
  // named, which reports to the schedule's root log.
  WalkJob(Schedule& schedule, Subtree* own) : own(own), schedule_(schedule) {}

  Go check(CallTimes& times) override;
  void named(DirectoryLayer& layer, const char* path, DirHandle top) override;
  bool subtreesFinished() override;
  void removedBeforeOpening() override { sinceOffer_++; }
  Subtree* offer(Offer& offer) override;
  bool wantsBranch() override;
  Subtree* offerBranch(Offer& offer) override;
  void mark(Subtree& subtree) override;
  void handBackTop(int remains, Pending pending, const Result& scan) override;
  void abandoned() override;
  OptimisticRemoval::Rates* successRates() override;

  Subtree* const own;         // borrowed from the walk that handed it over
  const char* top = nullptr;  // the path named, for its own walk
  Walk* walk = nullptr;       // made by the thread that first runs it
  State state = State::ready;
  bool started = false;
  bool woken = false;  // a subtree of its finished while it ran
  WalkJob* previousLive = nullptr;  // the jobs not done, for an interrupt
  WalkJob* nextLive = nullptr;

 private:
  friend class Schedule;

  Schedule& schedule_;
  std::atomic<bool> subtreeFinished_{false};
  int sinceOffer_ = 0;  // directories opened or removed unopened since the last handover
};

class Schedule final : public RemoteReturn {
 public:
  static constexpr int kOfferEvery = 32;

  // A walk offers a subtree to an idle thread once it opened or removed
  // kOfferEvery directories since it last handed one over, or every
  // directory where the calls wait; `offerAll` fixes that choice. Past
  // `mostHeldBytes` of events held back, the walks ahead of the output
  // pause.
  Schedule(Choice offerAll, std::int64_t mostHeldBytes);

  // Every walker opens the subtree it is handed by its ticket, beneath the
  // schedule's own handle of the path named, instead of taking the donor's
  // handle: as walkers on other machines must.
  void adoptByTicket(bool always) { byTicket_ = always; }
  // Subtrees go to the walkers of other processes too, before this one's
  // threads, whenever one asks; with `only`, never to this one's threads
  // (the tests' way of handing every subtree it can to another process).
  void useRemote(RemoteWalkers* remote, bool only) {
    remote_ = remote;
    remoteOnly_ = remote && only;
  }
  // The rules of the sweep about to begin, if it may hand subtrees to
  // other processes; else null.
  void allowRemote(const SweepRules* rules) { remoteRules_ = rules; }
  // A path's sweep begins: its own walk's job, `root`, reporting to `log`,
  // is ready; at most `mostLive` walks are alive at once.
  void begin(WalkJob& root, EventLog& log, int mostLive);
  // Waits until no job runs and none is ready: the path's sweep is over.
  // Its handle of the path named, if it opened one, is the caller's to
  // close then.
  DirHandle end();
  // The handle of the path named that tickets are opened beneath, or
  // kNoHandle. Read by the walkers of subtrees, which are handed over only
  // after it is set.
  DirHandle anchor() const { return anchor_; }

  // The threads'. The next job to run, once one is ready; null once the
  // schedule closes. Then how its run ended: a subtree's job that is done
  // goes (its walk must be gone already), and wakes the walk that handed
  // the subtree over, which completes it.
  WalkJob* next();
  void afterRun(WalkJob* job, WalkStep step);
  void close();

  // The output's. The subtree whose mark it read, by its id, which leaves
  // the books; it waits for the log
  // of `subtree` (null: of the path named); it read a record. Where
  // the calls are seen to wait, every directory is worth handing over:
  // what was seen, once.
  Subtree* subtreeOf(SubtreeId id);
  // It reached the mark of `subtree`;
  void reached(Subtree& subtree);
  void outputWaitsFor(Subtree* subtree);
  void read();
  CallMeter::Seen callsSeen();
  // On an interrupt, whether the output waits on for the rest of
  // `subtree`'s events: walked in another process and not finished.
  bool waitsForRemote(Subtree& subtree);

  // The remote walkers' thread.
  void remoteFinished(Subtree& subtree) override;
  void remoteDeclined(Subtree& subtree) override;
  // An interrupt: no walk runs again. Once none runs, `windUpEach` is
  // called for the job of each walk not done. Those jobs are left to the
  // process's end, out of the books of any later sweep (a rank's walker
  // sweeps the next subtree with the same schedule).
  template <typename WindUp>
  void stop(WindUp windUpEach) {
    stopping_.store(true);
    std::unique_lock<std::mutex> lock(mutex_);
    quiet_.wait(lock, [this] { return running_ == 0; });
    ready_.clear();
    for (WalkJob* job = liveJobs_; job; job = job->nextLive) windUpEach(*job);
    liveJobs_ = nullptr;
    live_ = 0;
  }

 private:
  friend class WalkJob;

  // What the walks' hooks ask.
  Handoff::Go check(Subtree* own, CallTimes& times);
  bool threadIdle() const;
  bool remoteAsked();
  bool roomForBranch() const;
  int offerEvery() const { return offerEvery_.load(std::memory_order_relaxed); }
  std::unique_ptr<Subtree> newSubtree(WalkJob& donor, Offer& offer, bool byTicket);
  Subtree* queue(WalkJob& donor, Offer& offer);
  Subtree* queueRemote(WalkJob& donor, Offer& offer);
  Subtree* handOver(WalkJob& donor, Offer& offer);
  bool numbered(Subtree& subtree);
  void mark(WalkJob& donor, Subtree& subtree);

  void subtreeDone(WalkJob* job);
  void finished(Subtree& subtree);
  void pauseOrGoOn(WalkJob* job);
  void runNext(Subtree* subtree);
  void readyAfterRun(WalkJob* job);
  void remember(WalkJob* job);
  void forget(WalkJob* job);
  void resumePaused();
  bool stalled();

  Choice offerAll_;
  std::int64_t mostHeldBytes_;
  bool byTicket_ = false;
  RemoteWalkers* remote_ = nullptr;
  bool remoteOnly_ = false;
  const SweepRules* remoteRules_ = nullptr;

  // The sweep of the path under way.
  EventLog* root_ = nullptr;
  WalkJob* rootJob_ = nullptr;
  int mostLive_ = 8;  // walks alive at once, at most
  DirHandle anchor_ = kNoHandle;

  std::mutex mutex_;
  std::condition_variable work_;   // threads wait for a job
  std::condition_variable quiet_;  // the output waits for no job to run
  std::deque<WalkJob*> ready_;
  WalkJob* liveJobs_ = nullptr;
  std::vector<WalkJob*> paused_;
  // The subtrees handed over whose marks the output has not read, by id.
  std::unordered_map<SubtreeId, Subtree*> marked_;
  SubtreeId lastId_ = 0;
  int running_ = 0;  // jobs a thread is on
  int live_ = 0;     // walks started and not done
  bool closing_ = false;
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
