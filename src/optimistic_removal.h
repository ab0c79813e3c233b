// Whether to try removing a subdirectory before opening it. One call then
// replaces the five of opening, reading, closing and removing, when the
// subdirectory is empty; when it is not, the call is wasted (and some network
// file systems slow down a client whose calls keep failing). So tries go on
// while recent ones succeed, and once they fail, only an occasional probe
// looks whether emptiness has come back. Success is kept per depth: in most
// trees the empty directories are the leaves, all at a few depths.
//
// A test may fix the choice (Choice::always or never): the output is the
// same either way.
#pragma once

#include <cstddef>

#include "sweep.h"

class OptimisticRemoval {
 public:
  explicit OptimisticRemoval(Choice choice) : choice_(choice) {
    for (int& rate : successRate_) rate = kScale;
  }

  bool shouldTry(std::size_t depth) {
    if (choice_ != Choice::measured) return choice_ == Choice::always;
    if (rateAt(depth) >= kWorthTrying) return true;
    return ++sinceProbe_ % kProbeEvery == 0;
  }

  void record(std::size_t depth, bool removed) {
    int& rate = rateAt(depth);
    rate += ((removed ? kScale : 0) - rate) / 8;
  }

 private:
  static constexpr int kScale = 1024;
  // A success saves four calls and a failure costs one: trying pays above
  // one success in five.
  static constexpr int kWorthTrying = kScale / 4;
  static constexpr unsigned kProbeEvery = 32;

  static constexpr std::size_t kDepths = 64;  // deeper ones share the last

  int& rateAt(std::size_t depth) {
    return successRate_[depth < kDepths ? depth : kDepths - 1];
  }

  Choice choice_;
  // Recent tries that succeeded, per depth, in 1/kScale; hopeful at first.
  int successRate_[kDepths] = {};
  unsigned sinceProbe_ = 0;
};
