/*
 * Counts each event by its kind, along with errors, failures and, under -d, the deepest level and
 * longest path, then passes the event on.
 */
#include "output/tally.h"

void Tally::record(const Event& event) {
  if (event.kind == EventKind::summary) {
    // The summary is not counted itself; a copy carries the counts onward.
    Event summary = event;
    summary.counts = &counts_;
    next_.record(summary);
    return;
  }
  counts_.ofKind[static_cast<int>(event.kind)]++;
  switch (event.kind) {
    case EventKind::entering:
      if (switches_.diagTrace) {
        if (event.level > counts_.maxLevel) counts_.maxLevel = event.level;
        int length = static_cast<int>(event.pathLength);
        if (length > counts_.maxPathLength) counts_.maxPathLength = length;
      }
      break;
    case EventKind::cantRemove:
    case EventKind::cantScan:
    case EventKind::cantRecord:
    case EventKind::moved:
    case EventKind::cantRestore:
    case EventKind::restoredWithout:
      // These count as errors and as failures; out of memory and ignored count only as failures.
      counts_.errors++;
      counts_.failures++;
      break;
    case EventKind::outOfMemory:
    case EventKind::ignored:
      counts_.failures++;
      break;
    default:
      break;
  }
  next_.record(event);
}
