// Whether the calls of a sweep on several threads wait on a device or on a
// network, told from how long the first listings and removals before
// opening took, over all walks. Tmpfs and a warm cache answer in a few
// microseconds; a disk that must seek in a hundred or more; a network in a
// round trip.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/handoff.h"

class CallMeter {
 public:
  enum class Seen { nothing, device, network };

  // Adds what a walk's calls took, once it has a few: every thread adds to
  // the same sums. Nothing more is added once the calls were judged.
  void add(CallTimes& times) {
    if (!measuring_.load(std::memory_order_relaxed) || times.calls < kTakenTogether) return;
    nanoseconds_.fetch_add(times.nanoseconds, std::memory_order_relaxed);
    calls_.fetch_add(times.calls, std::memory_order_relaxed);
    times = CallTimes{};
  }

  // Whether the calls are seen to wait, and on what. Says so once: the
  // measuring ends there.
  Seen seen() {
    if (!measuring_.load(std::memory_order_relaxed)) return Seen::nothing;
    std::int64_t calls = calls_.load(std::memory_order_relaxed);
    std::int64_t nanoseconds = nanoseconds_.load(std::memory_order_relaxed);
    if (calls < kCallsJudged || nanoseconds < kWaitingCall * calls) return Seen::nothing;
    measuring_.store(false, std::memory_order_relaxed);
    return nanoseconds >= kRoundTripCall * calls ? Seen::network : Seen::device;
  }

 private:
  static constexpr std::int64_t kTakenTogether = 8;
  static constexpr std::int64_t kCallsJudged = 16;
  // A listing or a removal that takes longer on average waits on the
  // device or the network; a millisecond or more is a network's round trips.
  static constexpr std::int64_t kWaitingCall = 50'000;        // ns
  static constexpr std::int64_t kRoundTripCall = 1'000'000;   // ns

  std::atomic<bool> measuring_{true};
  std::atomic<std::int64_t> nanoseconds_{0};
  std::atomic<std::int64_t> calls_{0};
};
