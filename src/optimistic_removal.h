// Whether to try removing a subdirectory before opening it. One call then
// replaces the five of opening, reading, closing and removing, when the
// subdirectory is empty; when it is not, the call is wasted (and some network
// file systems slow down a client whose calls keep failing). So tries go on
// while recent ones succeed, and once they fail, only an occasional probe
// looks whether emptiness has come back.
//
// DUSTR_OPTIMISTIC=always or =never in the environment fixes the choice; it
// is meant for tests, which show that the output is the same either way.
#pragma once

#include <cstdlib>
#include <cstring>

class OptimisticRemoval {
 public:
  OptimisticRemoval() {
    const char* fixed = std::getenv("DUSTR_OPTIMISTIC");
    if (fixed && std::strcmp(fixed, "always") == 0) mode_ = Mode::always;
    if (fixed && std::strcmp(fixed, "never") == 0) mode_ = Mode::never;
  }

  bool shouldTry() {
    if (mode_ != Mode::adaptive) return mode_ == Mode::always;
    if (successRate_ >= kWorthTrying) return true;
    return ++sinceProbe_ % kProbeEvery == 0;
  }

  void record(bool removed) {
    successRate_ += ((removed ? kScale : 0) - successRate_) / 8;
  }

 private:
  enum class Mode { adaptive, always, never };
  static constexpr int kScale = 1024;
  // A success saves four calls and a failure costs one: trying pays above
  // one success in five.
  static constexpr int kWorthTrying = kScale / 4;
  static constexpr unsigned kProbeEvery = 32;

  Mode mode_ = Mode::adaptive;
  int successRate_ = kScale;  // recent tries that succeeded, in 1/kScale
  unsigned sinceProbe_ = 0;
};
