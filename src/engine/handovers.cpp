/*
 * Out-of-line helpers for Handovers: growing both of its vectors ahead of time, finding where the
 * deepest level's entries start, and checking whether every subtree from there on is finished.
 */
#include "engine/handovers.h"

#include <new>

namespace {

template <typename T>
void makeRoom(std::vector<T>& items, std::size_t wanted) {
  if (items.capacity() < wanted) {
    items.reserve(wanted > 2 * items.capacity() ? wanted : 2 * items.capacity());
  }
}

}  // namespace

bool Handovers::grow() {
  try {
    // bringIn() moves every waiting branch into handed_, so handed_ needs room for all of them
    // plus one more.
    makeRoom(handed_, handed_.size() + branches_.size() + 1);
    makeRoom(branches_, branches_.size() + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Where the entries of level `depth`, the deepest, begin.
std::size_t Handovers::levelBegin(std::size_t depth) const {
  std::size_t begin = handed_.size();
  while (begin > 0 && handed_[begin - 1].depth == depth) begin--;
  return begin;
}

bool Handovers::allFinished(std::size_t begin) const {
  for (std::size_t i = begin; i < handed_.size(); i++) {
    Subtree* subtree = handed_[i].subtree;
    // A null entry was already completed, so it counts as finished.
    if (subtree && !subtree->finished.load(std::memory_order_acquire)) return false;
  }
  return true;
}
