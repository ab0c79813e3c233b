// The walking side of every rank but 0: each subtree it is handed (peers.h)
// is opened beneath this rank's own handle of the path named, by its
// ticket, and walked by this rank's threads as a thread's walk of it would
// be, with the rules of the run's command line; its events go back to its
// donor. A subtree that is not the directory its donor saw (a link, a
// mount, another directory took its place) is declined, untouched.
//
// It walks a few subtrees at once (peers.h), each with a parallel sweep
// of its own: this thread runs one walker, and a thread each the others.
//
// Every removal is recorded first, as rank 0 records its own, in this
// rank's part of the run's journal (numbered by the rank), made at the
// first subtree whose removals are recorded and ended with the run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cli/options.h"
#include "cluster/mpi_thread.h"
#include "cluster/peers.h"
#include "engine/parallel_sweep.h"
#include "journal/restore_log.h"
#include "journal/undo.h"

class TicketWalker {
 public:
  static constexpr int kWalkers = 4;

  TicketWalker(int rank, StartWords words, Peers& peers)
      : rank_(rank), words_(std::move(words)), peers_(peers) {}
  TicketWalker(const TicketWalker&) = delete;
  TicketWalker& operator=(const TicketWalker&) = delete;
  ~TicketWalker();

  // Until the run ends.
  void walkEach();

 private:
  void walker();
  bool readCommand();
  std::unique_ptr<ParallelSweep> newSweep();
  void walk(const Handed& handed, ParallelSweep& parallel);
  DirHandle anchorOf(const Handed& handed);
  RemovalRecorder* partFor(const Handed& handed, DirHandle anchor);

  int rank_;
  StartWords words_;
  Peers& peers_;
  std::mutex mutex_;  // what the walkers share, below
  std::vector<char*> argv_;
  CommandLine command_;
  SweepRules rules_;
  std::map<std::string, DirHandle> anchors_;  // by the path named
  bool read_ = false;
  bool readable_ = false;

  std::optional<RestoreLog> log_;
  std::optional<RunJournal> part_;
  bool partFailed_ = false;
  std::string tree_;  // the path named the part's records now lie below
  Counts removed_;    // of this rank, for the part's end
};
