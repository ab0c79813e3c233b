// What tells a sweep to stop between its steps. The platform's signal
// handlers set the process's own (interrupts.h) once an interrupt is noted;
// a driver of several processes may give its sweeps one of its own, and
// set it when another process was stopped. It is set from a signal handler
// or from any thread, and read from every thread that sweeps.
#pragma once

#include <atomic>

class StopToken {
 public:
  void request() { requested_.store(true, std::memory_order_relaxed); }
  bool requested() const { return requested_.load(std::memory_order_relaxed); }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
  std::atomic<bool> requested_{false};
};
