// The run's output: whole lines gathered in one buffer and written out when
// it fills, after every line on a terminal, and at the end. An interrupt
// writes out the lines completed so far, never part of one, and then ends
// the process by the same signal.
#pragma once

#include <csignal>
#include <cstdarg>
#include <cstddef>

// Where the bytes go. write() must be safe to call from a signal handler.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual bool write(const char* bytes, std::size_t size) = 0;
  // A terminal: lines go out one by one.
  virtual bool interactive() const = 0;
};

// Told of every line and of every write, so that a status line elsewhere on
// the same terminal can count the lines and step aside for them.
// beforeWrite() may be called from a signal handler.
class OutputObserver {
 public:
  virtual ~OutputObserver() = default;
  virtual void lineAdded(const char* line) = 0;
  virtual void beforeWrite() = 0;
};

class OutputJournal {
 public:
  explicit OutputJournal(OutputSink& sink) : sink_(sink) {}
  void observe(OutputObserver* observer) { observer_ = observer; }
  OutputJournal(const OutputJournal&) = delete;
  OutputJournal& operator=(const OutputJournal&) = delete;

  // Appends one or more whole lines; the format ends in "\n".
  void line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes out what is buffered. False once any output could not be written.
  bool flush();
  bool failed() const { return failed_; }

  // While a Hold lives, an interrupt waits: a removal and its line belong
  // together, and a flush must not be written twice.
  class Hold {
   public:
    explicit Hold(OutputJournal& journal) : journal_(journal) {
      journal_.held_ = journal_.held_ + 1;
    }
    ~Hold() { journal_.release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    OutputJournal& journal_;
  };

  // From the interrupt handler: writes the completed lines out and ends the
  // process by `signal`, or, while held, leaves that to the end of the hold.
  void interrupt(int signal);

 private:
  static constexpr std::size_t kSize = 1 << 16;

  void release();
  void writeLongLine(const char* format, std::va_list args);

  bool write(const char* bytes, std::size_t size);

  OutputSink& sink_;
  OutputObserver* observer_ = nullptr;
  bool failed_ = false;
  volatile std::sig_atomic_t held_ = 0;
  volatile std::sig_atomic_t pendingSignal_ = 0;
  volatile std::sig_atomic_t committed_ = 0;  // buffer_[0, committed_) is whole lines
  char buffer_[kSize];
};

// Per platform: standard output, the handlers that hand SIGINT, SIGTERM and
// SIGHUP to the journal, and the end of the process by such a signal.
OutputSink& standardOutput();
void installInterruptHandlers(OutputJournal& journal);
[[noreturn]] void endBySignal(int signal);
// Leaves interrupts to the main thread, which holds the journal.
void blockInterruptsInThisThread();
