#include "cluster/ticket_walker.h"

#include <chrono>

#include "base/path_rules.h"
#include "cli/run_rules.h"
#include "cluster/event_wire.h"
#include "engine/directory_layer.h"

namespace {

// A batch goes back once it is this big, or this old at the next event:
// big enough that the talk costs little, soon enough that the donor's
// output need not wait long.
constexpr std::size_t kBatchBytes = 32 << 10;
constexpr auto kBatchAge = std::chrono::milliseconds(20);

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
  for (auto& [path, anchor] : anchors_) platformDirectoryLayer().close(anchor);
}

void TicketWalker::walkEach() {
  Handed handed;
  while (peers_.next(handed)) walk(handed);
}

// Read once rank 0 sweeps (it handed a subtree over): the command line
// read there without a mistake, and so it does here, without a word.
bool TicketWalker::readCommand() {
  if (read_) return parallel_ != nullptr;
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
  parallel_ = std::make_unique<ParallelSweep>(command_.settings.jobs, platformDirectoryLayer(),
                                              newPlatformDirectoryLayer,
                                              fixedChoice("DUSTR_OFFER_ALL"));
  setUpParallelSweep(*parallel_);
  parallel_->useRemote(&peers_, fixedChoice("DUSTR_HAND_TO_RANKS") == Choice::always);
  return true;
}

// This rank's handle of the path named, opened by the path as rank 0 opened
// it; every ticket of that path is opened beneath it.
DirHandle TicketWalker::anchorOf(const Handed& handed) {
  std::string named = handed.path.substr(0, handed.topLength);
  auto found = anchors_.find(named);
  if (found != anchors_.end()) return found->second;
  Opened opened = platformDirectoryLayer().openTop(named.c_str());
  DirHandle anchor = opened.result.ok() ? opened.handle : kNoHandle;
  anchors_.emplace(named, anchor);
  return anchor;
}

// The ticket's directory, if it is the one the donor opened; else kNoHandle.
DirHandle TicketWalker::adopt(const Handed& handed, DirHandle anchor) {
  if (anchor == kNoHandle || handed.topLength >= handed.path.size()) return kNoHandle;
  std::size_t below = handed.topLength;
  while (below < handed.path.size() && isSeparator(handed.path[below])) below++;
  DirectoryLayer& layer = platformDirectoryLayer();
  Identity found;
  Opened opened = layer.openBeneath(anchor, handed.path.c_str() + below, found);
  if (!opened.result.ok()) return kNoHandle;
  if (!(found == handed.identity)) {
    layer.close(opened.handle);
    return kNoHandle;
  }
  return opened.handle;
}

// A subtree whose removals would be recorded goes back declined until this
// rank keeps its part of the run's journal. Stopped by an interrupt, its
// top stands, and every event recorded went back.
void TicketWalker::walk(const Handed& handed) {
  if (!readCommand() || handed.records) {
    peers_.decline(handed);
    return;
  }
  DirHandle opened = adopt(handed, anchorOf(handed));
  if (opened == kNoHandle) {
    peers_.decline(handed);
    return;
  }
  Subtree top;
  if (!top.path.append(handed.path.data(), handed.path.size())) {
    platformDirectoryLayer().close(opened);
    peers_.decline(handed);
    return;
  }
  top.topLength = handed.topLength;
  top.level = handed.level;
  top.opened = opened;
  SweepRules rules = rules_;
  rules.listOnly = handed.listOnly;
  rules.enteringAndLeaving = handed.enteringAndLeaving;
  peers_.journal(handed.journal);
  BatchReport report(peers_, handed);
  SweepEnd swept = parallel_->sweepSubtree(report, rules, top);
  report.flush();
  peers_.settle(handed, swept.stopped ? Settled{1, Pending::nothing, Result{}, true} : top.settled);
}
