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

#include <atomic>
#include <cstddef>

#include "rules/choice.h"

class OptimisticRemoval {
  static constexpr int kScale = 1024;
  // At first a depth is tried as if half the tries there had succeeded:
  // six failures in a row stop them (on a network each costs a round trip
  // or two, before anything is handed over).
  static constexpr int kHopeful = kScale / 2;

 public:
  static constexpr std::size_t kDepths = 64;  // deeper ones share the last

  // Recent tries that succeeded, per depth, in 1/kScale.
  // A walk keeps its own, or the walks of a sweep on several threads share
  // one: a walk handed a subtree then knows at once what the others found
  // at its depths (on a network, each try that fails costs a round trip).
  // An update lost to a race between them costs nothing.
  struct Rates {
    Rates() { reset(); }
    void reset() {
      for (auto& rate : at) rate.store(kHopeful, std::memory_order_relaxed);
    }
    std::atomic<int> at[kDepths];
  };

  explicit OptimisticRemoval(Choice choice, Rates* shared = nullptr)
      : choice_(choice), rates_(shared ? *shared : own_) {}

  bool shouldTry(std::size_t depth) {
    if (choice_ != Choice::measured) return choice_ == Choice::always;
    if (rateAt(depth).load(std::memory_order_relaxed) >= kWorthTrying) return true;
    return ++sinceProbe_ % kProbeEvery == 0;
  }

  // Whether the tries at `depth` go on, beyond an occasional probe: what
  // comes next there will mostly be tried too.
  bool tryingAt(std::size_t depth) {
    if (choice_ != Choice::measured) return choice_ == Choice::always;
    return rateAt(depth).load(std::memory_order_relaxed) >= kWorthTrying;
  }

  void record(std::size_t depth, bool removed) {
    std::atomic<int>& rate = rateAt(depth);
    int now = rate.load(std::memory_order_relaxed);
    rate.store(now + ((removed ? kScale : 0) - now) / 8, std::memory_order_relaxed);
  }

 private:
  // A success saves four calls and a failure costs one: trying pays above
  // one success in five.
  static constexpr int kWorthTrying = kScale / 4;
  static constexpr unsigned kProbeEvery = 32;

  std::atomic<int>& rateAt(std::size_t depth) {
    return rates_.at[depth < kDepths ? depth : kDepths - 1];
  }

  Choice choice_;
  Rates own_;
  Rates& rates_;
  unsigned sinceProbe_ = 0;
};
