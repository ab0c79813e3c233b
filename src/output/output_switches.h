// What the output shows of a run. The driver sets the traces before each
// path, as the switches stand for it, and says what kind of run it is: the
// summary's counts differ.
#pragma once

struct OutputSwitches {
  bool viewScan = false;   // each directory on entry
  bool diagTrace = false;  // levels, returns, the maxima and the closing summary
  bool recording = false;  // removals are recorded first: some may fail to be
  bool restoring = false;  // a restore: what it made, or could not
};
