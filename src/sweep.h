// The sweep of one path on this thread, and the run's counters kept from
// what it reports.
#pragma once

#include "report.h"
#include "sweep_rules.h"

class DirectoryLayer;

// Keeps the run's counters from the events, in the order they are
// reported, and hands each on.
class Tally final : public Report {
 public:
  Tally(RunState& state, Report& next);
  void record(const Event& event) override;

 private:
  RunState& state_;
  Report& next_;
};

// Sweeps the tree at `path` bottom-up on this thread, reporting to
// `report`. Returns 1 when the directory still stands afterwards, 0 when it
// was removed.
int sweepDirectory(RunState& state, DirectoryLayer& layer, Report& report,
                   const SweepRules& rules, const char* path);
