// How the ranks of a dustr-mpi job share subtrees, as the threads of one
// process share them (engine/remote.h), with every guarantee of one
// machine: a rank with nothing to do asks another for work; a busy rank's
// schedule, at its next offer, hands the asker a subtree by its ticket;
// the asker opens it beneath its own handle of the path named, checks that
// it is the directory the donor saw, and walks it, or declines it. The
// events of its walk go back to the donor in batches, under credits: the
// donor grants the next only while what it holds stays within its bound,
// or once its output reads that subtree. Then what is left for the top
// (settled) goes back, and the donor decides the directory it lies in.
// A rank walks a few subtrees at once (its walkers), so that one small
// subtree, whose calls wait one after the other, leaves its client idle
// no longer than a thread's walk would.
// Rank 0 never takes a subtree: its main thread writes the run's output.
//
// A rank's events for a subtree come to the donor in the order its output
// reads them (its own replay of its walks), so the donor's output reads
// them as the events of a thread's walk.
//
// Threading: one thread of each rank talks MPI, by talk(); the schedule's
// threads call asked() and handOver(); a rank's main thread, which
// walks what it is handed, calls the walking side. One lock guards it all.
#pragma once

#include <mpi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/remote.h"

// A subtree handed to this rank, as its ticket came.
struct Handed {
  int donor = 0;
  std::uint64_t key = 0;
  int level = 0;
  Identity identity;
  std::size_t topLength = 0;  // the path named, at the start of `path`
  bool listOnly = false;
  bool enteringAndLeaving = false;
  bool records = false;  // every removal is recorded first, in `journal`
  std::string journal;   // the run's, in the store
  std::string path;
};

class Peers final : public RemoteWalkers {
 public:
  // `walkers`: how many subtrees this rank walks at once, at most.
  // `patient`: an asker waits until an offer comes, however long (the
  // tests' way of handing over every subtree that can go).
  // `mostHeld`: the bytes of events this rank holds before it grants no
  // more credits but to the subtree its output reads.
  Peers(int rank, int size, int walkers, bool patient, std::int64_t mostHeld);

  // The schedule's.
  bool asked() override { return asking_.load(std::memory_order_relaxed) > 0; }
  bool handOver(Subtree& subtree, const SweepRules& rules, RemoteReturn& back) override;

  // Rank 0's, when patient: waits until every other rank asked for work,
  // so that the first offers go to them however slowly they started.
  void awaitAskers();

  // Takes off `counts` the removals the subtrees walked elsewhere made,
  // as their events came back: whether there were any.
  bool takeOffRemovedElsewhere(Counts& counts);

  // The run's journal, named in every ticket this rank hands over.
  void journal(const std::string& name);

  // The thread that talks MPI: one round of it (receives, sends, asks),
  // and a rest until the next, shorter while subtrees are under way.
  void talk();
  void rest();
  // Rank 0's: every rank stops its walks, as this one does (an interrupt).
  void halt();
  // The run ended: the walking side returns.
  void end();

  // The walking side, on ranks other than 0: each of its walkers takes the
  // next subtree handed over (false once the run ended), and says when it
  // is done with it, settled or declined.
  bool next(Handed& handed);
  void done();
  void decline(const Handed& handed);
  // A batch of the subtree's events (event_wire.h), sent once a credit
  // is free.
  void send(const Handed& handed, std::vector<char> batch);
  void settle(const Handed& handed, const Settled& settled);

 private:
  struct Donated {
    Subtree* subtree;
    RemoteReturn* back;
    int rank;
  };
  struct Asker {
    int rank;
    std::chrono::steady_clock::time_point since;
  };
  struct Sending {
    std::vector<char> bytes;
    MPI_Request request;
  };

  void receive();
  void take(int from, const std::vector<char>& bytes);
  void takeTicket(int from, const std::vector<char>& bytes);
  void takeEvents(int from, std::uint64_t key, const char* bytes, std::size_t size);
  void takeSettled(std::uint64_t key, const char* bytes, std::size_t size);
  void takeDecline(std::uint64_t key);
  void ackOrDefer(int rank, std::uint64_t key);
  void ackDeferred();
  void turnAskersAway();
  void askForWork();
  void sendPosted();

  const int rank_;
  const int size_;
  const int walkers_;
  const bool patient_;
  const std::int64_t mostHeld_;
  std::mutex mutex_;
  std::condition_variable changed_;  // the walking side waits on it
  std::condition_variable posted_;   // the talking thread rests on it
  std::string journal_;

  // As a donor.
  std::atomic<int> asking_{0};
  std::deque<Asker> askers_;
  std::unordered_map<std::uint64_t, Donated> donated_;
  std::uint64_t lastKey_ = 0;
  std::vector<std::pair<int, std::uint64_t>> deferredAcks_;
  long long removedElsewhere_ = 0;
  long long removedJunkElsewhere_ = 0;

  // As a walker.
  std::deque<Handed> handed_;
  int walking_ = 0;  // subtrees the walkers have
  bool askedForWork_ = false;
  int nextVictim_ = 0;
  int refusals_ = 0;  // in a row
  std::chrono::steady_clock::time_point askAgainAt_{};
  // Batches sent and not yet granted back, by the subtree's donor and key.
  std::map<std::pair<int, std::uint64_t>, int> unacked_;

  std::deque<std::pair<int, std::vector<char>>> toPost_;
  std::list<Sending> sending_;
  bool halted_ = false;
  bool ended_ = false;
};
