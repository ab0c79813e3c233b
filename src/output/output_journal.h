// An output of the run: whole lines gathered in one buffer and written out
// when it fills, after every line on a terminal, and at the end. An
// interrupt writes out the lines completed so far, never part of one,
// promptly even when nobody reads the output: lines that can't be written
// then are lost, whole.
#pragma once

#include <csignal>
#include <cstdarg>
#include <cstddef>

#include "base/interrupts.h"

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
  // Whether what is written here shows on the terminal that standard error
  // is, where a status line may be drawn.
  virtual bool onStatusTerminal() const = 0;
};

// Told before every write, so that a status line elsewhere on the same
// terminal can step aside. May be called from a signal handler.
class OutputObserver {
 public:
  virtual ~OutputObserver() = default;
  virtual void beforeWrite() = 0;
};

class OutputJournal final : public Interruptible {
 public:
  // `recordEnd` ends every record: a line feed, or NUL for a list of paths.
  explicit OutputJournal(OutputSink& sink, char recordEnd = '\n')
      : sink_(sink), end_(recordEnd) {}
  void observe(OutputObserver* observer) { observer_ = observer; }
  OutputJournal(const OutputJournal&) = delete;
  OutputJournal& operator=(const OutputJournal&) = delete;

  // Appends one or more whole lines; the format ends in "\n".
  void line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends `size` bytes that end a record (a line, or a path and its NUL).
  void record(const char* bytes, std::size_t size);
  // Appends one record made of `count` pieces, in order.
  struct Piece {
    const char* bytes;
    std::size_t size;
  };
  void record(const Piece* pieces, std::size_t count);
  // Writes out what is buffered. False once any output could not be written.
  bool flush();
  bool failed() const { return failed_; }
  bool interactive() const { return sink_.interactive(); }
  bool onStatusTerminal() const { return sink_.onStatusTerminal(); }

  void lastWrite() override;

 private:
  static constexpr std::size_t kSize = 1 << 16;
  // Once interrupted, how long the output may stay blocked before the rest
  // is given up.
  static constexpr int kLastWaitMilliseconds = 200;

  void writeLongRecord(const char* bytes, std::size_t size);
  bool writeOut(const char* bytes, std::size_t size, volatile std::sig_atomic_t& done,
                int waitMilliseconds, const volatile std::sig_atomic_t* stop);
  std::size_t chunkAt(const char* bytes, std::size_t size) const;

  OutputSink& sink_;
  OutputObserver* observer_ = nullptr;
  bool failed_ = false;
  // Interrupted, the output stayed blocked past the last wait: the rest is
  // given up, and nothing more waits for it.
  volatile std::sig_atomic_t givenUp_ = 0;
  char end_;
  volatile std::sig_atomic_t committed_ = 0;  // buffer_[0, committed_) is whole records
  volatile std::sig_atomic_t written_ = 0;    // buffer_[0, written_) is out
  char buffer_[kSize];
};

// Per platform: standard output and standard error.
OutputSink& standardOutput();
OutputSink& standardError();
// Per platform: the file `path`, made or emptied, for --output; null when
// it can't be (errno-style `error`, for strerror). One a process.
OutputSink* fileOutput(const char* path, int& error);

// A sink written as a file is, whatever it is: where a launcher stands
// between the program and the user, what the program sees as a terminal
// may be the launcher's, not the user's.
class NoTerminal final : public OutputSink {
 public:
  explicit NoTerminal(OutputSink& sink) : sink_(sink) {}
  long write(const char* bytes, std::size_t size) override { return sink_.write(bytes, size); }
  bool waitWritable(int milliseconds, const volatile std::sig_atomic_t* stop) override {
    return sink_.waitWritable(milliseconds, stop);
  }
  std::size_t atomicSize() const override { return sink_.atomicSize(); }
  bool interactive() const override { return false; }
  bool onStatusTerminal() const override { return false; }

 private:
  OutputSink& sink_;
};
