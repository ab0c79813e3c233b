#include "engine/parallel_sweep.h"

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>

#include "base/interrupts.h"
#include "engine/handovers.h"

namespace {

// How long the output waits for a walk before it looks whether an
// interrupt came.
constexpr auto kPatience = std::chrono::milliseconds(10);
// Calls that wait on a device want a few requests under way, not many:
// more only queue at the device (on a disk here, removing 111,111
// directories with the cache dropped took 7 s on 8 threads and 12 s on
// 16). A network's round trips keep as many requests busy as may be.
constexpr int kDeviceJobs = 8;

int processors() {
  unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? static_cast<int>(count) : 1;
}

}  // namespace

// One walk of the parallel sweep: where it stands in the schedule, and the
// books of what it handed over. It is the walk's hook: its calls come from
// the thread that runs the walk.
class WalkJob final : public Handoff {
 public:
  enum class State { ready, running, waiting, paused, done };

  // `own`: the subtree it walks, reporting to its log; null for the path
  // named, reporting to `report`.
  WalkJob(ParallelSweep& sweep, Report& report, Subtree* own)
      : sweep_(sweep), own(own), walk(*sweep.state_, *sweep.rules_, sweep.layer_, report, this) {}

  // A subtree this walk handed over is done: its next step settles it.
  void subtreeFinished() { settleable_.store(true, std::memory_order_release); }
  // Stopped for good: what it took ahead goes in its log.
  void placeAllTaken() {
    handovers_.placeAll([this](Subtree& subtree) { sweep_.place(*this, subtree); });
  }

  Go check(CallTimes& times, bool unwinding) override {
    // Looked at before it is swapped: most steps find nothing finished, and
    // a swap is a locked instruction.
    if (settleable_.load(std::memory_order_relaxed) &&
        settleable_.exchange(false, std::memory_order_acquire)) {
      handovers_.settleFinished(walk, unwinding);
    }
    return sweep_.check(own, times);
  }

  void removedBeforeOpening() override { sinceOffer_++; }

  bool offer(Offer& offer) override {
    if (++sinceOffer_ < sweep_.offerEvery() || !sweep_.wanted() || !handovers_.reserve()) {
      return false;
    }
    Subtree* subtree = sweep_.take(*this, offer);
    if (!subtree) return false;
    handovers_.add(offer.depth, *subtree);
    sweep_.place(*this, *subtree);
    sinceOffer_ = 0;
    return true;
  }

  bool wantsAhead() override {
    if (sinceOffer_ < sweep_.offerEvery() || !sweep_.wanted() || !sweep_.roomAhead()) {
      return false;
    }
    sinceOffer_ = 0;
    return true;
  }

  bool offerAhead(Offer& offer) override {
    if (!handovers_.reserve()) return false;
    Subtree* subtree = sweep_.take(*this, offer);
    if (!subtree) return false;
    handovers_.addAhead(offer.depth, *subtree);
    return true;
  }

  void reached(std::size_t depth) override {
    handovers_.reached(depth, [this](Subtree& subtree) { sweep_.place(*this, subtree); });
  }

  bool settled(std::size_t depth, bool unwinding) override {
    return handovers_.settle(walk, depth, unwinding);
  }

  void topDecided(int remains, Pending pending, const Result& scan) override {
    own->remains = remains;
    own->pending = pending;
    own->scan = scan;
    own->left = pending == Pending::nothing;
  }

  void abandoned() override { sweep_.abandoned_.store(true, std::memory_order_relaxed); }

  OptimisticRemoval::Rates* successRates() override { return &sweep_.successRates_; }

 private:
  // First: the walk asks its hook for the sweep's success rates as it is
  // made.
  ParallelSweep& sweep_;

 public:
  Subtree* const own;          // borrowed from the walk that handed it over
  const char* top = nullptr;   // the path named, for the path's own walk
  Walk walk;
  State state = State::ready;
  bool started = false;
  bool woken = false;  // a subtree of its finished while it ran
  WalkJob* previousLive = nullptr;  // the jobs not done, for an interrupt
  WalkJob* nextLive = nullptr;

 private:
  Handovers handovers_;
  std::atomic<bool> settleable_{false};
  int sinceOffer_ = 0;  // directories opened or removed unopened since the last handover
};

ParallelSweep::ParallelSweep(int jobs, DirectoryLayer& layer, LayerMaker makeLayer,
                             Choice offerAll, std::int64_t mostHeldBytes)
    : jobs_(jobs > 0 ? jobs : processors()),
      mostJobs_(jobs > 0 ? jobs : kMostJobs),
      layer_(layer),
      makeLayer_(makeLayer),
      offerAll_(offerAll),
      mostHeldBytes_(mostHeldBytes),
      offerEvery_(offerAll == Choice::always ? 1 : kOfferEvery) {
  if (jobs_ > mostJobs_) jobs_ = mostJobs_;
}

ParallelSweep::~ParallelSweep() { stopWorkers(); }

// Without threads or layers for them, the sweep goes on alone.
bool ParallelSweep::startWorkers() {
  while (static_cast<int>(workers_.size()) < jobs_) {
    DirectoryLayer* layer = makeLayer_();
    if (!layer) break;
    try {
      layers_.push_back(layer);
      workers_.emplace_back([this, layer] { work(layer); });
    } catch (const std::exception&) {
      if (!layers_.empty() && layers_.back() == layer) layers_.pop_back();
      delete layer;
      break;
    }
  }
  return !workers_.empty();
}

void ParallelSweep::stopWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exiting_ = true;
  }
  work_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  for (DirectoryLayer* layer : layers_) delete layer;
  workers_.clear();
  layers_.clear();
}

void ParallelSweep::work(DirectoryLayer* layer) {
  blockInterruptsInThisThread();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (ready_.empty() && !exiting_) {
      idle_++;
      work_.wait(lock);
      idle_--;
    }
    if (exiting_) return;
    WalkJob* job = ready_.front();
    ready_.pop_front();
    if (job == urgent_.load(std::memory_order_relaxed)) {
      urgent_.store(nullptr, std::memory_order_relaxed);
    }
    job->state = WalkJob::State::running;
    job->woken = false;
    running_++;
    lock.unlock();
    job->walk.useLayer(*layer);
    if (!job->started) {
      job->started = true;
      if (Subtree* own = job->own) {
        job->walk.start(own->opened, own->path.data(), own->path.size(), own->topLength,
                        own->level, budget_);
      } else {
        job->walk.start(job->top, budget_);
      }
    }
    Walk::Step step = job->walk.resume();
    lock.lock();
    running_--;
    ran(job, step);
  }
}

// A job made ready by the run of another, whose worker looks for the next
// job at once: it need not wake another for the first one ready. Called
// locked.
void ParallelSweep::readyAfterRun(WalkJob* job) {
  ready_.push_back(job);
  if (ready_.size() > 1) work_.notify_one();
}

// The jobs not done yet, kept for an interrupt. Called locked.
void ParallelSweep::remember(WalkJob* job) {
  job->nextLive = liveJobs_;
  if (liveJobs_) liveJobs_->previousLive = job;
  liveJobs_ = job;
}

void ParallelSweep::forget(WalkJob* job) {
  (job->previousLive ? job->previousLive->nextLive : liveJobs_) = job->nextLive;
  if (job->nextLive) job->nextLive->previousLive = job->previousLive;
  job->previousLive = job->nextLive = nullptr;
}

// What becomes of a job after a worker ran it. Called locked.
void ParallelSweep::ran(WalkJob* job, Walk::Step step) {
  switch (step) {
    case Walk::Step::done:
      job->state = WalkJob::State::done;
      live_--;
      forget(job);
      if (!job->own) {
        root_->close();
        break;
      }
      {
        // The walk told its subtree how it ended; the donor settles it now.
        WalkJob* donor = job->own->donor;
        job->own->finished.store(true, std::memory_order_release);
        donor->subtreeFinished();
        if (donor->state == WalkJob::State::waiting) {
          donor->state = WalkJob::State::ready;
          readyAfterRun(donor);
        } else {
          donor->woken = true;
        }
        delete job;
      }
      break;
    case Walk::Step::waiting:
      if (job->woken) {
        job->state = WalkJob::State::ready;
        readyAfterRun(job);
      } else {
        job->state = WalkJob::State::waiting;
      }
      break;
    case Walk::Step::paused:
      // The output may have reached the walk since it chose to pause, and
      // looked for paused walks before this one was: it goes on then.
      // (Either this thread sees the output's mark, or the output sees
      // pausing_.)
      if (urgent_.load(std::memory_order_relaxed)) {  // it made way
        job->state = WalkJob::State::ready;
        ready_.push_back(job);
        break;
      }
      pausing_.store(true, std::memory_order_seq_cst);
      if (job->own->onPath.load(std::memory_order_seq_cst)) {
        job->state = WalkJob::State::ready;
        readyAfterRun(job);
      } else {
        job->state = WalkJob::State::paused;
        paused_.push_back(job);
      }
      break;
    case Walk::Step::stopped:
      job->state = WalkJob::State::done;
      break;
  }
  if (running_ == 0) quiet_.notify_all();
}

// Whether the walk of `own` (null: the path named's) goes on: an interrupt
// stops it; a tree moved under a walk of this path unwinds it; a walk the
// output has not reached makes way for the one it waits for, and waits
// while too much is held back.
Handoff::Go ParallelSweep::check(Subtree* own, CallTimes& times) {
  calls_.add(times);
  if (stopping_.load(std::memory_order_relaxed)) return Handoff::Go::stop;
  if (abandoned_.load(std::memory_order_relaxed)) return Handoff::Go::unwind;
  if (own && urgent_.load(std::memory_order_relaxed) &&
      !own->onPath.load(std::memory_order_acquire)) {
    return Handoff::Go::pause;
  }
  if (own && EventLog::heldBytes() > mostHeldBytes_ &&
      !overdrawn_.load(std::memory_order_relaxed) &&
      !own->onPath.load(std::memory_order_acquire)) {
    return Handoff::Go::pause;
  }
  return Handoff::Go::on;
}

// Whether a thread is idle to take a subtree.
bool ParallelSweep::wanted() const {
  return idle_.load(std::memory_order_relaxed) > 0 &&
         !stopping_.load(std::memory_order_relaxed) &&
         !abandoned_.load(std::memory_order_relaxed);
}

// Whether a walk may hand over a subtree whose events come after much of
// its own: while little is held back.
bool ParallelSweep::roomAhead() const {
  return EventLog::heldBytes() < mostHeldBytes_ / 2 &&
         !overdrawn_.load(std::memory_order_relaxed);
}

// A subtree for another thread, with the offer's handle, and a job to walk
// it; null when no thread is idle for it after all, or no memory.
Subtree* ParallelSweep::take(WalkJob& donor, Offer& offer) {
  if (!wanted()) return nullptr;
  std::unique_ptr<Subtree> subtree(new (std::nothrow) Subtree);
  if (!subtree || !subtree->path.append(offer.path, offer.length)) return nullptr;
  std::unique_ptr<WalkJob> job(new (std::nothrow) WalkJob(*this, subtree->log, subtree.get()));
  if (!job) return nullptr;
  subtree->topLength = offer.topLength;
  subtree->level = offer.level;
  subtree->donor = &donor;
  subtree->walker = job.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (live_ >= mostLive_ || idle_.load() <= static_cast<int>(ready_.size())) return nullptr;
    subtree->opened = offer.opened.release();
    live_++;
    remember(job.get());
    ready_.push_back(job.release());
  }
  work_.notify_one();
  return subtree.release();  // the donor's books hold it, and its mark the output's
}

// The events of `subtree` come here, in the donor's log.
void ParallelSweep::place(WalkJob& donor, Subtree& subtree) {
  (donor.own ? donor.own->log : *root_).mark(&subtree);
}

// Walks paused while the output was far behind go on.
void ParallelSweep::resumePaused() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (WalkJob* job : paused_) {
    job->state = WalkJob::State::ready;
    ready_.push_back(job);
  }
  paused_.clear();
  pausing_.store(false, std::memory_order_relaxed);
  work_.notify_all();
}

// Where the calls are seen to wait, every directory is worth handing over,
// and more threads keep more calls under way: a few for a device, as many
// as may be for a network. Called from the output's thread, which starts
// them.
void ParallelSweep::measure() {
  CallMeter::Seen seen = calls_.seen();
  if (seen == CallMeter::Seen::nothing) return;
  if (offerAll_ == Choice::measured) offerEvery_.store(1, std::memory_order_relaxed);
  int wanted = seen == CallMeter::Seen::network || mostJobs_ < kDeviceJobs ? mostJobs_
                                                                           : kDeviceJobs;
  if (jobs_ < wanted) {
    jobs_ = wanted;
    startWorkers();
  }
}

// The walk whose log the output waits for runs next: it goes first in
// line, and while no thread is idle, a walk the output has not reached
// makes way for it at its next step. (Without this, a walk that the output
// waits for could wait behind walks that run far ahead, until they fill the
// bound on what is held.) A subtree whose walk is done waits for the walk
// that handed it over to settle it: that one is alive while the subtree's
// log is open, as it closes the log before it can end.
void ParallelSweep::hurry(Subtree* subtree) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (subtree && subtree->log.closed()) return;
  WalkJob* job = !subtree ? rootJob_
                 : subtree->finished.load(std::memory_order_relaxed) ? subtree->donor
                                                                     : subtree->walker;
  if (job->state == WalkJob::State::ready) {
    ready_.erase(std::find(ready_.begin(), ready_.end(), job));
  } else if (job->state == WalkJob::State::paused) {
    paused_.erase(std::find(paused_.begin(), paused_.end(), job));
    job->state = WalkJob::State::ready;
  } else {
    return;
  }
  ready_.push_front(job);
  if (idle_.load() > 0) {
    work_.notify_one();
  } else {
    urgent_.store(job, std::memory_order_relaxed);
  }
}

// Whether nothing runs and nothing is ready, while walks are paused: then
// the output waits for a walk that waits for paused ones (a finished
// subtree can be removed only once its walk's directory is open again, say).
bool ParallelSweep::stalled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ == 0 && ready_.empty() && !paused_.empty();
}

void ParallelSweep::reached(Subtree& subtree) {
  subtree.onPath.store(true, std::memory_order_seq_cst);
  if (pausing_.load(std::memory_order_seq_cst)) resumePaused();
}

// Should the walks ahead stall the output, they go on past the bound on
// what is held.
bool ParallelSweep::waitFor(EventLog& log, Subtree* subtree) {
  measure();
  hurry(subtree);
  if (pausing_.load(std::memory_order_relaxed) && stalled()) {
    overdrawn_.store(true, std::memory_order_relaxed);
    resumePaused();
  }
  if (interruptPending()) return false;
  log.wait(kPatience);
  return !interruptPending();
}

void ParallelSweep::read() {
  if (EventLog::heldBytes() < mostHeldBytes_ / 2) {
    overdrawn_.store(false, std::memory_order_relaxed);
    if (pausing_.load(std::memory_order_relaxed)) resumePaused();
  }
}

// No walk runs again; the subtrees each took ahead go in its log, and the
// removals recorded ahead that none will try are noted.
void ParallelSweep::stop() {
  stopping_.store(true);
  std::unique_lock<std::mutex> lock(mutex_);
  quiet_.wait(lock, [this] { return running_ == 0; });
  ready_.clear();
  for (WalkJob* job = liveJobs_; job; job = job->nextLive) {
    job->placeAllTaken();
    job->walk.noteUntried();
  }
}

SweepEnd ParallelSweep::sweep(RunState& state, Report& report, const SweepRules& rules,
                           const char* path) {
  if (!startWorkers()) return sweepDirectory(state, layer_, report, rules, path);
  state_ = &state;
  rules_ = &rules;
  successRates_.reset();
  stopping_.store(false);
  abandoned_.store(false);
  // The descriptors are shared out: at most so many walks alive that each
  // can hold two directories open, and no more than a walk can use for
  // each thread.
  int descriptors = layer_.openBudget(HandleBudget::kMostUseful * mostJobs_);
  mostLive_ = 4 * mostJobs_ < descriptors / 2 ? 4 * mostJobs_ : descriptors / 2;
  if (mostLive_ < 1) mostLive_ = 1;
  budget_ = descriptors / mostLive_;
  if (budget_ < 2) budget_ = 2;
  EventLog root;
  root_ = &root;
  WalkJob* job = new (std::nothrow) WalkJob(*this, root, nullptr);
  if (!job) return sweepDirectory(state, layer_, report, rules, path);
  job->top = path;
  rootJob_ = job;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    live_++;
    remember(job);
    ready_.push_back(job);
  }
  work_.notify_one();
  Replay replay(*this);
  SweepEnd swept;
  swept.stopped = !replay.run(report, root);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    quiet_.wait(lock, [this] { return running_ == 0 && ready_.empty(); });
    swept.remains = job->walk.remains();
  }
  delete job;
  root_ = nullptr;
  rootJob_ = nullptr;
  return swept;
}
