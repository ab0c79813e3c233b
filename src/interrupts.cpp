/*
 * Ends the run on a signal, first letting each registered output make its last write, unless an
 * InterruptHold is alive: then the signal is only recorded, and the last hold to end acts on it.
 */
#include "interrupts.h"

namespace {

constexpr int kMostOutputs = 4;

Interruptible* outputs[kMostOutputs];
volatile std::sig_atomic_t outputCount = 0;
volatile std::sig_atomic_t held = 0;
volatile std::sig_atomic_t pending = 0;
volatile std::sig_atomic_t ending = 0;

void endRun(int signal) {
  ending = 1;
  for (int i = 0; i < outputCount; i++) outputs[i]->lastWrite();
  endBySignal(signal);
}

}  // namespace

InterruptHold::InterruptHold() { held = held + 1; }

InterruptHold::~InterruptHold() {
  held = held - 1;
  if (held == 0 && pending != 0 && !ending) endRun(pending);
}

void writeOutOnInterrupt(Interruptible& output) {
  if (outputCount < kMostOutputs) {
    outputs[outputCount] = &output;
    outputCount = outputCount + 1;
  }
}

void interruptRun(int signal) {
  // Once endRun has begun, a later signal is ignored.
  if (ending) return;
  if (held > 0) {
    pending = signal;
    return;
  }
  endRun(signal);
}

const volatile std::sig_atomic_t& interruptPending() { return pending; }
