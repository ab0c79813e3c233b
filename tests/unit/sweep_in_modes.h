// The tests set a run's modes on a RunState, as the options do. This sweeps
// a path as the driver does: the modes go into the path's rules. The
// caller puts the run's tally in front of `report` where it reads counts.
#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/parallel_sweep.h"
#include "engine/sweep.h"

struct RunState {
  std::int32_t listOnly = 0;
  std::int32_t dryRun = 0;
  std::int32_t keepTop = 0;
};

inline SweepRules withModesOf(const RunState& state, SweepRules rules) {
  rules.listOnly = state.listOnly != 0;
  rules.dryRun = state.dryRun != 0;
  rules.keepTop = state.keepTop != 0;
  return rules;
}

// On this thread, through `sweeper`, a layer; or through a parallel sweep.
template <typename Sweeper>
SweepEnd sweepInModes(const RunState& state, Sweeper& sweeper, Report& report,
                      const SweepRules& rules, const char* path) {
  SweepRules modes = withModesOf(state, rules);
  if constexpr (std::is_base_of_v<DirectoryLayer, Sweeper>) {
    return sweepDirectory(sweeper, report, modes, path);
  } else {
    return sweeper.sweep(report, modes, path);
  }
}
