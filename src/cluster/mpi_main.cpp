// dustr-mpi: dustr's run on the processes (ranks) of an MPI job. Rank 0
// reads the command line, tells every rank the arguments and the time
// --min-age is judged against, sweeps, and writes every output; the other
// ranks walk the subtrees they are handed, and end as it ends.

#include <signal.h>

#include <cstdio>
#include <optional>

#include "base/interrupts.h"
#include "base/messages.h"
#include "cli/driver.h"
#include "cli/run_rules.h"
#include "cluster/journal_seen.h"
#include "cluster/mpi_thread.h"
#include "cluster/peers.h"
#include "cluster/ticket_walker.h"

namespace {

bool handsEverySubtree() { return fixedChoice("DUSTR_HAND_TO_RANKS") == Choice::always; }

// Rank 0's link: the signal handlers reach it too.
std::optional<RankZeroLink> link;
std::optional<Peers> peers;

void tellEndBySignal(int signal) { link->endBySignal(signal); }

bool journalSeen(JournalStore& store) { return journalSeenByEveryRank(store, *link); }

void journalStarted(const std::string& name) { peers->journal(name); }

bool takeOffRemovedElsewhere(Counts& counts) { return peers->takeOffRemovedElsewhere(counts); }

// A launcher's terminal is not the user's: the outputs are written as to
// a file, whatever rank 0's descriptors look like.
int runRankZero(int argc, char** argv, int size, const sigset_t& signals) {
  RunPlace place;
  place.terminals = false;
  place.takesOutput = true;
  place.now = nanosecondsSinceEpoch();
  place.journalSeen = journalSeen;
  place.journalStarted = journalStarted;
  place.takeOffRemovedElsewhere = takeOffRemovedElsewhere;
  if (size > 1) place.remote = &*peers;
  StartWords words;
  words.now = place.now;
  for (int i = 0; i < argc; i++) {
    for (const char* c = argv[i];; c++) {
      words.arguments.push_back(*c);
      if (*c == '\0') break;
    }
  }
  link.emplace(size, *peers).start(std::move(words));
  if (handsEverySubtree()) peers->awaitAskers();
  beforeEndBySignal(tellEndBySignal);
  pthread_sigmask(SIG_SETMASK, &signals, nullptr);
  int status = runDustr(argc, argv, place);
  link->end(status);
  return status;
}

// Interrupts are only noted here: rank 0 ends the run, and this rank ends
// as it does.
int walkForRankZero(int rank, const sigset_t& signals) {
  StartWords words;
  shareStartWords(words, rank);
  installInterruptHandlers();
  deferInterrupts(true);
  FollowerLink follower(*peers);
  follower.start();
  pthread_sigmask(SIG_SETMASK, &signals, nullptr);
  TicketWalker(rank, std::move(words), *peers).walkEach();
  return follower.end();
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
  peers.emplace(rank, size, TicketWalker::kWalkers, handsEverySubtree(),
                rank == 0 ? mostHeldBytes() : mostHeldBytes() / 4);
  int status = 0;
  if (rank == 0) {
    status = runRankZero(argc, argv, size, before);
  } else {
    status = walkForRankZero(rank, before);
  }
  MPI_Finalize();
  return status;
}
