// An output sink that keeps what a journal writes, for the unit tests; it
// may pass for a terminal.
#pragma once

#include <string>

#include "output/output_journal.h"

class StringSink final : public OutputSink {
 public:
  explicit StringSink(bool terminal = false) : terminal_(terminal) {}
  long write(const char* bytes, std::size_t size) override {
    text.append(bytes, size);
    return static_cast<long>(size);
  }
  bool waitWritable(int, const volatile std::sig_atomic_t*) override { return true; }
  std::size_t atomicSize() const override { return 0; }
  bool interactive() const override { return terminal_; }
  bool onStatusTerminal() const override { return terminal_; }
  std::string text;

 private:
  bool terminal_;
};
