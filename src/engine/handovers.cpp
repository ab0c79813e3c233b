#include "engine/handovers.h"

#include <new>

namespace {

template <typename T>
void makeRoom(std::vector<T>& items, std::size_t wanted) {
  if (items.capacity() < wanted) {
    items.reserve(wanted > 2 * items.capacity() ? wanted : 2 * items.capacity());
  }
}

// Whether settling `subtree` needs the handle of the directory it lies in:
// only to remove it, or to tell its refusal.
bool needsItsParent(const Subtree& subtree, bool unwinding) {
  return !subtree.left && !unwinding && subtree.pending != Pending::nothing;
}

}  // namespace

bool Handovers::reserve() {
  try {
    makeRoom(handed_, handed_.size() + ahead_.size() + 1);
    makeRoom(ahead_, ahead_.size() + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool Handovers::settle(Walk& walk, std::size_t depth, bool unwinding) {
  std::size_t begin = handed_.size();
  while (begin > 0 && handed_[begin - 1].depth == depth) begin--;
  for (std::size_t i = begin; i < handed_.size(); i++) {
    Subtree* subtree = handed_[i].subtree;
    if (subtree && !subtree->finished.load(std::memory_order_acquire)) return false;
  }
  for (std::size_t i = begin; i < handed_.size(); i++) {
    if (handed_[i].subtree) walk.settle(depth, *handed_[i].subtree, unwinding);
  }
  handed_.resize(begin);
  return true;
}

// A subtree that lies in a directory the walk closed for its budget waits,
// unless nothing is to be done there.
void Handovers::settleFinished(Walk& walk, bool unwinding) {
  for (Entry& entry : handed_) {
    Subtree* subtree = entry.subtree;
    if (!subtree || !subtree->finished.load(std::memory_order_acquire)) continue;
    if (needsItsParent(*subtree, unwinding) && !walk.isOpen(entry.depth)) continue;
    entry.subtree = nullptr;
    walk.settle(entry.depth, *subtree, unwinding);
  }
}
