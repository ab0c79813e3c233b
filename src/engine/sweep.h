// The sweep of one path on this thread.
#pragma once

#include "engine/report.h"
#include "engine/sweep_rules.h"

class DirectoryLayer;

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
