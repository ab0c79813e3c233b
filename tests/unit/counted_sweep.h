// The tests set a run's modes on its RunState, as the options do, and read
// the run's counters there. This sweeps a path as the driver does: the
// state's modes go into the path's rules, and a Tally keeps its counters.
#pragma once

#include <type_traits>

#include "engine/parallel_sweep.h"
#include "engine/sweep.h"

inline SweepRules withModesOf(const RunState& state, SweepRules rules) {
  rules.listOnly = state.listOnly != 0;
  rules.dryRun = state.dryRun != 0;
  rules.keepTop = state.keepTop != 0;
  return rules;
}

// On this thread, through `sweeper`, a layer; or through a parallel sweep.
template <typename Sweeper>
SweepEnd sweepCounted(RunState& state, Sweeper& sweeper, Report& report,
                      const SweepRules& rules, const char* path) {
  Tally tally(state, report);
  SweepRules modes = withModesOf(state, rules);
  if constexpr (std::is_base_of_v<DirectoryLayer, Sweeper>) {
    return sweepDirectory(sweeper, tally, modes, path);
  } else {
    return sweeper.sweep(tally, modes, path);
  }
}
