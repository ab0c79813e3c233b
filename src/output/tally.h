// The run's counts, kept once: of every kind of event, the errors, the
// failures that set the exit status, and under -d the deepest level and
// the longest path. The tally stands in front of everything else that reads
// the events, on the thread that hands them to the output, so that each
// reader sees the counts with the event that changed them; the summary
// goes on carrying them.
#pragma once

#include "engine/report.h"
#include "output/output_switches.h"

class Tally final : public Report {
 public:
  Tally(const OutputSwitches& switches, Report& next) : switches_(switches), next_(next) {}
  Tally(OutputSwitches&&, Report&) = delete;  // the switches are read as they change
  void record(const Event& event) override;
  // A failure no event tells of (a journal that can't be read, a log that
  // can't be made durable): it sets the exit status all the same.
  void countFailure() { counts_.failures++; }
  const Counts& counts() const { return counts_; }

 private:
  const OutputSwitches& switches_;
  Report& next_;
  Counts counts_;
};
