// The sweep of one path named on the command line: its walk on this
// thread, and the run's counters kept from what it reports.

#include "engine/sweep.h"

#include "engine/report.h"
#include "engine/walk.h"

Tally::Tally(RunState& state, Report& next) : state_(state), next_(next) {}

void Tally::record(const Event& event) {
  switch (event.kind) {
    case EventKind::entering:
      state_.level = event.level;
      if (state_.diagTrace) {
        if (event.level > state_.maxLevel) state_.maxLevel = event.level;
        int length = static_cast<int>(event.pathLength);
        if (length > state_.maxPathLength) state_.maxPathLength = length;
      }
      break;
    case EventKind::leaving:
      state_.level = event.level - 1;
      break;
    case EventKind::cantRemove:
    case EventKind::cantScan:
    case EventKind::cantRecord:
    case EventKind::moved:
      state_.errorCount++;
      state_.failureCount++;
      break;
    case EventKind::outOfMemory:
    case EventKind::ignored:
      state_.failureCount++;
      break;
    default:
      break;
  }
  next_.record(event);
}

SweepEnd sweepDirectory(DirectoryLayer& layer, Report& report, const SweepRules& rules,
                        const char* path) {
  Walk walk(rules, layer, report);
  walk.start(path);
  Walk::Step step = walk.resume();
  if (step == Walk::Step::stopped) walk.windUp();
  return SweepEnd{walk.remains(), step == Walk::Step::stopped};
}
