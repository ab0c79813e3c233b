// The sweep of one path named on the command line: its walk on this
// thread.

#include "engine/sweep.h"

#include "engine/report.h"
#include "engine/walk.h"

SweepEnd sweepDirectory(DirectoryLayer& layer, Report& report, const SweepRules& rules,
                        const char* path) {
  Walk walk(rules, layer, report);
  walk.start(path);
  Walk::Step step = walk.resume();
  if (step == Walk::Step::stopped) walk.windUp();
  return SweepEnd{walk.remains(), step == Walk::Step::stopped};
}
