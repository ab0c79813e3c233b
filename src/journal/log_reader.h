// Reads a restore log back, line by line, up to the first line that is not
// a record. Any bytes may come: a line is never longer than kMostLogLine,
// and what a line holds is bounded by its length.
#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

#include "journal/log_format.h"

struct LogReading {
  enum State {
    whole,
    cut,      // the last line ends without its line feed: written when the
              // run was stopped, so its removal was never tried
    damaged,  // `line` is not a record; nothing from it on was read
    failed,   // the file could not be read: `error`
    noMemory,
  };
  State state = whole;
  std::size_t line = 0;  // counted from 1
  int error = 0;
};

// Every record of `file`, in order, headers included.
LogReading readLog(std::FILE* file, std::vector<LogRecord>& records);
// The same over bytes in memory.
LogReading readLogBytes(const char* bytes, std::size_t size, std::vector<LogRecord>& records);
