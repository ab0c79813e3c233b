// Whether to try removing a subdirectory before opening it. One call then
// replaces the five of opening, reading, closing and removing, when the
// subdirectory is empty; when it is not, the call is wasted (and some network
// file systems slow down a client whose calls keep failing). So tries go on
// while recent ones succeed, and once they fail, only an occasional probe
// looks whether emptiness has come back. Success is kept per depth: in most
// trees the empty directories are the leaves, all at a few depths.
//
// DUSTR_OPTIMISTIC=always or =never in the environment fixes the choice; it
// is meant for tests, which show that the output is the same either way.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

class OptimisticRemoval {
 public:
  OptimisticRemoval() {
    for (int& rate : successRate_) rate = kScale;
    const char* fixed = std::getenv("DUSTR_OPTIMISTIC");
    if (fixed && std::strcmp(fixed, "always") == 0) mode_ = Mode::always;
    if (fixed && std::strcmp(fixed, "never") == 0) mode_ = Mode::never;
  }

  bool shouldTry(std::size_t depth) {
    if (mode_ != Mode::adaptive) return mode_ == Mode::always;
    if (rateAt(depth) >= kWorthTrying) return true;
    return ++sinceProbe_ % kProbeEvery == 0;
  }

  void record(std::size_t depth, bool removed) {
    int& rate = rateAt(depth);
    rate += ((removed ? kScale : 0) - rate) / 8;
  }

 private:
  enum class Mode { adaptive, always, never };
  static constexpr int kScale = 1024;
  // A success saves four calls and a failure costs one: trying pays above
  // one success in five.
  static constexpr int kWorthTrying = kScale / 4;
  static constexpr unsigned kProbeEvery = 32;

  static constexpr std::size_t kDepths = 64;  // deeper ones share the last

  int& rateAt(std::size_t depth) {
    return successRate_[depth < kDepths ? depth : kDepths - 1];
  }

  Mode mode_ = Mode::adaptive;
  // Recent tries that succeeded, per depth, in 1/kScale; hopeful at first.
  int successRate_[kDepths] = {};
  unsigned sinceProbe_ = 0;
};
