#include "cluster/mpi_thread.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/interrupts.h"
#include "journal/journal_store.h"

namespace {

namespace tag {
constexpr int end = 1;     // rank 0 to each: {EndKind, status or signal}
constexpr int stop = 2;    // a rank to rank 0: the signal that came to it
constexpr int check = 3;   // rank 0 to each: a file name in the journal directory
constexpr int answer = 4;  // each to rank 0: 1 when it sees that file, else 0
}  // namespace tag

enum EndKind : int { endedWithStatus = 0, endedBySignal = 1 };

// Between two tests of what is under way: short enough that a message
// waits little, long enough that waiting costs next to nothing.
void restAWhile() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

// Tests `requests` until every one is complete; false when `abandon()`
// holds first.
template <class Abandon>
bool waitAll(std::vector<MPI_Request>& requests, Abandon abandon) {
  for (;;) {
    int done = 0;
    MPI_Testall(static_cast<int>(requests.size()), requests.data(), &done,
                MPI_STATUSES_IGNORE);
    if (done) return true;
    if (abandon()) return false;
    restAWhile();
  }
}

bool waitFor(MPI_Request request) {
  std::vector<MPI_Request> one{request};
  return waitAll(one, [] { return false; });
}

// Whether this rank sees `name` in its own journal directory.
bool seesJournalFile(const std::string& name) {
  JournalStore& store = platformJournalStore();
  std::string why;
  if (store.open(false, why) != JournalStore::Opening::opened) return false;
  struct stat st;
  return lstat((store.where() + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Rank 0's question, where one came.
void answerIfAsked() {
  int asked = 0;
  MPI_Status status;
  MPI_Iprobe(0, tag::check, MPI_COMM_WORLD, &asked, &status);
  if (!asked) return;
  int length = 0;
  MPI_Get_count(&status, MPI_CHAR, &length);
  std::string name(static_cast<std::size_t>(length), '\0');
  MPI_Request request;
  MPI_Irecv(name.data(), length, MPI_CHAR, 0, tag::check, MPI_COMM_WORLD, &request);
  waitFor(request);
  int seen = seesJournalFile(name) ? 1 : 0;
  MPI_Isend(&seen, 1, MPI_INT, 0, tag::answer, MPI_COMM_WORLD, &request);
  waitFor(request);
}

}  // namespace

void shareStartWords(StartWords& words, int rank) {
  std::int64_t sizes[2] = {static_cast<std::int64_t>(words.arguments.size()), words.now};
  MPI_Request request;
  MPI_Ibcast(sizes, 2, MPI_INT64_T, 0, MPI_COMM_WORLD, &request);
  waitFor(request);
  if (rank != 0) {
    words.arguments.resize(static_cast<std::size_t>(sizes[0]));
    words.now = sizes[1];
  }
  MPI_Ibcast(words.arguments.data(), static_cast<int>(sizes[0]), MPI_CHAR, 0, MPI_COMM_WORLD,
             &request);
  waitFor(request);
}

void RankZeroLink::start(StartWords words) {
  words_ = std::move(words);
  thread_ = std::thread([this] { run(); });
}

int RankZeroLink::firstRankNotSeeing(const std::string& name) {
  std::unique_lock<std::mutex> lock(mutex_);
  checkName_ = name;
  checkAsked_ = true;
  answered_.wait(lock, [this] { return !checkAsked_; });
  return notSeeing_;
}

void RankZeroLink::end(int status) {
  endStatus_ = status;
  thread_.join();
}

void RankZeroLink::endBySignal(int signal) {
  endSignal_ = signal;
  struct timespec step {0, 2000000};
  for (int waited = 0; waited < 500 && !toldEnd_; waited++) nanosleep(&step, nullptr);
}

// Until the run ends: a signal another rank passes on comes to this
// process as if sent to it, and the journal's question is put to every
// rank.
void RankZeroLink::run() {
  shareStartWords(words_, 0);
  int stopSignal = 0;
  MPI_Request stop;
  MPI_Irecv(&stopSignal, 1, MPI_INT, MPI_ANY_SOURCE, tag::stop, MPI_COMM_WORLD, &stop);
  for (;;) {
    if (int signal = endSignal_) {
      tellEnd(endedBySignal, signal);
      toldEnd_ = true;
      return;  // the process ends by the signal
    }
    if (int status = endStatus_; status >= 0) break;
    if (interruptPending()) peers_.halt();
    passStopOn(stop, stopSignal);
    askIfSeen();
    peers_.talk();
    peers_.rest();
  }
  MPI_Cancel(&stop);
  waitFor(stop);
  tellEnd(endedWithStatus, endStatus_);
}

void RankZeroLink::passStopOn(MPI_Request& stop, int& signal) {
  int came = 0;
  MPI_Test(&stop, &came, MPI_STATUS_IGNORE);
  if (!came) return;
  kill(getpid(), signal);  // every other thread blocks it: the main thread's
  MPI_Irecv(&signal, 1, MPI_INT, MPI_ANY_SOURCE, tag::stop, MPI_COMM_WORLD, &stop);
}

// A signal ends the wait for the answers: the process ends by it.
void RankZeroLink::askIfSeen() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!checkAsked_) return;
  std::vector<MPI_Request> requests(2 * static_cast<std::size_t>(size_ - 1));
  std::vector<int> seen(static_cast<std::size_t>(size_), 1);
  for (int rank = 1; rank < size_; rank++) {
    MPI_Isend(checkName_.data(), static_cast<int>(checkName_.size()), MPI_CHAR, rank,
              tag::check, MPI_COMM_WORLD, &requests[2 * (rank - 1)]);
    MPI_Irecv(&seen[rank], 1, MPI_INT, rank, tag::answer, MPI_COMM_WORLD,
              &requests[2 * (rank - 1) + 1]);
  }
  if (!waitAll(requests, [this] { return endSignal_ != 0; })) return;
  notSeeing_ = -1;
  for (int rank = size_ - 1; rank > 0; rank--) {
    if (!seen[rank]) notSeeing_ = rank;
  }
  checkAsked_ = false;
  answered_.notify_all();
}

// After a signal, for a second at most: the process ends then anyway.
void RankZeroLink::tellEnd(int kind, int value) {
  int words[2] = {kind, value};
  std::vector<MPI_Request> requests(static_cast<std::size_t>(size_ - 1));
  for (int rank = 1; rank < size_; rank++) {
    MPI_Isend(words, 2, MPI_INT, rank, tag::end, MPI_COMM_WORLD, &requests[rank - 1]);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  waitAll(requests, [&] {
    return kind == endedBySignal && std::chrono::steady_clock::now() > deadline;
  });
}

void FollowerLink::start() {
  thread_ = std::thread([this] { run(); });
}

int FollowerLink::end() {
  thread_.join();
  if (ended_[0] == endedBySignal) ::endBySignal(ended_[1]);
  return ended_[1];
}

// A signal here is only noted (deferred), and passed on to rank 0, whose
// run ends by it and tells every rank so.
void FollowerLink::run() {
  MPI_Request ended;
  MPI_Irecv(ended_, 2, MPI_INT, 0, tag::end, MPI_COMM_WORLD, &ended);
  int stopSignal = 0;
  MPI_Request stop = MPI_REQUEST_NULL;
  for (int done = 0; !done; MPI_Test(&ended, &done, MPI_STATUS_IGNORE)) {
    if (!stopSignal && interruptPending()) {
      stopSignal = interruptPending();
      MPI_Isend(&stopSignal, 1, MPI_INT, 0, tag::stop, MPI_COMM_WORLD, &stop);
    }
    answerIfAsked();
    peers_.talk();
    peers_.rest();
  }
  if (stop != MPI_REQUEST_NULL) MPI_Request_free(&stop);
  peers_.end();
}
