#include "output/output_journal.h"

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
      committed_ = static_cast<std::sig_atomic_t>(used + length);
      if (sink_.interactive()) flush();
      return;
    }
    if (used == 0 || retried) break;
    flush();
  }
  // Longer than the whole buffer.
  std::va_list args;
  va_start(args, format);
  std::va_list counting;
  va_copy(counting, args);
  int length = std::vsnprintf(nullptr, 0, format, counting);
  va_end(counting);
  char* text = length < 0 ? nullptr : static_cast<char*>(std::malloc(length + 1));
  if (text) {
    std::vsnprintf(text, length + 1, format, args);
    writeLongRecord(text, static_cast<std::size_t>(length));
    std::free(text);
  } else {
    failed_ = true;
  }
  va_end(args);
}

void OutputJournal::record(const char* bytes, std::size_t size) {
  Piece whole{bytes, size};
  record(&whole, 1);
}

void OutputJournal::record(const Piece* pieces, std::size_t count) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; i++) size += pieces[i].size;
  std::size_t used = static_cast<std::size_t>(committed_);
  if (used + size > kSize && used > 0) {
    flush();
    used = static_cast<std::size_t>(committed_);
  }
  if (used + size > kSize && count == 1) {
    writeLongRecord(pieces[0].bytes, size);
    return;
  }
  char* at = buffer_ + used;
  char* whole = nullptr;
  if (used + size > kSize) {
    whole = at = static_cast<char*>(std::malloc(size));
    if (!whole) {
      failed_ = true;
      return;
    }
  }
  for (std::size_t i = 0; i < count; i++) {
    if (pieces[i].size == 0) continue;
    std::memcpy(at, pieces[i].bytes, pieces[i].size);
    at += pieces[i].size;
  }
  if (whole) {
    writeLongRecord(whole, size);
    std::free(whole);
    return;
  }
  committed_ = static_cast<std::sig_atomic_t>(used + size);
  if (sink_.interactive()) flush();
}

// A record longer than the room left goes straight out, after the buffer.
// Where an interrupt stops that, the run ends at its next step, and the
// record tells of a step already taken (a directory removed): the buffer
// and the record go out now as the interrupt writes the rest, so that the
// record is not lost.
void OutputJournal::writeLongRecord(const char* bytes, std::size_t size) {
  InterruptHold hold;
  flush();
  volatile std::sig_atomic_t done = 0;
  if (committed_ == 0 && writeOut(bytes, size, done, -1, &interruptPending())) return;
  if (failed_) return;
  lastWrite();
  if (givenUp_) return;
  committed_ = 0;
  written_ = 0;
  if (!writeOut(bytes, size, done, kLastWaitMilliseconds, nullptr)) givenUp_ = 1;
}

bool OutputJournal::flush() {
  InterruptHold hold;
  bool out = writeOut(buffer_, static_cast<std::size_t>(committed_), written_, -1,
                      &interruptPending());
  // Stopped by a signal, the rest is left to the interrupt.
  if (out || failed_) {
    committed_ = 0;
    written_ = 0;
  }
  return !failed_;
}

void OutputJournal::lastWrite() {
  if (givenUp_) return;
  if (!writeOut(buffer_, static_cast<std::size_t>(committed_), written_,
                kLastWaitMilliseconds, nullptr)) {
    givenUp_ = 1;
  }
}

// How much of `bytes` one write should take: whole records, no more than
// the sink takes whole, so that an interrupt between writes never leaves
// part of a record out; a longer record goes in one write of its own.
std::size_t OutputJournal::chunkAt(const char* bytes, std::size_t size) const {
  std::size_t most = sink_.atomicSize();
  if (most == 0 || size <= most) return size;
  for (std::size_t end = most; end > 0; end--) {
    if (bytes[end - 1] == end_) return end;
  }
  const void* end = std::memchr(bytes, end_, size);
  return end ? static_cast<const char*>(end) - bytes + 1 : size;
}

// Writes bytes[done, size). False when the output failed, when `stop` came
// first, or when the output stayed blocked for `waitMilliseconds`. Part of
// a record that is out is finished if it can be, `stop` or not.
bool OutputJournal::writeOut(const char* bytes, std::size_t size,
                             volatile std::sig_atomic_t& done, int waitMilliseconds,
                             const volatile std::sig_atomic_t* stop) {
  while (static_cast<std::size_t>(done) < size) {
    std::size_t at = static_cast<std::size_t>(done);
    bool ready = sink_.waitWritable(waitMilliseconds, stop);
    if (!ready && stop && *stop && at > 0 && bytes[at - 1] != end_) {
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
