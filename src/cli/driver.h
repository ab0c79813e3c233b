// The run dustr makes of its command line, for each program that makes it:
// dustr itself, and each process of dustr-mpi that sweeps.
#pragma once

#include <cstdint>
#include <string>

class JournalStore;
struct Counts;
class RemoteWalkers;

// What a run is told by the program that starts it.
struct RunPlace {
  // Whether --output may name where standard output's lines go (dustr-mpi:
  // a launcher may mangle what its ranks write).
  bool takesOutput = false;
  // Whether standard output and error may be terminals the user sees. Where
  // a launcher stands between, what looks like a terminal is the
  // launcher's: the output is then written as to a file, with no status
  // line.
  bool terminals = true;
  // The time --min-age is judged against, in nanoseconds since the epoch.
  std::int64_t now = 0;
  // Asked before a run that keeps a journal in `store` sweeps (the store
  // not yet opened): false, with why said, ends the run with 2. Null: yes.
  bool (*journalSeen)(JournalStore& store) = nullptr;
  // The run's journal, once made: its name in the store. Null: not told.
  void (*journalStarted)(const std::string& name) = nullptr;
  // The walkers of other processes, who take subtrees as the threads do
  // (engine/remote.h); null: none. With --restore-log, whose file one
  // process writes, none takes any.
  RemoteWalkers* remote = nullptr;
  // Takes the removals other processes made (and journaled in their parts
  // of the run's journal) off `counts`: whether there were any. Null: none.
  bool (*takeOffRemovedElsewhere)(Counts& counts) = nullptr;
};

// Reads the command line, sweeps or restores, writes every output and the
// summary. Returns the exit status; an interrupt ends the process by its
// signal, once the whole lines recorded are out.
int runDustr(int argc, char** argv, const RunPlace& place);

// Now, for RunPlace::now.
std::int64_t nanosecondsSinceEpoch();
