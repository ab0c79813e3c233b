// The output of a sweep on several threads: the walks' logs read back in
// the sequential sweep's order. The log of the path named comes first;
// where it holds the mark of a subtree handed over, that subtree's log is
// read to its end, and so on down. The replay owns each subtree from its mark on,
// and frees it once its log has ended: the walk that handed it over closes
// that log last.
#pragma once

#include <memory>
#include <vector>

#include "base/stop_token.h"
#include "engine/event_log.h"
#include "engine/handoff.h"
#include "engine/report.h"

// What the replay asks of the threads whose logs it reads.
class Pacing {
 public:
  virtual ~Pacing() = default;
  // The subtree whose mark the output read: the output's from now on.
  virtual Subtree* subtreeOf(SubtreeId id) = 0;
  // The output has reached the mark of `subtree`.
  virtual void reached(Subtree& subtree) = 0;
  // Waits a little for `log`, of `subtree` (null: of the path named). False
  // when an interrupt came.
  virtual bool waitFor(EventLog& log, Subtree* subtree) = 0;
  // A record was read, and what it held freed.
  virtual void read() = 0;
  // An interrupt came: every walk stops after its current step, and the
  // branches each handed over go in its log.
  virtual void stop() = 0;
  // After an interrupt, `log` of `subtree` has nothing more for now:
  // whether to look again (a subtree walked in another process may still
  // send what its walk recorded), having waited a little.
  virtual bool drainWaits(EventLog& log, Subtree& subtree) = 0;
};

class Replay {
 public:
  // It stops once `stop` is set.
  Replay(Pacing& pacing, const StopToken& stop) : pacing_(pacing), stop_(stop) {}

  // Hands every event of `root`, and of the logs marked in it, on to
  // `report`, in the sweep's order, until `root` ends: true. On an
  // interrupt, the walks are stopped, every event recorded by then goes
  // on, in the same order, past what is not done, and it is false.
  bool run(Report& report, EventLog& root);

 private:
  struct Reading {
    EventLog* log;
    std::unique_ptr<Subtree> subtree;  // null for the path named
  };

  void drain(Report& report);

  Pacing& pacing_;
  const StopToken& stop_;
  std::vector<Reading> reading_;
};
