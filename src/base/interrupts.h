// A signal that would end the run: every output writes out the whole lines
// it holds, and the process ends by that signal.
//
// While a path is swept, interrupts are deferred: the signal is only noted,
// the walks stop after the step under way (a removal and its line are one
// step) and say they stopped, and the driver, once what they reported is
// out, ends the run with interruptNow(). Elsewhere the signal ends the run
// at once, but while an InterruptHold lives: a write must not be made
// twice.
#pragma once

#include <csignal>

#include "base/stop_token.h"

class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;
};

// An output with lines to write out before the process ends. lastWrite()
// runs in a signal handler, or where the last hold ends.
class Interruptible {
 public:
  virtual ~Interruptible() = default;
  virtual void lastWrite() = 0;
};

void writeOutOnInterrupt(Interruptible& output);
// The outputs are written out, and go with the process's end: an interrupt
// from now on ends the process without them.
void outputsWrittenOut();
// From a signal handler.
void interruptRun(int signal);
// While deferred, an interrupt is only noted (interruptPending()). Ending
// the deferral ends the run at once if an interrupt came meanwhile.
void deferInterrupts(bool deferred);
// Where an interrupt comes on a thread of its own (Ctrl+C on Windows), the
// platform's default ends the process at once, unless this holds as well:
// then it is deferred as a signal is. A restore asks for it, as it must
// stop between two entries.
void deferConsoleInterrupts(bool deferred);
// From such a thread: while console interrupts are deferred, notes
// `signal` and waits for the main thread to end the run. Returns when
// they are not (the caller leaves the interrupt to the default).
void interruptFromConsole(int signal);
// Ends the run by the interrupt noted: every output writes out its whole
// lines, and the process ends by the signal.
[[noreturn]] void interruptNow();
// Nonzero once an interrupt is noted and waits (for a hold to end, or for
// the sweep to stop): a write that would block gives up then, and leaves
// the rest to the interrupt.
const volatile std::sig_atomic_t& interruptPending();
// Set with interruptPending(): the stop every sweep is given unless its
// driver gives another.
StopToken& interruptToken();

// Called once the outputs are written out, just before the process ends by
// `signal`: where other processes must hear of it (dustr-mpi). Must be
// safe in a signal handler. Null: none.
void beforeEndBySignal(void (*lastWords)(int signal));

// Per platform: handlers for every signal that would end the process and
// can be caught, the end of the process by such a signal, and the worker
// threads' part (they leave every such signal to the main thread, and
// holds on them hold nothing).
void installInterruptHandlers();
[[noreturn]] void endBySignal(int signal);
void blockInterruptsInThisThread();
// The platform-neutral half of blockInterruptsInThisThread().
void leaveInterruptsToTheMainThread();
