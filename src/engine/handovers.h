// The books a walk keeps of the subtrees it handed over, by the level of
// the walk each lies in, until it completes them: once a subtree's own walk
// is finished, the walk that handed it over does what is left for it
// there, with its own handle, and its log is whole. A level gets its
// verdict only once every subtree handed over from it is completed.
//
// A branch handed over from a shallow level (a whole subtree, for an idle
// thread) comes in, with its mark in the walk's log, only once the walk is
// back at that level: its events come after what the walk still does below.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "engine/handoff.h"

class Handovers {
 public:
  // Room for one more, so that add() and addBranch() can't fail, nor the
  // coming in of a branch. False when there is no memory. Asked for every
  // directory a walk opens: mostly there is room.
  bool reserve() {
    return (handed_.size() + branches_.size() < handed_.capacity() &&
            branches_.size() < branches_.capacity()) ||
           grow();
  }
  // Handed over from level `depth` just now; its mark is in the log.
  void add(std::size_t depth, Subtree& subtree) { handed_.push_back(Entry{depth, &subtree}); }
  // A branch handed over from level `depth`, its mark not yet in the log.
  void addBranch(std::size_t depth, Subtree& subtree) {
    branches_.push_back(Entry{depth, &subtree});
  }

  // The walk's deepest level is `depth`: the branches handed over from it
  // come in, in the order handed, each marked in the log by `markInLog`.
  template <typename Mark>
  void bringIn(std::size_t depth, Mark markInLog) {
    if (branches_.empty()) return;
    std::size_t kept = 0;
    for (const Entry& entry : branches_) {
      if (entry.depth == depth) {
        handed_.push_back(entry);
        markInLog(*entry.subtree);
      } else {
        branches_[kept++] = entry;
      }
    }
    branches_.resize(kept);
  }

  // The walk stopped for good: every branch goes in its log, deepest level
  // first, so that the events done there are read.
  template <typename Mark>
  void bringAllIn(Mark markInLog) {
    std::size_t deepest = 0;
    for (const Entry& entry : branches_) {
      deepest = entry.depth > deepest ? entry.depth : deepest;
    }
    for (std::size_t depth = deepest + 1; !branches_.empty() && depth-- > 0;) {
      for (const Entry& entry : branches_) {
        if (entry.depth == depth) markInLog(*entry.subtree);
      }
    }
    branches_.clear();
  }

  // Once every one handed over from level `depth`, the walk's deepest, is
  // finished: each is passed to `completeOne` and leaves the books. Whether
  // they were.
  template <typename Complete>
  bool completeLevel(std::size_t depth, Complete completeOne) {
    std::size_t begin = levelBegin(depth);
    if (!allFinished(begin)) return false;
    for (std::size_t i = begin; i < handed_.size(); i++) {
      if (handed_[i].subtree) completeOne(*handed_[i].subtree);
    }
    handed_.resize(begin);
    return true;
  }

  // Each finished one, at whatever level it lies, is offered to
  // `completeOne(depth, subtree)`, and leaves the books when that completed
  // it (it may have to wait for its level's handle to be open again).
  template <typename Complete>
  void completeFinished(Complete completeOne) {
    for (Entry& entry : handed_) {
      Subtree* subtree = entry.subtree;
      if (!subtree || !subtree->finished.load(std::memory_order_acquire)) continue;
      if (completeOne(entry.depth, *subtree)) entry.subtree = nullptr;
    }
  }

 private:
  struct Entry {
    std::size_t depth;
    Subtree* subtree;  // null once completed
  };

  bool grow();
  std::size_t levelBegin(std::size_t depth) const;
  bool allFinished(std::size_t begin) const;

  std::vector<Entry> handed_;  // by depth, as the walk only goes deeper at the end
  std::vector<Entry> branches_;
};
