// How the processes (ranks) of a dustr-mpi job talk. Rank 0 runs dustr's
// run (cli/driver.h); the others walk the subtrees they are handed
// (peers.h) until it ends, and end as it ends.
//
// Threading: in each rank one thread alone talks MPI, with nonblocking calls
// only, so that a walk stuck in the file system never holds a message up:
// a thread of its own (RankZeroLink, FollowerLink), while the main thread
// runs the run, or walks. The main thread of every rank calls MPI_Init_thread and
// MPI_Finalize, before that thread starts and after it ends, never at the
// same time: MPI_THREAD_SERIALIZED is what that asks of MPI. Every wait
// tests its requests and sleeps between two tests, so that an idle rank
// uses next to no processor.
#pragma once

#include <mpi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/peers.h"

// What every rank is told at the start: rank 0's arguments and the time
// --min-age is judged against, so that no clock of another node decides.
struct StartWords {
  std::vector<char> arguments;  // each ended by NUL
  std::int64_t now = 0;
};

// Rank 0 tells `words`, the others hear them.
void shareStartWords(StartWords& words, int rank);

// Rank 0's thread that talks MPI, and what its main thread asks of it.
class RankZeroLink {
 public:
  RankZeroLink(int size, Peers& peers) : size_(size), peers_(peers) {}
  RankZeroLink(const RankZeroLink&) = delete;
  RankZeroLink& operator=(const RankZeroLink&) = delete;

  // The thread starts; it tells every rank `words` first.
  void start(StartWords words);
  // Whether every rank sees the file `name` in its own journal directory:
  // -1 when all do, else the first rank that doesn't.
  int firstRankNotSeeing(const std::string& name);
  // The run ended with `status`: every rank is told, and the thread ends.
  void end(int status);
  // From a signal handler: the run ends by `signal`. Returns once every
  // rank is told, or after a second in any case.
  void endBySignal(int signal);

 private:
  void run();
  void tellEnd(int kind, int value);
  void askIfSeen();
  void passStopOn(MPI_Request& stop, int& signal);

  int size_;
  Peers& peers_;
  StartWords words_;
  std::thread thread_;
  std::atomic<int> endStatus_{-1};
  std::atomic<int> endSignal_{0};
  std::atomic<bool> toldEnd_{false};
  std::mutex mutex_;
  std::condition_variable answered_;
  std::string checkName_;
  bool checkAsked_ = false;
  int notSeeing_ = -1;
};

// Every rank but 0: the thread that talks MPI, until rank 0 tells how the
// run ended. It answers rank 0's questions, and tells it of a signal that
// came here.
class FollowerLink {
 public:
  explicit FollowerLink(Peers& peers) : peers_(peers) {}
  FollowerLink(const FollowerLink&) = delete;
  FollowerLink& operator=(const FollowerLink&) = delete;

  void start();
  // Once the walking side returned: rank 0's exit status; or the process
  // ends by rank 0's signal.
  int end();

 private:
  void run();

  Peers& peers_;
  std::thread thread_;
  int ended_[2] = {};
};
