#include "output_journal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    volatile std::sig_atomic_t done = 0;
    writeOut(text, static_cast<std::size_t>(length), done, -1, &pendingSignal_);
  }
  std::free(text);
}

bool OutputJournal::flush() {
  Hold hold(*this);
  bool out = writeOut(buffer_, static_cast<std::size_t>(committed_), written_, -1,
                      &pendingSignal_);
  // Stopped by a signal, the rest is left to the interrupt.
  if (out || failed_) {
    committed_ = 0;
    written_ = 0;
  }
  return !failed_;
}

void OutputJournal::release() {
  held_ = held_ - 1;
  if (held_ == 0 && pendingSignal_ != 0) interrupt(pendingSignal_);
}

void OutputJournal::interrupt(int signal) {
  if (ending_) return;
  if (held_ > 0) {
    pendingSignal_ = signal;
    return;
  }
  ending_ = 1;
  writeOut(buffer_, static_cast<std::size_t>(committed_), written_,
           kLastWaitMilliseconds, nullptr);
  endBySignal(signal);
}

// How much of `bytes` one write should take: whole lines, no more than the
// sink takes whole, so that an interrupt between writes never leaves part
// of a line out; a longer line goes in one write of its own.
std::size_t OutputJournal::chunkAt(const char* bytes, std::size_t size) const {
  std::size_t most = sink_.atomicSize();
  if (most == 0 || size <= most) return size;
  for (std::size_t end = most; end > 0; end--) {
    if (bytes[end - 1] == '\n') return end;
  }
  const void* newline = std::memchr(bytes, '\n', size);
  return newline ? static_cast<const char*>(newline) - bytes + 1 : size;
}

// Writes bytes[done, size). False when the output failed, when `stop` came
// first, or when the output stayed blocked for `waitMilliseconds`. Part of
// a line that is out is finished if it can be, `stop` or not.
bool OutputJournal::writeOut(const char* bytes, std::size_t size,
                             volatile std::sig_atomic_t& done, int waitMilliseconds,
                             const volatile std::sig_atomic_t* stop) {
  while (static_cast<std::size_t>(done) < size) {
    std::size_t at = static_cast<std::size_t>(done);
    bool ready = sink_.waitWritable(waitMilliseconds, stop);
    if (!ready && stop && *stop && at > 0 && bytes[at - 1] != '\n') {
      ready = sink_.waitWritable(kLastWaitMilliseconds, nullptr);
    }
    if (!ready) return false;
    if (observer_) observer_->beforeWrite();
    long wrote = sink_.write(bytes + at, chunkAt(bytes + at, size - at));
    if (wrote < 0) {
      failed_ = true;
      return false;
    }
    done = static_cast<std::sig_atomic_t>(at + static_cast<std::size_t>(wrote));
  }
  return true;
}
