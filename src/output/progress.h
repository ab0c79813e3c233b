// A status line on standard error, when that is a terminal, while a long
// sweep runs: how many directories were scanned (and, after a few seconds,
// how many a second), how many removed, found or previewed, and where the
// sweep is. It shows once the run has gone on for about a second, is
// redrawn at most ten times a second, steps aside for every write of output
// that shows on the same terminal (it observes only those outputs), and is
// erased at the end. It shows the run's tally; standard output is not
// touched.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>

#include "base/interrupts.h"
#include "engine/report.h"
#include "output/output_journal.h"

// Standard error as a terminal. Per platform; write() may be called from a
// signal handler.
class StatusTerminal {
 public:
  virtual ~StatusTerminal() = default;
  virtual int width() = 0;
  virtual void write(const char* bytes, std::size_t size) = 0;
};

// Null when standard error is not a terminal.
StatusTerminal* statusTerminal();

class Progress final : public Report, public OutputObserver, public Interruptible {
 public:
  // `counts`: the tally's, which has counted each event before this sees it.
  Progress(StatusTerminal& terminal, const Counts& counts);

  void record(const Event& event) override;
  void beforeWrite() override;
  void finish() { beforeWrite(); }
  // An interrupt ends the run: the line goes, as at any end.
  void lastWrite() override { beforeWrite(); }

 private:
  static constexpr std::size_t kMostColumns = 400;
  using Clock = std::chrono::steady_clock;

  void draw(const char* path, std::size_t size, Clock::duration elapsed);

  StatusTerminal& terminal_;
  const Counts& counts_;
  Clock::time_point start_;
  Clock::time_point lastDrawn_;
  volatile std::sig_atomic_t shownColumns_ = 0;
};
