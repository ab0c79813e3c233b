// The books of the subtrees one walk of the parallel sweep handed over, by
// the level of the walk each lies in, until the walk settles it: once the
// subtree's own walk is done, the walk that handed it over does what is
// left for it there, with its own handle (Walk::settle), and its log is
// whole. A level is decided only once every subtree handed over from it is
// settled.
//
// A subtree taken ahead from a shallow level (a whole branch, for an idle
// thread) comes in, with its mark in the walk's log, only once the walk is
// back at that level: its events come after what the walk still does below.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/handoff.h"
#include "engine/walk.h"

class Handovers {
 public:
  // Room for one more, so that add() and addAhead() can't fail, nor the
  // coming in of what was taken ahead. False when there is no memory.
  bool reserve();
  // Handed over from level `depth` just now; its mark is in the log.
  void add(std::size_t depth, Subtree& subtree) { handed_.push_back(Entry{depth, &subtree}); }
  // Taken ahead from level `depth`.
  void addAhead(std::size_t depth, Subtree& subtree) {
    ahead_.push_back(Entry{depth, &subtree});
  }

  // The walk's deepest level is `depth`: what was taken ahead from it comes
  // in, in the order taken, each placed by `place`.
  template <typename Place>
  void reached(std::size_t depth, Place place) {
    if (ahead_.empty()) return;
    std::size_t kept = 0;
    for (const Entry& entry : ahead_) {
      if (entry.depth == depth) {
        handed_.push_back(entry);
        place(*entry.subtree);
      } else {
        ahead_[kept++] = entry;
      }
    }
    ahead_.resize(kept);
  }

  // The walk stopped for good: what it took ahead goes in its log, deepest
  // level first, so that the events done there are read.
  template <typename Place>
  void placeAll(Place place) {
    std::size_t deepest = 0;
    for (const Entry& entry : ahead_) deepest = entry.depth > deepest ? entry.depth : deepest;
    for (std::size_t depth = deepest + 1; !ahead_.empty() && depth-- > 0;) {
      for (const Entry& entry : ahead_) {
        if (entry.depth == depth) place(*entry.subtree);
      }
    }
    ahead_.clear();
  }

  // Settles the finished ones of level `depth`, the walk's deepest; whether
  // every one of that level is.
  bool settle(Walk& walk, std::size_t depth, bool unwinding);
  // Settles the finished ones at whatever level they lie, where that can be
  // done now, so that the output need not wait for the rest of the level.
  void settleFinished(Walk& walk, bool unwinding);

 private:
  struct Entry {
    std::size_t depth;
    Subtree* subtree;  // null once settled
  };

  std::vector<Entry> handed_;  // by depth, as the walk only goes deeper at the end
  std::vector<Entry> ahead_;
};
