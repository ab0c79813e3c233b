#include "engine/parallel_sweep.h"

#include <chrono>
#include <new>

#include "base/interrupts.h"
#include "engine/walk.h"

namespace {

// How long the output waits for a walk before it looks whether an
// interrupt came.
constexpr auto kPatience = std::chrono::milliseconds(10);
// Calls that wait on a device want a few requests under way, not many:
// more only queue at the device (README.md, Benchmark: the disk). A
// network's round trips keep as many requests busy as may be.
constexpr int kDeviceJobs = 8;

int processors() {
  unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? static_cast<int>(count) : 1;
}

}  // namespace

ParallelSweep::ParallelSweep(int jobs, DirectoryLayer& layer, LayerMaker makeLayer,
                             Choice offerAll, std::int64_t mostHeldBytes)
    : jobs_(jobs > 0 ? jobs : processors()),
      mostJobs_(jobs > 0 ? jobs : kMostJobs),
      layer_(layer),
      makeLayer_(makeLayer),
      schedule_(offerAll, mostHeldBytes) {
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
  schedule_.close();
  for (std::thread& worker : workers_) worker.join();
  for (DirectoryLayer* layer : layers_) delete layer;
  workers_.clear();
  layers_.clear();
}

void ParallelSweep::work(DirectoryLayer* layer) {
  blockInterruptsInThisThread();
  while (WalkJob* job = schedule_.next()) schedule_.afterRun(job, run(*job, *layer));
}

// Runs the walk of `job` on this thread, with its layer: made and started
// the first time. A subtree's walk that is done goes.
WalkStep ParallelSweep::run(WalkJob& job, DirectoryLayer& layer) {
  if (!job.walk) job.walk = new (std::nothrow) Walk(*rules_, layer, job.own->log, &job);
  if (!job.walk) return standWithoutWalk(job, layer);
  Walk& walk = *job.walk;
  walk.useLayer(layer);
  if (!job.started) {
    job.started = true;
    if (Subtree* own = job.own) {
      walk.start(adopt(*own, layer), own->path.data(), own->path.size(), own->topLength,
                 own->level, budget_);
    } else {
      walk.start(job.top, budget_);
    }
  }
  WalkStep step = walk.resume();
  if (step == WalkStep::done && job.own && job.own->donor) {
    delete job.walk;
    job.walk = nullptr;
  }
  return step;
}

// The top of the subtree `own`, for its walk: the donor's handle, or, for
// a subtree handed over by its ticket, the directory the ticket names,
// opened beneath the schedule's handle of the path named, if it is the one
// the donor opened. If not (another directory, a link or a mount took its
// place since), the walker declines it, and it is walked from the donor's
// handle, as if it had never been handed over: nothing the ticket's path
// leads to now is touched.
DirHandle ParallelSweep::adopt(Subtree& own, DirectoryLayer& layer) {
  if (!own.byTicket) return own.opened;
  DirHandle opened = openTicket(layer, schedule_.anchor(), own.ticket());
  if (opened == kNoHandle) return own.opened;
  layer.close(own.opened);
  own.opened = kNoHandle;
  return opened;
}

// Without memory for its walk, a subtree stands untouched, as the top of a
// walk does that runs out of memory as it starts.
WalkStep ParallelSweep::standWithoutWalk(WalkJob& job, DirectoryLayer& layer) {
  Subtree& own = *job.own;
  layer.close(own.opened);
  Event event{EventKind::outOfMemory};
  event.path = own.path.data();
  event.pathLength = own.path.size();
  event.level = own.level;
  own.log.record(event);
  job.handBackTop(1, Pending::nothing, Result{});
  return WalkStep::done;
}

// Where the calls are seen to wait, more threads keep more calls under
// way: a few for a device, as many as may be for a network. Called from
// the output's thread, which starts them.
void ParallelSweep::measure() {
  CallMeter::Seen seen = schedule_.callsSeen();
  if (seen == CallMeter::Seen::nothing) return;
  int wanted = seen == CallMeter::Seen::network || mostJobs_ < kDeviceJobs ? mostJobs_
                                                                           : kDeviceJobs;
  if (jobs_ < wanted) {
    jobs_ = wanted;
    startWorkers();
  }
}

Subtree* ParallelSweep::subtreeOf(SubtreeId id) { return schedule_.subtreeOf(id); }

void ParallelSweep::reached(Subtree& subtree) { schedule_.reached(subtree); }

bool ParallelSweep::waitFor(EventLog& log, Subtree* subtree) {
  measure();
  schedule_.outputWaitsFor(subtree);
  if (rules_->stop->requested()) return false;
  log.wait(kPatience);
  return !rules_->stop->requested();
}

void ParallelSweep::read() { schedule_.read(); }

// No walk runs again; the branches each handed over go in its log, and the
// removals recorded ahead that none will try are noted.
void ParallelSweep::stop() {
  schedule_.stop([](WalkJob& job) {
    if (job.walk) job.walk->windUp();
  });
}

// A subtree walked in another process: its walker stops between two steps
// as the threads do, and what it recorded up to there comes back, however
// long that takes (each of those removals was made). Once it finished, it
// is looked at once more, as its last events may have come since the
// output looked.
bool ParallelSweep::drainWaits(EventLog& log, Subtree& subtree) {
  if (schedule_.waitsForRemote(subtree)) {
    log.wait(kPatience);
    return true;
  }
  if (!subtree.remote.load(std::memory_order_relaxed) || subtree.lastLook) return false;
  subtree.lastLook = true;
  return true;
}

// The descriptors are shared out: at most so many walks alive that each
// can hold two directories open, and no more than a walk can use for each
// thread. How many walks may be alive at once.
int ParallelSweep::shareOutDescriptors() {
  int descriptors = layer_.openBudget(HandleBudget::kMostUseful * mostJobs_ * sweeps_) / sweeps_;
  int mostLive = 4 * mostJobs_ < descriptors / 2 ? 4 * mostJobs_ : descriptors / 2;
  if (mostLive < 1) mostLive = 1;
  budget_ = descriptors / mostLive;
  if (budget_ < 2) budget_ = 2;
  return mostLive;
}

SweepEnd ParallelSweep::sweep(Report& report, const SweepRules& rules, const char* path) {
  if (!startWorkers()) return sweepDirectory(layer_, report, rules, path);
  return sweepFrom(report, rules, path, nullptr);
}

// Without a thread of its own, a subtree handed over stands unwalked, as
// one does whose walk can't be made; after an interrupt, it stands as a
// walk stopped before its first step leaves it.
SweepEnd ParallelSweep::sweepSubtree(Report& report, const SweepRules& rules, Subtree& top) {
  bool stopped = rules.stop->requested();
  if (stopped || !startWorkers()) {
    layer_.close(top.opened);
    top.settled = Settled{1, Pending::nothing, Result{}, false};
    SweepEnd unwalked;
    unwalked.stopped = stopped;
    return unwalked;
  }
  top.onPath.store(true, std::memory_order_relaxed);
  return sweepFrom(report, rules, top.path.data(), &top);
}

// The sweep of the path named, or of `top`: the walk of either is the
// schedule's first. Other processes take subtrees only where no later path
// of the run needs to know what this one changed first (FirstChanges is
// this process's own).
SweepEnd ParallelSweep::sweepFrom(Report& report, const SweepRules& rules, const char* path,
                                  Subtree* top) {
  rules_ = &rules;
  EventLog ownLog;
  EventLog& root = top ? top->log : ownLog;
  WalkJob rootJob(schedule_, top);
  Walk walk(rules, layer_, root, &rootJob);
  rootJob.walk = &walk;
  rootJob.top = path;
  schedule_.allowRemote(rules.firstChanges ? nullptr : &rules);
  schedule_.begin(rootJob, root, shareOutDescriptors());
  Replay replay(*this, *rules.stop);
  SweepEnd swept;
  swept.stopped = !replay.run(report, root);
  DirHandle anchor = schedule_.end();
  if (anchor != kNoHandle) layer_.close(anchor);
  swept.remains = walk.remains();
  return swept;
}
