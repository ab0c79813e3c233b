// An output sink that keeps what the journal writes, for the unit tests.
#pragma once

#include <string>

#include "output_journal.h"

class StringSink final : public OutputSink {
 public:
  long write(const char* bytes, std::size_t size) override {
    text.append(bytes, size);
    return static_cast<long>(size);
  }
  bool waitWritable(int, const volatile std::sig_atomic_t*) override { return true; }
  std::size_t atomicSize() const override { return 0; }
  bool interactive() const override { return false; }
  std::string text;
};
