// dustr-mpi: dustr's run on the processes (ranks) of an MPI job. Rank 0
// reads the command line, tells every rank the arguments and the time
// --min-age is judged against, sweeps, and writes every output; the other
// ranks wait, and end as it ends.

#include <signal.h>

#include <cstdio>
#include <optional>

#include "base/interrupts.h"
#include "base/messages.h"
#include "cli/driver.h"
#include "cluster/journal_seen.h"
#include "cluster/mpi_thread.h"

namespace {

// Rank 0's link: the signal handlers reach it too.
std::optional<RankZeroLink> link;

void tellEndBySignal(int signal) { link->endBySignal(signal); }

bool journalSeen(JournalStore& store) { return journalSeenByEveryRank(store, *link); }

// A launcher's terminal is not the user's: the outputs are written as to
// a file, whatever rank 0's descriptors look like.
int runRankZero(int argc, char** argv, int size, const sigset_t& signals) {
  RunPlace place;
  place.terminals = false;
  place.takesOutput = true;
  place.now = nanosecondsSinceEpoch();
  place.journalSeen = journalSeen;
  StartWords words;
  words.now = place.now;
  for (int i = 0; i < argc; i++) {
    for (const char* c = argv[i];; c++) {
      words.arguments.push_back(*c);
      if (*c == '\0') break;
    }
  }
  link.emplace(size).start(std::move(words));
  beforeEndBySignal(tellEndBySignal);
  pthread_sigmask(SIG_SETMASK, &signals, nullptr);
  int status = runDustr(argc, argv, place);
  link->end(status);
  return status;
}

}  // namespace

// The threads MPI starts, and rank 0's own, block every signal: a signal
// comes to the main thread, which alone handles it.
int main(int argc, char** argv) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  int provided = 0;
  if (MPI_Init_thread(&argc, &argv, MPI_THREAD_SERIALIZED, &provided) != MPI_SUCCESS) return 1;
  if (provided < MPI_THREAD_SERIALIZED) {
    std::fputs(text::kMpiThreads, stderr);
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  int status = 0;
  if (rank == 0) {
    status = runRankZero(argc, argv, size, before);
  } else {
    installInterruptHandlers();
    deferInterrupts(true);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    status = followRankZero(rank);
  }
  MPI_Finalize();
  return status;
}
