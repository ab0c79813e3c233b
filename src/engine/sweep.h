// The sweep of one path on this thread, and the run's counters kept from
// what it reports.
#pragma once

#include "engine/report.h"
#include "engine/sweep_rules.h"

class DirectoryLayer;

// Keeps the run's counters from the events, in the order they are
// reported, and hands each on: the driver wraps each path's report in one.
class Tally final : public Report {
 public:
  Tally(RunState& state, Report& next);
  void record(const Event& event) override;

 private:
  RunState& state_;
  Report& next_;
};

// How the sweep of a path ended.
struct SweepEnd {
  int remains = 1;  // 1 when the directory still stands, 0 when it was removed
  // An interrupt stopped it after a step: what it reported is all it did,
  // and the run is to end by the signal.
  bool stopped = false;
};

// Sweeps the tree at `path` bottom-up on this thread, reporting to
// `report`. While interrupts are deferred, one stops it after the step
// under way.
SweepEnd sweepDirectory(DirectoryLayer& layer, Report& report, const SweepRules& rules,
                        const char* path);
