// A report that keeps the sweep's events as short lines, for the unit
// tests: "removed T/a", "cant_remove 16 T/a/b", and, when traces are kept,
// "entering 2 T/a" and "leaving 2 T/a".
#pragma once

#include <string>
#include <vector>

#include "engine/report.h"

using Events = std::vector<std::string>;

// Turns each event a sweep reports into one short line in `events`, so a test can compare a whole
// run against a list of expected lines. Entering and leaving become lines only when traces are
// kept, but they always move `level`. Removals made before opening are also counted in `unopened`.
class EventRecorder final : public Report {
 public:
  explicit EventRecorder(bool traces = false) : traces_(traces) {}

  void record(const Event& event) override {
    std::string path(event.path, event.pathLength);
    // The level and the error each carry a trailing space so the path joins them directly: error
    // 16 on "T/a/b" gives "cant_remove 16 T/a/b".
    std::string level = std::to_string(event.level) + " ";
    std::string error = std::to_string(event.error) + " ";
    switch (event.kind) {
      case EventKind::entering:
        if (traces_) events.push_back("entering " + level + path);
        this->level = event.level;
        break;
      case EventKind::leaving:
        if (traces_) events.push_back("leaving " + level + path);
        // Leaving a directory puts the walk back at its parent's level, so leaving "T/a" at level
        // 2 leaves `level` at 1.
        this->level = event.level - 1;
        break;
      case EventKind::removed:
        events.push_back("removed " + path);
        // Only removals flagged unopened are counted; removals of opened directories add a line
        // but leave the count alone.
        if (event.unopened) unopened++;
        break;
      case EventKind::foundEmpty: events.push_back("found_empty " + path); break;
      case EventKind::wouldRemove: events.push_back("would_remove " + path); break;
      case EventKind::cantRemove: events.push_back("cant_remove " + error + path); break;
      case EventKind::cantScan: events.push_back("cant_scan " + error + path); break;
      case EventKind::moved: events.push_back("moved " + path); break;
      case EventKind::outOfMemory: events.push_back("out_of_memory " + path); break;
      case EventKind::ignored:
        // An empty path gives a line without any path, and any reason other than emptyPath or
        // rootDirectory is written as version_control.
        events.push_back(event.why == Ignored::emptyPath        ? "ignored empty"
                         : event.why == Ignored::rootDirectory ? "ignored root " + path
                                                                : "ignored version_control " + path);
        break;
      case EventKind::summary: events.push_back("summary"); break;
      case EventKind::removedJunk: events.push_back("removed_junk " + path); break;
      case EventKind::wouldRemoveJunk: events.push_back("would_remove_junk " + path); break;
      case EventKind::excluded: events.push_back("excluded " + path); break;
      case EventKind::tooYoung: events.push_back("too_young " + path); break;
      case EventKind::cantRecord: events.push_back("cant_record " + error + path); break;
      case EventKind::restored: events.push_back("restored " + path); break;
      case EventKind::restoredWithout:
        // The field's text always follows "without"; the name is appended after a space only when
        // one is set.
        events.push_back("restored " + path + " without " + event.field +
                         (event.name ? std::string(" ") + event.name : ""));
        break;
      case EventKind::wouldRestore: events.push_back("would_restore " + path); break;
      case EventKind::cantRestore: events.push_back("cant_restore " + error + path); break;
      case EventKind::restoredJunk: events.push_back("restored_junk " + path); break;
      case EventKind::wouldRestoreJunk:
        events.push_back("would_restore_junk " + path);
        break;
      case EventKind::gone: events.push_back("gone " + path); break;
    }
  }

  Events events;
  int unopened = 0;  // removals made before opening
  int level = 0;     // where the last entering or leaving left the walk

 private:
  // Only controls whether entering and leaving lines are kept; `level` is tracked either way.
  bool traces_;
};
