/*
 * Sends the paths of removed, found-empty, to-remove, restored and to-restore events, with their
 * NUL, to `paths_`; other events go on to `others_`.
 */
#include "output/writers.h"

void NullWriter::record(const Event& event) {
  switch (event.kind) {
    case EventKind::removed:
    case EventKind::foundEmpty:
    case EventKind::wouldRemove:
    case EventKind::restored:
    case EventKind::wouldRestore:
      paths_.record(event.path, event.pathLength + 1);  // with its NUL
      break;
    default:
      others_.record(event);
      break;
  }
}
