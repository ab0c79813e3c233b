#include "base/interrupts.h"

#include <chrono>
#include <thread>

namespace {

constexpr int kMostOutputs = 4;

Interruptible* outputs[kMostOutputs];
volatile std::sig_atomic_t outputCount = 0;
volatile std::sig_atomic_t held = 0;
volatile std::sig_atomic_t pending = 0;
StopToken token;
volatile std::sig_atomic_t ending = 0;
volatile std::sig_atomic_t deferred = 0;
volatile std::sig_atomic_t consoleDeferred = 0;
// The signals go to the main thread alone; its holds are the ones that
// count.
thread_local bool mainThread = true;
void (*lastWordsBeforeEnd)(int signal) = nullptr;

[[noreturn]] void endRun(int signal) {
  ending = 1;
  for (int i = 0; i < outputCount; i++) outputs[i]->lastWrite();
  if (lastWordsBeforeEnd) lastWordsBeforeEnd(signal);
  endBySignal(signal);
}

}  // namespace

InterruptHold::InterruptHold() {
  if (mainThread) held = held + 1;
}

InterruptHold::~InterruptHold() {
  if (!mainThread) return;
  held = held - 1;
  if (held == 0 && pending != 0 && !ending && !deferred) endRun(pending);
}

void deferInterrupts(bool defer) {
  deferred = defer;
  if (!defer && pending != 0 && held == 0 && !ending) endRun(pending);
}

void deferConsoleInterrupts(bool defer) { consoleDeferred = defer; }

// The main thread acts on the note at its next step, and ends the process
// by it (or, deferring no more without having seen it, it leaves the
// interrupt to the default).
void interruptFromConsole(int signal) {
  if (!ending && consoleDeferred && deferred) {
    pending = signal;
    token.request();
  }
  while (ending || (consoleDeferred && deferred)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void interruptNow() {
  int signal = pending;
  endRun(signal != 0 ? signal : SIGTERM);
}

void beforeEndBySignal(void (*lastWords)(int signal)) { lastWordsBeforeEnd = lastWords; }

void leaveInterruptsToTheMainThread() { mainThread = false; }

void writeOutOnInterrupt(Interruptible& output) {
  if (outputCount < kMostOutputs) {
    outputs[outputCount] = &output;
    outputCount = outputCount + 1;
  }
}

void outputsWrittenOut() { outputCount = 0; }

void interruptRun(int signal) {
  if (ending) return;
  if (held > 0 || deferred) {
    pending = signal;
    token.request();
    return;
  }
  endRun(signal);
}

const volatile std::sig_atomic_t& interruptPending() { return pending; }

StopToken& interruptToken() { return token; }
