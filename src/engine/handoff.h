// How a walk shares its work with walks on other threads: the hook it calls
// at a few points of its steps, and the subtree that goes from the walk
// that hands it over to the one that walks it. The parallel sweep's
// schedule implements the hook for each of its walks (schedule.h); a walk
// on one thread has no hook. The hook never calls back into the walk: the
// walk keeps the books of what it handed over (handovers.h), and once such
// a subtree is finished, the walk pulls that news at the start of a step
// and completes the subtree itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/growable.h"
#include "base/path_rules.h"
#include "engine/directory_handle.h"
#include "engine/directory_layer.h"
#include "engine/event_log.h"
#include "engine/owned_handle.h"
#include "rules/optimistic_removal.h"

// What is left to do for a directory once it has its verdict, that needs
// its parent's handle: its removal, or the prediction of its refusal.
enum class Pending { nothing, remove, predict };

// Why a walk's resume() returned: it is done, it waits for subtrees it
// handed over, or it was paused or stopped.
enum class WalkStep { done, waiting, paused, stopped };

// How long a walk's listings and removals before opening took, in
// nanoseconds, and how many there were: what tells a file system that
// makes its callers wait.
struct CallTimes {
  std::int64_t nanoseconds = 0;
  std::int64_t calls = 0;
};

class WalkJob;  // the schedule's: one walk, and where it stands

// What the walker of a subtree needs to open it wherever the path named is
// open, on this machine or another: where it lies below the path named,
// which directory the donor opened there, and its level. No handle and no
// pointer: it can cross to another process as it stands. The walker opens
// it beneath its own handle of the path named and checks the identity; if
// it finds another directory there (or a link, or a mount), it declines,
// and the subtree is walked from the donor's handle, as if it had never
// been handed over.
struct Ticket {
  const char* below;  // NUL-terminated, names joined by the platform's separator
  Identity identity;
  int level;
};

// The directory `ticket` names, opened beneath `anchor` (the walker's own
// handle of the path named), if it is the one the donor opened; else
// kNoHandle. Never the path named itself.
inline DirHandle openTicket(DirectoryLayer& layer, DirHandle anchor, const Ticket& ticket) {
  if (anchor == kNoHandle || *ticket.below == '\0') return kNoHandle;
  Identity found;
  Opened opened = layer.openBeneath(anchor, ticket.below, found);
  if (!opened.result.ok()) return kNoHandle;
  if (found == ticket.identity) return opened.handle;
  layer.close(opened.handle);
  return kNoHandle;
}

// What comes back to the donor once the subtree's walk is done, for it to
// settle the subtree in the directory it lies in: whether the top stands,
// what is left to do for it there, what its scan met, and whether its
// events are all reported (its leaving, or a git directory's one event).
// The events themselves come back in the subtree's log.
struct Settled {
  int remains = 0;
  Pending pending = Pending::nothing;
  Result scan;
  bool allReported = false;
};

// A subdirectory one walk (the donor) opened and handed over to another
// (the walker). The donor still works in the directory it lies in: once
// the walker is finished, the donor completes the subtree: it does what is
// left there (its removal, or the prediction of its refusal) and closes its
// log. It keeps the subtree among its handovers until then, and touches it
// no more after. The output reads the log from the mark the donor put in
// its own, and frees the subtree once the log has ended.
struct Subtree {
  EventLog log;
  WalkJob* donor = nullptr;
  WalkJob* walker = nullptr;
  // Its top as the donor opened it: let go by the donor, adopted by the
  // walker, or, where the walker opens it by its ticket, closed once that
  // is the same directory.
  DirHandle opened = kNoHandle;
  SubtreeId id = 0;  // what its mark in the donor's log holds
  Growable<char> path;
  std::size_t topLength = 0;  // the path named, at its start
  int level = 0;
  bool byTicket = false;  // the walker opens it by its ticket; `identity` is set
  Identity identity;
  Settled settled;  // told by the walker, read by the donor once `finished`
  std::atomic<bool> finished{false};
  std::atomic<bool> onPath{false};  // the output has reached its mark
  // Walked in another process (remote.h): its events come into its log
  // from the thread that talks to that process, until `finished`.
  std::atomic<bool> remote{false};
  std::uint64_t remoteKey = 0;  // the remote walkers' name for it
  bool lastLook = false;  // the output's, after an interrupt: it looks once more

  Ticket ticket() const {
    std::size_t below = topLength;
    while (below < path.size() && isSeparator(path[below])) below++;
    return Ticket{path.data() + below, identity, level};
  }
};

// A subdirectory a walk opened to hand over: its handle, which goes with
// it when it is taken, its path, its level, and the index of the walk's
// level it lies in.
struct Offer {
  OwnedHandle& opened;
  const char* path;
  std::size_t length;
  std::size_t topLength;  // the path named, at its start
  int level;
  std::size_t depth;
  DirectoryLayer& layer;  // the donor's, for the ticket's identity
};

// What a walk asks of the others. Every call comes from the thread that
// runs the walk, which is the only one working in its directories; none
// calls back into the walk.
class Handoff {
 public:
  virtual ~Handoff() = default;
  enum class Go { on, pause, stop, unwind };
  // Asked before every step, with what the walk's calls took since it was
  // last asked (taken when used).
  virtual Go check(CallTimes& times) = 0;
  // The walk of a path named opened it as `top`, through `layer`, and will
  // sweep it: where the subtrees' tickets are opened beneath.
  virtual void named(DirectoryLayer& layer, const char* path, DirHandle top) = 0;
  // Whether a subtree this walk handed over finished since it last asked.
  virtual bool subtreesFinished() = 0;
  // A subdirectory went before it was opened: it counts, as an opened one
  // does, toward the next offer.
  virtual void removedBeforeOpening() = 0;
  // The subdirectory just opened: the subtree another walk takes it as,
  // with its handle, or null.
  virtual Subtree* offer(Offer& offer) = 0;
  // Whether to hand over the next subdirectory of a shallow level now, a
  // whole branch. Saying yes counts as an offer made, taken or not.
  virtual bool wantsBranch() = 0;
  // That subdirectory, opened: the subtree taken, or null.
  virtual Subtree* offerBranch(Offer& offer) = 0;
  // The events of `subtree`, handed over, come here in this walk's log.
  virtual void mark(Subtree& subtree) = 0;
  // The walk's top, a subtree handed to it, has its verdict: `pending` and
  // `scan` are left to the walk that handed it over. With nothing pending,
  // its events are all reported already: its leaving, or for a git
  // directory the one event of an excluded entry.
  virtual void handBackTop(int remains, Pending pending, const Result& scan) = 0;
  // A tree was moved under the walk: every walk of this path unwinds.
  virtual void abandoned() = 0;
  // Where the walks learn together which removals before opening succeed.
  virtual OptimisticRemoval::Rates* successRates() = 0;
};
