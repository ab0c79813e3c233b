// An output sink that keeps what the journal writes, for the unit tests.
#pragma once

#include <string>

#include "output_journal.h"

class StringSink final : public OutputSink {
 public:
  bool write(const char* bytes, std::size_t size) override {
    text.append(bytes, size);
    return true;
  }
  bool interactive() const override { return false; }
  std::string text;
};
