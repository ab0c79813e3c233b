#include "output_journal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void OutputJournal::line(const char* format, ...) {
  for (bool retried = false;; retried = true) {
    std::size_t used = static_cast<std::size_t>(committed_);
    std::va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer_ + used, kSize - used, format, args);
    va_end(args);
    if (length < 0) {
      failed_ = true;
      return;
    }
    if (used + static_cast<std::size_t>(length) < kSize) {
      if (observer_) observer_->lineAdded(buffer_ + used);
      committed_ = static_cast<std::sig_atomic_t>(used + length);
      if (sink_.interactive()) flush();
      return;
    }
    if (used == 0 || retried) break;
    flush();
  }
  std::va_list args;
  va_start(args, format);
  writeLongLine(format, args);
  va_end(args);
}

// A line longer than the whole buffer goes straight out, after the buffer.
void OutputJournal::writeLongLine(const char* format, std::va_list args) {
  flush();
  std::va_list counting;
  va_copy(counting, args);
  int length = std::vsnprintf(nullptr, 0, format, counting);
  va_end(counting);
  char* text = length < 0 ? nullptr : static_cast<char*>(std::malloc(length + 1));
  if (!text) {
    failed_ = true;
    return;
  }
  std::vsnprintf(text, length + 1, format, args);
  if (observer_) observer_->lineAdded(text);
  {
    Hold hold(*this);
    if (!write(text, static_cast<std::size_t>(length))) failed_ = true;
  }
  std::free(text);
}

bool OutputJournal::flush() {
  Hold hold(*this);
  if (committed_ > 0 && !write(buffer_, static_cast<std::size_t>(committed_))) {
    failed_ = true;
  }
  committed_ = 0;
  return !failed_;
}

void OutputJournal::release() {
  held_ = held_ - 1;
  if (held_ == 0 && pendingSignal_ != 0) interrupt(pendingSignal_);
}

void OutputJournal::interrupt(int signal) {
  if (held_ > 0) {
    pendingSignal_ = signal;
    return;
  }
  if (committed_ > 0) write(buffer_, static_cast<std::size_t>(committed_));
  endBySignal(signal);
}

bool OutputJournal::write(const char* bytes, std::size_t size) {
  if (observer_) observer_->beforeWrite();
  return sink_.write(bytes, size);
}
