#include "parallel_sweep.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "interrupts.h"
#include "sweep.h"

namespace {

// More open directories only save reopening ancestors of very deep trees.
constexpr int kMostOpenPerThread = 64;
// How long the output waits for a walk before it looks whether an
// interrupt came.
constexpr auto kPatience = std::chrono::milliseconds(10);
// A listing or a removal that takes longer on average waits on the device
// or the network: tmpfs and a warm cache answer in a few microseconds.
constexpr std::int64_t kWaitingCall = 50'000;  // ns
constexpr std::int64_t kCallsMeasured = 16;
// Calls that wait on a device want a few requests under way, not many:
// more only queue at the device (on a disk here, removing 111,111
// directories with the cache dropped took 7 s on 8 threads and 12 s on
// 16). A millisecond or more on average is a network's round trips, which
// as many requests as may be keep busy.
constexpr int kDeviceJobs = 8;
constexpr std::int64_t kRoundTripCall = 1'000'000;  // ns

int processors() {
  unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? static_cast<int>(count) : 1;
}

}  // namespace

// One walk, and where it stands.
struct ParallelSweep::Job {
  Job(RunState& state, const SweepRules& rules, DirectoryLayer& layer, Report& report,
      Handoff* handoff)
      : walk(state, rules, layer, report, handoff) {}

  enum class State { ready, running, waiting, paused, done };

  Walk walk;
  Job* previousLive = nullptr;  // the jobs not done, for an interrupt
  Job* nextLive = nullptr;
  Subtree* subtree = nullptr;  // the one it walks; null for the path named
  const char* top = nullptr;   // the path named
  bool started = false;
  State state = State::ready;
  bool woken = false;  // a subtree of its finished while it ran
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
    Job* job = ready_.front();
    ready_.pop_front();
    if (job == urgent_.load(std::memory_order_relaxed)) {
      urgent_.store(nullptr, std::memory_order_relaxed);
    }
    job->state = Job::State::running;
    job->woken = false;
    running_++;
    lock.unlock();
    job->walk.useLayer(*layer);
    if (!job->started) {
      job->started = true;
      if (job->subtree) {
        job->walk.start(*job->subtree, budget_);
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
void ParallelSweep::readyAfterRun(Job* job) {
  ready_.push_back(job);
  if (ready_.size() > 1) work_.notify_one();
}

// The jobs not done yet, kept for an interrupt. Called locked.
void ParallelSweep::remember(Job* job) {
  job->nextLive = liveJobs_;
  if (liveJobs_) liveJobs_->previousLive = job;
  liveJobs_ = job;
}

void ParallelSweep::forget(Job* job) {
  (job->previousLive ? job->previousLive->nextLive : liveJobs_) = job->nextLive;
  if (job->nextLive) job->nextLive->previousLive = job->previousLive;
  job->previousLive = job->nextLive = nullptr;
}

// What becomes of a job after a worker ran it. Called locked.
void ParallelSweep::ran(Job* job, Walk::Step step) {
  switch (step) {
    case Walk::Step::done:
      job->state = Job::State::done;
      live_--;
      forget(job);
      if (!job->subtree) {
        root_->close();
        break;
      }
      {
        Job* donor = static_cast<Job*>(job->subtree->donor);
        // Once finished, the subtree is the donor's and the output's.
        job->subtree->finished.store(true, std::memory_order_release);
        donor->walk.subtreeFinished();
        if (donor->state == Job::State::waiting) {
          donor->state = Job::State::ready;
          readyAfterRun(donor);
        } else {
          donor->woken = true;
        }
        delete job;
      }
      break;
    case Walk::Step::waiting:
      if (job->woken) {
        job->state = Job::State::ready;
        readyAfterRun(job);
      } else {
        job->state = Job::State::waiting;
      }
      break;
    case Walk::Step::paused:
      // The output may have reached the walk since it chose to pause, and
      // looked for paused walks before this one was: it goes on then.
      // (Either this thread sees the output's mark, or the output sees
      // pausing_.)
      if (urgent_.load(std::memory_order_relaxed)) {  // it made way
        job->state = Job::State::ready;
        ready_.push_back(job);
        break;
      }
      pausing_.store(true, std::memory_order_seq_cst);
      if (job->subtree->onPath.load(std::memory_order_seq_cst)) {
        job->state = Job::State::ready;
        readyAfterRun(job);
      } else {
        job->state = Job::State::paused;
        paused_.push_back(job);
      }
      break;
    case Walk::Step::stopped:
      job->state = Job::State::done;
      break;
  }
  if (running_ == 0) quiet_.notify_all();
}

Handoff::Go ParallelSweep::check(Walk& walk) {
  if (measuring_.load(std::memory_order_relaxed)) {
    std::int64_t nanoseconds, calls;
    if (walk.takeCallTimes(nanoseconds, calls)) {
      callNanoseconds_.fetch_add(nanoseconds, std::memory_order_relaxed);
      calls_.fetch_add(calls, std::memory_order_relaxed);
    }
  }
  if (stopping_.load(std::memory_order_relaxed)) return Go::stop;
  if (abandoned_.load(std::memory_order_relaxed)) return Go::unwind;
  Subtree* subtree = walk.subtree();
  if (subtree && urgent_.load(std::memory_order_relaxed) &&
      !subtree->onPath.load(std::memory_order_acquire)) {
    return Go::pause;
  }
  if (subtree && EventLog::heldBytes() > mostHeldBytes_ &&
      !overdrawn_.load(std::memory_order_relaxed) &&
      !subtree->onPath.load(std::memory_order_acquire)) {
    return Go::pause;
  }
  return Go::on;
}

bool ParallelSweep::wanted() const {
  return idle_.load(std::memory_order_relaxed) > 0 &&
         !stopping_.load(std::memory_order_relaxed) &&
         !abandoned_.load(std::memory_order_relaxed);
}

Subtree* ParallelSweep::take(Walk& walk, const Opened& opened, const char* path,
                             std::size_t length, std::size_t topLength, int level) {
  if (!wanted()) return nullptr;
  Subtree* subtree = new (std::nothrow) Subtree;
  if (!subtree) return nullptr;
  Job* job = new (std::nothrow) Job(*state_, *rules_, layer_, subtree->log, this);
  if (!job || !subtree->path.append(path, length)) {
    delete job;
    delete subtree;
    return nullptr;
  }
  subtree->opened = opened;
  subtree->topLength = topLength;
  subtree->level = level;
  job->subtree = subtree;
  Subtree* own = walk.subtree();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (live_ >= mostLive_ || idle_.load() <= static_cast<int>(ready_.size())) {
      delete job;
      delete subtree;
      return nullptr;
    }
    subtree->donor = own ? own->walker : rootJob_;
    subtree->walker = job;
    live_++;
    remember(job);
    ready_.push_back(job);
  }
  work_.notify_one();
  return subtree;
}

void ParallelSweep::place(Walk& walk, Subtree& subtree) {
  Subtree* own = walk.subtree();
  (own ? own->log : *root_).mark(&subtree);
}

bool ParallelSweep::roomAhead() const {
  return EventLog::heldBytes() < mostHeldBytes_ / 2 && !overdrawn_.load(std::memory_order_relaxed);
}

void ParallelSweep::abandoned() { abandoned_.store(true, std::memory_order_relaxed); }

// Walks paused while the output was far behind go on.
void ParallelSweep::resumePaused() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Job* job : paused_) {
    job->state = Job::State::ready;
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
  if (!measuring_.load(std::memory_order_relaxed)) return;
  std::int64_t calls = calls_.load(std::memory_order_relaxed);
  if (calls < kCallsMeasured ||
      callNanoseconds_.load(std::memory_order_relaxed) < kWaitingCall * calls) {
    return;
  }
  measuring_.store(false, std::memory_order_relaxed);
  if (offerAll_ == Choice::measured) offerEvery_.store(1, std::memory_order_relaxed);
  bool roundTrips = callNanoseconds_.load(std::memory_order_relaxed) >= kRoundTripCall * calls;
  int wanted = roundTrips || mostJobs_ < kDeviceJobs ? mostJobs_ : kDeviceJobs;
  if (jobs_ < wanted) {
    jobs_ = wanted;
    startWorkers();
  }
}

// The walk whose log the output waits for runs next: it goes first in
// line, and while no thread is idle, a walk the output has not reached
// makes way for it at its next step. (Without this, a walk that the output
// waits for could wait behind walks that run far ahead, until they fill the
// bound on what is held.)
void ParallelSweep::hurry(Subtree* subtree) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (subtree && subtree->finished.load(std::memory_order_relaxed)) return;
  Job* job = subtree ? static_cast<Job*>(subtree->walker) : rootJob_;
  if (job->state == Job::State::ready) {
    ready_.erase(std::find(ready_.begin(), ready_.end(), job));
  } else if (job->state == Job::State::paused) {
    paused_.erase(std::find(paused_.begin(), paused_.end(), job));
    job->state = Job::State::ready;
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

// Waits a little for `log`. False when an interrupt came. Should the walks
// ahead stall the output, they go on past the bound on what is held.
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

// Reads the logs in the sweep's order and hands every event on, until the
// log of the path named ends.
void ParallelSweep::emit(Report& report, EventLog& root) {
  std::vector<EventLog*> logs{&root};
  std::vector<Subtree*> subtrees{nullptr};
  while (!logs.empty()) {
    if (interruptPending()) {
      drain(report, logs);
      return;
    }
    Event event{EventKind::summary};
    void* mark = nullptr;
    switch (logs.back()->next(event, mark)) {
      case EventLog::Next::event:
        report.record(event);
        break;
      case EventLog::Next::mark: {
        Subtree* subtree = static_cast<Subtree*>(mark);
        subtree->onPath.store(true, std::memory_order_seq_cst);
        if (pausing_.load(std::memory_order_seq_cst)) resumePaused();
        logs.push_back(&subtree->log);
        subtrees.push_back(subtree);
        break;
      }
      case EventLog::Next::end:
        if (subtrees.back()) subtrees.back()->release();
        logs.pop_back();
        subtrees.pop_back();
        break;
      case EventLog::Next::wait:
        if (!waitFor(*logs.back(), subtrees.back())) {
          drain(report, logs);
          return;
        }
        break;
    }
    if (EventLog::heldBytes() < mostHeldBytes_ / 2) {
      overdrawn_.store(false, std::memory_order_relaxed);
      if (pausing_.load(std::memory_order_relaxed)) resumePaused();
    }
  }
}

// An interrupt: the walks stop after their current step, and every event
// they recorded goes out in the sweep's order, past what is not done, from
// where the output stands in `logs`; then the run ends by the signal.
void ParallelSweep::drain(Report& report, std::vector<EventLog*>& logs) {
  stopping_.store(true);
  {
    // No walk runs again; the subtrees each took ahead go in its log.
    std::unique_lock<std::mutex> lock(mutex_);
    quiet_.wait(lock, [this] { return running_ == 0; });
    ready_.clear();
    for (Job* job = liveJobs_; job; job = job->nextLive) job->walk.placeAllTaken();
  }
  while (!logs.empty()) {
    Event event{EventKind::summary};
    void* mark = nullptr;
    switch (logs.back()->next(event, mark)) {
      case EventLog::Next::event:
        report.record(event);
        break;
      case EventLog::Next::mark:
        logs.push_back(&static_cast<Subtree*>(mark)->log);
        break;
      case EventLog::Next::end:
      case EventLog::Next::wait:
        logs.pop_back();
        break;
    }
  }
  interruptNow();
}

int ParallelSweep::sweep(RunState& state, Report& report, const SweepRules& rules,
                         const char* path) {
  if (!startWorkers()) return sweepDirectory(state, layer_, report, rules, path);
  state_ = &state;
  rules_ = &rules;
  successRates_.reset();
  stopping_.store(false);
  abandoned_.store(false);
  // The descriptors are shared out: at most so many walks alive that each
  // can hold two directories open.
  int descriptors = layer_.openBudget(kMostOpenPerThread * mostJobs_);
  mostLive_ = 4 * mostJobs_ < descriptors / 2 ? 4 * mostJobs_ : descriptors / 2;
  if (mostLive_ < 1) mostLive_ = 1;
  budget_ = descriptors / mostLive_;
  if (budget_ < 2) budget_ = 2;
  EventLog root;
  root_ = &root;
  Job* job = new (std::nothrow) Job(state, rules, layer_, root, this);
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
  Tally tally(state, report);
  deferInterrupts(true);
  emit(tally, root);
  int remains;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    quiet_.wait(lock, [this] { return running_ == 0 && ready_.empty(); });
    remains = job->walk.remains();
  }
  delete job;
  root_ = nullptr;
  rootJob_ = nullptr;
  deferInterrupts(false);
  return remains;
}
