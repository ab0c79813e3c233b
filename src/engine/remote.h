// Walkers in other processes (dustr-mpi's other ranks), to whom a
// schedule hands subtrees as it hands them to its threads: by ticket
// (handoff.h), since a handle can't cross. The donor keeps its handle of
// the subtree's top until the subtree is settled: a walker that finds
// another directory at the ticket's path declines, and the donor walks the
// subtree from that handle, as if it had never been handed over.
//
// The events of a subtree walked elsewhere come into its log from the
// thread that talks to that process, which alone writes the log until it
// tells the schedule the subtree finished; from then on the donor
// completes the subtree as it completes one a thread walked.
#pragma once

#include "engine/handoff.h"
#include "engine/sweep_rules.h"

// What the schedule is told of a subtree it handed to another process,
// from the thread that talks to it.
class RemoteReturn {
 public:
  virtual ~RemoteReturn() = default;
  // Its `settled` is set and every event of its walk is in its log.
  virtual void remoteFinished(Subtree& subtree) = 0;
  // The walker declined it, and recorded nothing: it is walked here.
  virtual void remoteDeclined(Subtree& subtree) = 0;
};

// Threading: asked() and handOver() come from the walks' threads; the
// implementation keeps its own lock.
class RemoteWalkers {
 public:
  virtual ~RemoteWalkers() = default;
  // Whether another process waits for a subtree. Asked at every offer, so
  // it must cost next to nothing.
  virtual bool asked() = 0;
  // The subtree goes, by its ticket, to a process that asked, to be swept
  // by `rules` (those of the sweep it lies in): false when none asks any
  // more. Its events and its end come back through `back`.
  virtual bool handOver(Subtree& subtree, const SweepRules& rules, RemoteReturn& back) = 0;
};
