#include "cluster/peers.h"

#include <cstring>
#include <thread>

#include "base/interrupts.h"
#include "cluster/event_wire.h"
#include "engine/event_log.h"

namespace {

// Every message between peers goes with this tag, so that two from one
// rank to another are taken in the order they were sent.
constexpr int kTag = 5;

enum class Kind : unsigned char {
  ask,       // asker to donor: it has nothing to do
  noWork,    // donor to asker: none to hand over for now
  ticket,    // donor to asker: a subtree
  events,    // walker to donor: a batch of a subtree's events
  credit,    // donor to walker: the next batch may come
  settled,   // walker to donor: the subtree's walk is done
  declined,  // walker to donor: not the directory the donor saw
  halt,      // rank 0 to each: stop every walk
};

// How long a donor keeps an asker waiting for an offer; how many batches
// may be under way from a walker to its donor; how long a rank waits
// between two rounds of talk, while subtrees are under way and while not.
constexpr auto kAskerPatience = std::chrono::milliseconds(20);
constexpr int kCredits = 4;
constexpr auto kBusyRest = std::chrono::microseconds(200);
constexpr auto kIdleRest = std::chrono::milliseconds(2);

template <typename T>
void put(std::vector<char>& out, T value) {
  const char* bytes = reinterpret_cast<const char*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

// Reads a T at `at` if there are enough bytes before `end`.
template <typename T>
bool get(const char*& at, const char* end, T& value) {
  if (static_cast<std::size_t>(end - at) < sizeof value) return false;
  std::memcpy(&value, at, sizeof value);
  at += sizeof value;
  return true;
}

std::vector<char> message(Kind kind, std::uint64_t key = 0) {
  std::vector<char> bytes;
  bytes.push_back(static_cast<char>(kind));
  put(bytes, key);
  return bytes;
}

}  // namespace

Peers::Peers(int rank, int size, int walkers, bool patient, std::int64_t mostHeld)
    : rank_(rank),
      size_(size),
      walkers_(walkers),
      patient_(patient),
      mostHeld_(mostHeld),
      nextVictim_(0) {
  if (nextVictim_ == rank_) nextVictim_ = (rank_ + 1) % size_;
}

void Peers::awaitAskers() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return static_cast<int>(askers_.size()) >= size_ - 1; });
}

bool Peers::takeOffRemovedElsewhere(Counts& counts) {
  std::lock_guard<std::mutex> lock(mutex_);
  counts.ofKind[static_cast<int>(EventKind::removed)] -= removedElsewhere_;
  counts.ofKind[static_cast<int>(EventKind::removedJunk)] -= removedJunkElsewhere_;
  return removedElsewhere_ + removedJunkElsewhere_ > 0;
}

void Peers::journal(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  journal_ = name;
}

// The ticket names the step's rules that are not the run's (a path's own),
// and the run's journal, for the walker's part of it.
bool Peers::handOver(Subtree& subtree, const SweepRules& rules, RemoteReturn& back) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (askers_.empty() || halted_) return false;
  int rank = askers_.front().rank;
  askers_.pop_front();
  asking_.store(static_cast<int>(askers_.size()), std::memory_order_relaxed);
  std::uint64_t key = ++lastKey_;
  subtree.remoteKey = key;
  std::vector<char> bytes = message(Kind::ticket, key);
  put(bytes, static_cast<std::int32_t>(subtree.level));
  put(bytes, subtree.identity.inode);
  put(bytes, subtree.identity.born);
  put(bytes, static_cast<std::uint64_t>(subtree.topLength));
  unsigned char flags = (rules.listOnly ? 1 : 0) | (rules.enteringAndLeaving ? 2 : 0) |
                        (rules.recorder ? 4 : 0);
  bytes.push_back(static_cast<char>(flags));
  put(bytes, static_cast<std::uint32_t>(journal_.size()));
  bytes.insert(bytes.end(), journal_.begin(), journal_.end());
  bytes.insert(bytes.end(), subtree.path.data(), subtree.path.data() + subtree.path.size());
  donated_.emplace(key, Donated{&subtree, &back, rank});
  toPost_.emplace_back(rank, std::move(bytes));
  posted_.notify_one();
  return true;
}

void Peers::halt() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (halted_) return;
  halted_ = true;
  for (int rank = 0; rank < size_; rank++) {
    if (rank != rank_) toPost_.emplace_back(rank, message(Kind::halt));
  }
}

void Peers::end() {
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool Peers::next(Handed& handed) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return ended_ || !handed_.empty(); });
  if (ended_) return false;
  handed = std::move(handed_.front());
  handed_.pop_front();
  walking_++;
  return true;
}

void Peers::done() {
  std::lock_guard<std::mutex> lock(mutex_);
  walking_--;
  posted_.notify_one();
}

void Peers::decline(const Handed& handed) {
  std::lock_guard<std::mutex> lock(mutex_);
  toPost_.emplace_back(handed.donor, message(Kind::declined, handed.key));
  posted_.notify_one();
}

// Each subtree has credits of its own: the one the donor's output reads
// must never wait for those that others, paused, hold. After an interrupt
// no credit is waited for: the donor grants every batch then, and the
// launcher ends the job soon after.
void Peers::send(const Handed& handed, std::vector<char> batch) {
  std::unique_lock<std::mutex> lock(mutex_);
  int& unacked = unacked_[{handed.donor, handed.key}];
  changed_.wait(lock, [&] { return unacked < kCredits || halted_ || ended_; });
  unacked++;
  std::vector<char> bytes = message(Kind::events, handed.key);
  bytes.insert(bytes.end(), batch.begin(), batch.end());
  toPost_.emplace_back(handed.donor, std::move(bytes));
  posted_.notify_one();
}

void Peers::settle(const Handed& handed, const Settled& settled) {
  std::vector<char> bytes = message(Kind::settled, handed.key);
  put(bytes, static_cast<std::int32_t>(settled.remains));
  put(bytes, static_cast<std::int32_t>(settled.pending));
  put(bytes, static_cast<std::int32_t>(settled.scan.outcome));
  put(bytes, static_cast<std::int32_t>(settled.scan.error));
  bytes.push_back(settled.allReported ? 1 : 0);
  std::lock_guard<std::mutex> lock(mutex_);
  unacked_.erase({handed.donor, handed.key});
  toPost_.emplace_back(handed.donor, std::move(bytes));
  posted_.notify_one();
}

void Peers::talk() {
  receive();
  std::lock_guard<std::mutex> lock(mutex_);
  ackDeferred();
  turnAskersAway();
  askForWork();
  sendPosted();
}

void Peers::rest() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool busy = !donated_.empty() || walking_ > 0 || askedForWork_ || !sending_.empty();
  if (!toPost_.empty()) return;
  posted_.wait_for(lock, busy ? std::chrono::duration_cast<std::chrono::microseconds>(kBusyRest)
                              : std::chrono::duration_cast<std::chrono::microseconds>(kIdleRest));
}

void Peers::receive() {
  for (;;) {
    int came = 0;
    MPI_Status status;
    MPI_Iprobe(MPI_ANY_SOURCE, kTag, MPI_COMM_WORLD, &came, &status);
    if (!came) return;
    int length = 0;
    MPI_Get_count(&status, MPI_CHAR, &length);
    std::vector<char> bytes(static_cast<std::size_t>(length));
    MPI_Recv(bytes.data(), length, MPI_CHAR, status.MPI_SOURCE, kTag, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
    if (!bytes.empty()) take(status.MPI_SOURCE, bytes);
  }
}

void Peers::take(int from, const std::vector<char>& bytes) {
  const char* at = bytes.data() + 1;
  const char* end = bytes.data() + bytes.size();
  std::uint64_t key = 0;
  get(at, end, key);
  std::unique_lock<std::mutex> lock(mutex_);
  switch (static_cast<Kind>(bytes[0])) {
    case Kind::ask:
      // A rank that walks nothing has nothing to hand over: the asker asks
      // the next at once.
      if (rank_ != 0 && walking_ == 0 && handed_.empty()) {
        toPost_.emplace_back(from, message(Kind::noWork));
        break;
      }
      askers_.push_back(Asker{from, std::chrono::steady_clock::now()});
      asking_.store(static_cast<int>(askers_.size()), std::memory_order_relaxed);
      changed_.notify_all();
      break;
    case Kind::noWork:
      askedForWork_ = false;
      refusals_++;
      do {
        nextVictim_ = (nextVictim_ + 1) % size_;
      } while (nextVictim_ == rank_);
      askAgainAt_ = std::chrono::steady_clock::now() +
                    std::chrono::microseconds(refusals_ < size_ ? 0 : 1000);
      break;
    case Kind::ticket:
      takeTicket(from, bytes);
      break;
    case Kind::events:
      takeEvents(from, key, at, static_cast<std::size_t>(end - at));
      break;
    case Kind::credit:
      if (auto found = unacked_.find({from, key}); found != unacked_.end()) found->second--;
      changed_.notify_all();
      break;
    case Kind::settled:
      takeSettled(key, at, static_cast<std::size_t>(end - at));
      break;
    case Kind::declined:
      takeDecline(key);
      break;
    case Kind::halt:
      halted_ = true;
      interruptToken().request();
      changed_.notify_all();
      break;
  }
}

// Called locked.
void Peers::takeTicket(int from, const std::vector<char>& bytes) {
  askedForWork_ = false;
  refusals_ = 0;
  const char* at = bytes.data() + 1;
  const char* end = bytes.data() + bytes.size();
  Handed handed;
  handed.donor = from;
  std::int32_t level = 0;
  std::uint64_t topLength = 0;
  std::uint32_t journalLength = 0;
  unsigned char flags = 0;
  if (!get(at, end, handed.key) || !get(at, end, level) ||
      !get(at, end, handed.identity.inode) || !get(at, end, handed.identity.born) ||
      !get(at, end, topLength) || !get(at, end, flags) || !get(at, end, journalLength) ||
      static_cast<std::size_t>(end - at) < journalLength) {
    return;
  }
  handed.level = level;
  handed.topLength = topLength;
  handed.listOnly = flags & 1;
  handed.enteringAndLeaving = flags & 2;
  handed.records = flags & 4;
  handed.journal.assign(at, journalLength);
  at += journalLength;
  handed.path.assign(at, end);
  handed_.push_back(std::move(handed));
  changed_.notify_all();
}

// Called locked. A subtree's events all come before its settlement, and
// its donor frees it only once told that.
void Peers::takeEvents(int from, std::uint64_t key, const char* bytes, std::size_t size) {
  auto found = donated_.find(key);
  if (found != donated_.end()) {
    EventReader reader(bytes, size);
    Event event{EventKind::summary};
    while (reader.next(event)) {
      removedElsewhere_ += event.kind == EventKind::removed;
      removedJunkElsewhere_ += event.kind == EventKind::removedJunk;
      found->second.subtree->log.record(event);
    }
  }
  ackOrDefer(from, key);
}

// The log of the subtree holds what the walker's output read; it grants
// the next batch while the logs of this rank hold little, or once its own
// output reads that subtree, as a thread's walk pauses and goes on.
void Peers::ackOrDefer(int rank, std::uint64_t key) {
  auto found = donated_.find(key);
  bool grant = halted_ || found == donated_.end() ||
               EventLog::heldBytes() < mostHeld_ ||
               found->second.subtree->onPath.load(std::memory_order_acquire);
  if (grant) {
    toPost_.emplace_back(rank, message(Kind::credit, key));
  } else {
    deferredAcks_.emplace_back(rank, key);
  }
}

// Called locked.
void Peers::ackDeferred() {
  if (deferredAcks_.empty()) return;
  std::vector<std::pair<int, std::uint64_t>> waiting;
  waiting.swap(deferredAcks_);
  for (auto [rank, key] : waiting) ackOrDefer(rank, key);
}

// Called locked. Once the schedule is told, the subtree may be freed.
void Peers::takeSettled(std::uint64_t key, const char* bytes, std::size_t size) {
  auto found = donated_.find(key);
  if (found == donated_.end()) return;
  const char* at = bytes;
  const char* end = bytes + size;
  std::int32_t remains = 1, pending = 0, outcome = 0, error = 0;
  unsigned char all = 1;
  if (!get(at, end, remains) || !get(at, end, pending) || !get(at, end, outcome) ||
      !get(at, end, error) || !get(at, end, all)) {
    remains = 1, pending = 0, outcome = 0, error = 0, all = 1;
  }
  Subtree& subtree = *found->second.subtree;
  subtree.settled = Settled{remains, static_cast<Pending>(pending),
                            Result{static_cast<Outcome>(outcome), error}, all != 0};
  RemoteReturn& back = *found->second.back;
  donated_.erase(found);
  back.remoteFinished(subtree);
}

// Called locked.
void Peers::takeDecline(std::uint64_t key) {
  auto found = donated_.find(key);
  if (found == donated_.end()) return;
  Subtree& subtree = *found->second.subtree;
  RemoteReturn& back = *found->second.back;
  donated_.erase(found);
  back.remoteDeclined(subtree);
}

// An asker that waited long for an offer asks elsewhere. Called locked.
void Peers::turnAskersAway() {
  if (patient_) return;
  auto now = std::chrono::steady_clock::now();
  while (!askers_.empty() && now - askers_.front().since > kAskerPatience) {
    toPost_.emplace_back(askers_.front().rank, message(Kind::noWork));
    askers_.pop_front();
  }
  asking_.store(static_cast<int>(askers_.size()), std::memory_order_relaxed);
}

// A rank other than 0 that can walk one more subtree asks the ranks in
// turn, first the one that handed it work last; once every one said no, it
// waits a little before it asks again. Called locked.
void Peers::askForWork() {
  if (rank_ == 0 || askedForWork_ || halted_ || ended_ || interruptToken().requested() ||
      walking_ + static_cast<int>(handed_.size()) >= walkers_) {
    return;
  }
  if (std::chrono::steady_clock::now() < askAgainAt_) return;
  toPost_.emplace_back(nextVictim_, message(Kind::ask));
  askedForWork_ = true;
}

// Called locked. Messages to one rank are posted in the order they came,
// and MPI delivers them so.
void Peers::sendPosted() {
  while (!toPost_.empty()) {
    auto& [rank, bytes] = toPost_.front();
    Sending& sending = sending_.emplace_back(Sending{std::move(bytes), MPI_REQUEST_NULL});
    MPI_Isend(sending.bytes.data(), static_cast<int>(sending.bytes.size()), MPI_CHAR, rank,
              kTag, MPI_COMM_WORLD, &sending.request);
    toPost_.pop_front();
  }
  for (auto it = sending_.begin(); it != sending_.end();) {
    int done = 0;
    MPI_Test(&it->request, &done, MPI_STATUS_IGNORE);
    it = done ? sending_.erase(it) : std::next(it);
  }
}
