// The run's output: whole lines gathered in one buffer and written out when
// it fills, after every line on a terminal, and at the end. An interrupt
// writes out the lines completed so far, never part of one, and then ends
// the process by the same signal, promptly even when nobody reads the
// output: lines that can't be written then are lost, whole.
#pragma once

#include <csignal>
#include <cstdarg>
#include <cstddef>

// Where the bytes go. Every call must be safe in a signal handler.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Writes some of `bytes`: how many, or -1 when the output failed.
  virtual long write(const char* bytes, std::size_t size) = 0;
  // Waits until a write of atomicSize() bytes would not block, for at most
  // `milliseconds` (-1: no limit). False when the time ran out, or when
  // `stop` is set, or becomes set by a signal, first.
  virtual bool waitWritable(int milliseconds, const volatile std::sig_atomic_t* stop) = 0;
  // The most bytes one write takes whole or not at all (a pipe's PIPE_BUF);
  // 0 when any size is written whole.
  virtual std::size_t atomicSize() const = 0;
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
  // Once interrupted, how long the output may stay blocked before the rest
  // is given up.
  static constexpr int kLastWaitMilliseconds = 200;

  void release();
  void writeLongLine(const char* format, std::va_list args);
  bool writeOut(const char* bytes, std::size_t size, volatile std::sig_atomic_t& done,
                int waitMilliseconds, const volatile std::sig_atomic_t* stop);
  std::size_t chunkAt(const char* bytes, std::size_t size) const;

  OutputSink& sink_;
  OutputObserver* observer_ = nullptr;
  bool failed_ = false;
  volatile std::sig_atomic_t held_ = 0;
  volatile std::sig_atomic_t pendingSignal_ = 0;
  volatile std::sig_atomic_t ending_ = 0;
  volatile std::sig_atomic_t committed_ = 0;  // buffer_[0, committed_) is whole lines
  volatile std::sig_atomic_t written_ = 0;    // buffer_[0, written_) is out
  char buffer_[kSize];
};

// Per platform: standard output, the handlers that hand every signal that
// would end the process to the journal, and the end of the process by such
// a signal.
OutputSink& standardOutput();
void installInterruptHandlers(OutputJournal& journal);
[[noreturn]] void endBySignal(int signal);
// Leaves interrupts to the main thread, which holds the journal.
void blockInterruptsInThisThread();
