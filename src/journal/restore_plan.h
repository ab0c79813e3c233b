// What a restore makes of a log: the records it takes, read run by run
// (each run from its header on; runs read together, the oldest first).
//
// - Of each run, the directory and junk records of removals that happened:
//   a kept note takes back the last record of its path in its run.
// - Of each path, the record of the earliest run that has one (within that
//   run, its last): the entry as it was before the first of the runs
//   removed it. Of each directory's times, the earliest record.
// - Each record lies at or below a tree of its own run, name by name, or
//   it is not made; a times record may also be a tree's parent. Logs of
//   versions 1 and 2 wrote a top's own record with its whole path and no
//   tree line (version 1 wrote no tree lines at all): there a directory or
//   junk record with a whole path is a tree of its own.
// - A run whose journal says an undo of it began (undoing) and says
//   nothing after it was stopped part way: a restore finishes it.
#pragma once

#include <string>
#include <vector>

#include "journal/log_format.h"

struct PlannedRecord {
  const LogRecord* record = nullptr;
  bool within = false;   // at or below a tree of its run (times: or a tree's parent)
  bool resumed = false;  // of a run whose undo was stopped part way
};

struct RestorePlan {
  std::vector<PlannedRecord> directories;  // parents before children
  std::vector<PlannedRecord> junk;         // parents before children
  std::vector<PlannedRecord> times;        // children before parents
};

RestorePlan planRestore(const std::vector<LogRecord>& records);

// The record's path as a string.
std::string pathOf(const LogRecord& record);
