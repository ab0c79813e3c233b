#include "engine/schedule.h"

#include <algorithm>
#include <memory>
#include <new>

Handoff::Go WalkJob::check(CallTimes& times) { return schedule_.check(own, times); }

// Where tickets are opened, a handle of the path named of the schedule's
// own, opened by the path as another machine opens it: used only if it is
// the directory the walk of the path named opened.
void WalkJob::named(DirectoryLayer& layer, const char* path, DirHandle top) {
  if (!schedule_.byTicket_) return;
  Opened opened = layer.openTop(path);
  if (!opened.result.ok()) return;
  Identity swept, found;
  if (layer.identityOf(top, swept) && layer.identityOf(opened.handle, found) && swept == found) {
    schedule_.anchor_ = opened.handle;
  } else {
    layer.close(opened.handle);
  }
}

// Looked at before it is swapped: most steps find nothing finished, and a
// swap is a locked instruction.
bool WalkJob::subtreesFinished() {
  return subtreeFinished_.load(std::memory_order_relaxed) &&
         subtreeFinished_.exchange(false, std::memory_order_acquire);
}

Subtree* WalkJob::offer(Offer& offer) {
  if (++sinceOffer_ < schedule_.offerEvery()) return nullptr;
  Subtree* subtree = schedule_.handOver(*this, offer);
  if (subtree) sinceOffer_ = 0;
  return subtree;
}

bool WalkJob::wantsBranch() {
  if (sinceOffer_ < schedule_.offerEvery() ||
      !(schedule_.threadIdle() || schedule_.remoteAsked()) || !schedule_.roomForBranch()) {
    return false;
  }
  sinceOffer_ = 0;
  return true;
}

Subtree* WalkJob::offerBranch(Offer& offer) { return schedule_.handOver(*this, offer); }

void WalkJob::mark(Subtree& subtree) { schedule_.mark(*this, subtree); }

void WalkJob::handBackTop(int remains, Pending pending, const Result& scan) {
  own->settled = Settled{remains, pending, scan, pending == Pending::nothing};
}

void WalkJob::abandoned() { schedule_.abandoned_.store(true, std::memory_order_relaxed); }

OptimisticRemoval::Rates* WalkJob::successRates() { return &schedule_.successRates_; }

Schedule::Schedule(Choice offerAll, std::int64_t mostHeldBytes)
    : offerAll_(offerAll),
      mostHeldBytes_(mostHeldBytes),
      offerEvery_(offerAll == Choice::always ? 1 : kOfferEvery) {}

void Schedule::begin(WalkJob& root, EventLog& log, int mostLive) {
  successRates_.reset();
  stopping_.store(false);
  abandoned_.store(false);
  root_ = &log;
  rootJob_ = &root;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mostLive_ = mostLive;
    live_++;
    remember(&root);
    ready_.push_back(&root);
  }
  work_.notify_one();
}

DirHandle Schedule::end() {
  std::unique_lock<std::mutex> lock(mutex_);
  quiet_.wait(lock, [this] { return running_ == 0 && ready_.empty(); });
  root_ = nullptr;
  rootJob_ = nullptr;
  DirHandle anchor = anchor_;
  anchor_ = kNoHandle;
  return anchor;
}

WalkJob* Schedule::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (ready_.empty() && !closing_) {
    idle_++;
    work_.wait(lock);
    idle_--;
  }
  if (closing_) return nullptr;
  WalkJob* job = ready_.front();
  ready_.pop_front();
  if (job == urgent_.load(std::memory_order_relaxed)) {
    urgent_.store(nullptr, std::memory_order_relaxed);
  }
  job->state = WalkJob::State::running;
  job->woken = false;
  running_++;
  return job;
}

void Schedule::afterRun(WalkJob* job, WalkStep step) {
  std::lock_guard<std::mutex> lock(mutex_);
  running_--;
  switch (step) {
    case WalkStep::done:
      job->state = WalkJob::State::done;
      live_--;
      forget(job);
      if (job->own && job->own->donor) {
        subtreeDone(job);
      } else {
        root_->close();
      }
      break;
    case WalkStep::waiting:
      if (job->woken) {
        job->state = WalkJob::State::ready;
        readyAfterRun(job);
      } else {
        job->state = WalkJob::State::waiting;
      }
      break;
    case WalkStep::paused:
      pauseOrGoOn(job);
      break;
    case WalkStep::stopped:
      job->state = WalkJob::State::done;
      break;
  }
  if (running_ == 0) quiet_.notify_all();
}

void Schedule::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  work_.notify_all();
}

// The walk told its subtree how it ended; the donor completes it at its
// next step. Called locked.
void Schedule::subtreeDone(WalkJob* job) {
  finished(*job->own);
  delete job;
}

// After an interrupt no walk runs again, the donor's neither: a subtree
// walked in another process may finish then, and the output, reading it to
// its end, frees it. Called locked.
void Schedule::finished(Subtree& subtree) {
  WalkJob* donor = subtree.donor;
  subtree.finished.store(true, std::memory_order_release);
  donor->subtreeFinished_.store(true, std::memory_order_release);
  if (stopping_.load(std::memory_order_relaxed)) return;
  if (donor->state == WalkJob::State::waiting) {
    donor->state = WalkJob::State::ready;
    readyAfterRun(donor);
  } else {
    donor->woken = true;
  }
}

// The thread that tells it runs no walk: a thread must be woken for the
// donor, should it be ready now. It is woken under the lock: once that is
// let go, the sweep may end and the schedule go.
void Schedule::remoteFinished(Subtree& subtree) {
  std::lock_guard<std::mutex> lock(mutex_);
  finished(subtree);
  work_.notify_one();
}

// A declined subtree is walked here from the donor's handle, by a job of
// its own. Without memory for that job, or after an interrupt, its top
// stands unwalked, as a subtree does whose walk can't be made.
void Schedule::remoteDeclined(Subtree& subtree) {
  std::lock_guard<std::mutex> lock(mutex_);
  subtree.remote.store(false, std::memory_order_relaxed);
  subtree.byTicket = false;
  auto* job = stopping_.load(std::memory_order_relaxed) ? nullptr
                                                        : new (std::nothrow) WalkJob(*this, &subtree);
  if (!job) {
    subtree.settled = Settled{1, Pending::nothing, Result{}, false};
    finished(subtree);
    return;
  }
  subtree.walker = job;
  live_++;
  remember(job);
  ready_.push_back(job);
  work_.notify_one();
}

bool Schedule::waitsForRemote(Subtree& subtree) {
  return subtree.remote.load(std::memory_order_relaxed) &&
         !subtree.finished.load(std::memory_order_acquire);
}

// The output may have reached the walk since it chose to pause, and looked
// for paused walks before this one was: it goes on then. (Either this
// thread sees the output's mark, or the output sees pausing_.) Called
// locked.
void Schedule::pauseOrGoOn(WalkJob* job) {
  if (urgent_.load(std::memory_order_relaxed)) {  // it made way
    job->state = WalkJob::State::ready;
    ready_.push_back(job);
    return;
  }
  pausing_.store(true, std::memory_order_seq_cst);
  if (job->own->onPath.load(std::memory_order_seq_cst)) {
    job->state = WalkJob::State::ready;
    readyAfterRun(job);
  } else {
    job->state = WalkJob::State::paused;
    paused_.push_back(job);
  }
}

// A job made ready by the run of another, whose thread looks for the next
// job at once: it need not wake another for the first one ready. Called
// locked.
void Schedule::readyAfterRun(WalkJob* job) {
  ready_.push_back(job);
  if (ready_.size() > 1) work_.notify_one();
}

// The jobs not done yet, kept for an interrupt. Called locked.
void Schedule::remember(WalkJob* job) {
  job->nextLive = liveJobs_;
  if (liveJobs_) liveJobs_->previousLive = job;
  liveJobs_ = job;
}

void Schedule::forget(WalkJob* job) {
  (job->previousLive ? job->previousLive->nextLive : liveJobs_) = job->nextLive;
  if (job->nextLive) job->nextLive->previousLive = job->previousLive;
  job->previousLive = job->nextLive = nullptr;
}

// Whether the walk of `own` (null: the walk of the path named) goes on: an
// interrupt stops it; a tree moved under a walk of this path unwinds it; a
// walk the output has not reached makes way for the one it waits for, and
// waits while too much is held back.
Handoff::Go Schedule::check(Subtree* own, CallTimes& times) {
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
bool Schedule::threadIdle() const {
  return !remoteOnly_ && idle_.load(std::memory_order_relaxed) > 0 &&
         !stopping_.load(std::memory_order_relaxed) &&
         !abandoned_.load(std::memory_order_relaxed);
}

// Whether a walk may hand over a branch whose events come after much of
// its own: while little is held back.
bool Schedule::roomForBranch() const {
  return EventLog::heldBytes() < mostHeldBytes_ / 2 &&
         !overdrawn_.load(std::memory_order_relaxed);
}

// Whether another process asks for a subtree, and may have one.
bool Schedule::remoteAsked() {
  return remoteRules_ && remote_ && !stopping_.load(std::memory_order_relaxed) &&
         !abandoned_.load(std::memory_order_relaxed) && remote_->asked();
}

// The offer goes to another process if one asks, else to an idle thread:
// another process brings a client of the file system of its own.
Subtree* Schedule::handOver(WalkJob& donor, Offer& offer) {
  Subtree* subtree = remoteAsked() ? queueRemote(donor, offer) : nullptr;
  if (!subtree && threadIdle()) subtree = queue(donor, offer);
  return subtree;
}

// A subtree for another process, by its ticket. The donor's handle goes
// with it, for a walk here should that process decline it.
Subtree* Schedule::queueRemote(WalkJob& donor, Offer& offer) {
  std::unique_ptr<Subtree> subtree = newSubtree(donor, offer, true);
  if (!subtree) return nullptr;
  subtree->remote.store(true, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!numbered(*subtree)) return nullptr;
  }
  subtree->opened = offer.opened.get();
  if (!remote_->handOver(*subtree, *remoteRules_, *this)) {
    std::lock_guard<std::mutex> lock(mutex_);
    marked_.erase(subtree->id);
    return nullptr;
  }
  offer.opened.release();
  return subtree.release();  // as queue()'s
}

// A subtree for another thread, with the offer's handle, and a job ready to
// walk it; null when no thread is idle for it after all, or no memory.
Subtree* Schedule::queue(WalkJob& donor, Offer& offer) {
  if (!threadIdle()) return nullptr;
  std::unique_ptr<Subtree> subtree = newSubtree(donor, offer, byTicket_);
  if (!subtree) return nullptr;
  std::unique_ptr<WalkJob> job(new (std::nothrow) WalkJob(*this, subtree.get()));
  if (!job) return nullptr;
  subtree->walker = job.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (live_ >= mostLive_ || idle_.load() <= static_cast<int>(ready_.size())) return nullptr;
    if (!numbered(*subtree)) return nullptr;
    subtree->opened = offer.opened.release();
    live_++;
    remember(job.get());
    ready_.push_back(job.release());
  }
  work_.notify_one();
  return subtree.release();  // the donor's books hold it, and its mark the output's
}

// The subtree of `donor`'s offer, to be opened by its ticket where
// `byTicket`: null without memory, or where the identity of its top can't
// be read.
std::unique_ptr<Subtree> Schedule::newSubtree(WalkJob& donor, Offer& offer, bool byTicket) {
  std::unique_ptr<Subtree> subtree(new (std::nothrow) Subtree);
  if (!subtree || !subtree->path.append(offer.path, offer.length)) return nullptr;
  if (byTicket && !offer.layer.identityOf(offer.opened.get(), subtree->identity)) return nullptr;
  subtree->byTicket = byTicket;
  subtree->topLength = offer.topLength;
  subtree->level = offer.level;
  subtree->donor = &donor;
  return subtree;
}

// The subtree gets the next id, by which the output finds it from its
// mark: false when there is no memory for that. Called locked.
bool Schedule::numbered(Subtree& subtree) {
  try {
    subtree.id = ++lastId_;
    marked_.emplace(subtree.id, &subtree);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

Subtree* Schedule::subtreeOf(SubtreeId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = marked_.find(id);
  Subtree* subtree = found->second;
  marked_.erase(found);
  return subtree;
}

// The events of `subtree` come here, in the donor's log.
void Schedule::mark(WalkJob& donor, Subtree& subtree) {
  (donor.own ? donor.own->log : *root_).mark(subtree.id);
}

// Walks paused while the output was far behind go on.
void Schedule::resumePaused() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (WalkJob* job : paused_) {
    job->state = WalkJob::State::ready;
    ready_.push_back(job);
  }
  paused_.clear();
  pausing_.store(false, std::memory_order_relaxed);
  work_.notify_all();
}

CallMeter::Seen Schedule::callsSeen() {
  CallMeter::Seen seen = calls_.seen();
  if (seen != CallMeter::Seen::nothing && offerAll_ == Choice::measured) {
    offerEvery_.store(1, std::memory_order_relaxed);
  }
  return seen;
}

// The walk whose log the output waits for runs next: it goes first in
// line, and while no thread is idle, a walk the output has not reached
// makes way for it at its next step. (Without this, a walk that the output
// waits for could wait behind walks that run far ahead, until they fill the
// bound on what is held.) A subtree whose walk is done waits for the walk
// that handed it over to complete it: that one is alive while the
// subtree's log is open, as it closes the log before it can end.
void Schedule::runNext(Subtree* subtree) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (subtree && subtree->log.closed()) return;
  WalkJob* job = !subtree ? rootJob_
                 : subtree->finished.load(std::memory_order_relaxed) ? subtree->donor
                                                                     : subtree->walker;
  if (!job) return;  // walked in another process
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
// subtree can be completed only once its walk's directory is open again,
// say).
bool Schedule::stalled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ == 0 && ready_.empty() && !paused_.empty();
}

void Schedule::reached(Subtree& subtree) {
  subtree.onPath.store(true, std::memory_order_seq_cst);
  if (pausing_.load(std::memory_order_seq_cst)) resumePaused();
}

// Should the walks ahead stall the output, they go on past the bound on
// what is held.
void Schedule::outputWaitsFor(Subtree* subtree) {
  runNext(subtree);
  if (pausing_.load(std::memory_order_relaxed) && stalled()) {
    overdrawn_.store(true, std::memory_order_relaxed);
    resumePaused();
  }
}

void Schedule::read() {
  if (EventLog::heldBytes() < mostHeldBytes_ / 2) {
    overdrawn_.store(false, std::memory_order_relaxed);
    if (pausing_.load(std::memory_order_relaxed)) resumePaused();
  }
}
