#include "cluster/ticket_walker.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/interrupts.h"
#include "base/messages.h"
#include "base/path_rules.h"
#include "cli/run_rules.h"
#include "cluster/event_wire.h"
#include "engine/directory_layer.h"
#include "journal/journal_store.h"
#include "journal/metadata_layer.h"

namespace {

// A batch goes back once it is this big, or this old at the next event:
// big enough that the talk costs little, soon enough that the donor's
// output need not wait long.
constexpr std::size_t kBatchBytes = 32 << 10;
constexpr auto kBatchAge = std::chrono::milliseconds(20);

// The events of one subtree's walk, to the part of the journal (which
// prunes at the first removal) and to the counts of its end. The rank's
// walkers share the part, which takes one event at a time.
class PartReport final : public Report {
 public:
  PartReport(RunJournal* part, std::mutex& mutex, Counts& counts)
      : part_(part), mutex_(mutex), counts_(counts) {}
  void record(const Event& event) override {
    counts_.ofKind[static_cast<int>(event.kind)]++;
    if (!part_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    part_->record(event);
  }

 private:
  RunJournal* part_;
  std::mutex& mutex_;
  Counts& counts_;
};

// The events of one subtree's walk, in batches to its donor.
class BatchReport final : public Report {
 public:
  BatchReport(Peers& peers, const Handed& handed) : peers_(peers), handed_(handed) {}

  void record(const Event& event) override {
    writer_.add(event);
    auto now = std::chrono::steady_clock::now();
    if (writer_.size() >= kBatchBytes || now - since_ > kBatchAge) flush();
  }
  void flush() {
    if (writer_.size() > 0) peers_.send(handed_, writer_.take());
    since_ = std::chrono::steady_clock::now();
  }

 private:
  Peers& peers_;
  const Handed& handed_;
  EventWriter writer_;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

}  // namespace

TicketWalker::~TicketWalker() {
  for (auto& [path, anchor] : anchors_) {
    if (anchor != kNoHandle) platformDirectoryLayer().close(anchor);
  }
}

// A part that can't be made durable is said here: rank 0 writes the run's
// output.
void TicketWalker::walkEach() {
  std::vector<std::thread> others;
  for (int i = 1; i < kWalkers; i++) {
    others.emplace_back([this] {
      blockInterruptsInThisThread();
      walker();
    });
  }
  walker();
  for (std::thread& other : others) other.join();
  if (part_) {
    if (int error = part_->finish(removed_)) std::fprintf(stderr, text::kCantSyncLog, error);
  }
}

void TicketWalker::walker() {
  std::unique_ptr<ParallelSweep> parallel;
  Handed handed;
  while (peers_.next(handed)) {
    if (!parallel && readCommand()) parallel = newSweep();
    if (parallel) {
      walk(handed, *parallel);
    } else {
      peers_.decline(handed);
    }
    peers_.done();
  }
}

// What this rank's walks hold back before those its donors' outputs have
// not reached pause: less than rank 0's, which holds the run's output too.
std::unique_ptr<ParallelSweep> TicketWalker::newSweep() {
  auto parallel = std::make_unique<ParallelSweep>(
      command_.settings.jobs, platformDirectoryLayer(), newPlatformDirectoryLayer,
      fixedChoice("DUSTR_OFFER_ALL"), mostHeldBytes() / 4);
  setUpParallelSweep(*parallel);
  parallel->shareDescriptorsAmong(kWalkers);
  parallel->useRemote(&peers_, fixedChoice("DUSTR_HAND_TO_RANKS") == Choice::always);
  return parallel;
}

// This rank's part of the run's journal, made at the first subtree whose
// removals are recorded; every path named gets its tree line before the
// first record below it. Null when it can't be made: such subtrees are
// declined, and walked where the run's journal is written.
RemovalRecorder* TicketWalker::partFor(const Handed& handed, DirHandle anchor) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (partFailed_ || handed.journal.empty() || anchor == kNoHandle) return nullptr;
  if (!part_) {
    log_.emplace(platformMetadataLayer(), fixedChoice("DUSTR_READS_AT_ONCE"));
    part_.emplace(platformJournalStore(), *log_, journalBounds());
    std::string why;
    if (!part_->startPart(handed.journal, rank_, static_cast<int>(argv_.size()) - 1,
                          argv_.data(), why)) {
      part_.reset();
      partFailed_ = true;
      return nullptr;
    }
  }
  std::string named = handed.path.substr(0, handed.topLength);
  if (tree_ != named) {
    log_->beginTop(anchor, named.c_str());
    tree_ = named;
  }
  return &*log_;
}

// Read once rank 0 sweeps (it handed a subtree over): the command line
// read there without a mistake, and so it does here, without a word.
bool TicketWalker::readCommand() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (read_) return readable_;
  read_ = true;
  for (std::size_t at = 0; at < words_.arguments.size();) {
    argv_.push_back(words_.arguments.data() + at);
    while (words_.arguments[at] != '\0') at++;
    at++;
  }
  argv_.push_back(nullptr);
  command_.takesOutput = true;
  if (readCommandLine(static_cast<int>(argv_.size()) - 1, argv_.data(), command_) !=
      Reading::ok) {
    return false;
  }
  setSweepRules(rules_, command_, words_.now);
  readable_ = true;
  return true;
}

// This rank's handle of the path named, opened by the path as rank 0 opened
// it; every ticket of that path is opened beneath it.
DirHandle TicketWalker::anchorOf(const Handed& handed) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string named = handed.path.substr(0, handed.topLength);
  auto found = anchors_.find(named);
  if (found != anchors_.end()) return found->second;
  Opened opened = platformDirectoryLayer().openTop(named.c_str());
  DirHandle anchor = opened.result.ok() ? opened.handle : kNoHandle;
  anchors_.emplace(named, anchor);
  return anchor;
}

// Stopped by an interrupt, its top stands, and every event recorded went
// back.
// The subtrees walked at once lie below one path named: rank 0 sweeps one
// path after the other, each until all its subtrees settled.
void TicketWalker::walk(const Handed& handed, ParallelSweep& parallel) {
  Subtree top;
  top.topLength = handed.topLength;
  top.level = handed.level;
  top.identity = handed.identity;
  DirHandle anchor = anchorOf(handed);
  RemovalRecorder* recorder = handed.records ? partFor(handed, anchor) : nullptr;
  if (top.path.append(handed.path.data(), handed.path.size()) &&
      (!handed.records || recorder)) {
    top.opened = openTicket(platformDirectoryLayer(), anchor, top.ticket());
  }
  if (top.opened == kNoHandle) {
    peers_.decline(handed);
    return;
  }
  SweepRules rules = rules_;  // read, never written, once the command is read
  rules.listOnly = handed.listOnly;
  rules.enteringAndLeaving = handed.enteringAndLeaving;
  rules.recorder = recorder;
  peers_.journal(handed.journal);
  BatchReport batches(peers_, handed);
  Counts removed;
  PartReport part(recorder ? &*part_ : nullptr, mutex_, removed);
  Reports reports;
  reports.add(batches);
  reports.add(part);
  SweepEnd swept = parallel.sweepSubtree(reports, rules, top);
  batches.flush();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int kind = 0; kind < kEventKinds; kind++) removed_.ofKind[kind] += removed.ofKind[kind];
  }
  peers_.settle(handed, swept.stopped ? Settled{1, Pending::nothing, Result{}, true} : top.settled);
}
