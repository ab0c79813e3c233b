// The events of a subtree walked on another rank, as they cross to the
// rank that handed it over: one after the other in a batch of bytes, each
// path kept as the bytes it shares with the one before and those it adds,
// as a walk's log keeps them (engine/event_log.h). A batch stands alone:
// its first path shares nothing. The ranks of one job run one build of
// dustr-mpi on one kind of machine, so integers go as varints without
// further care for their order.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/report.h"

class EventWriter {
 public:
  // Appends `event` to the batch.
  void add(const Event& event);
  // The batch, and a new one begun.
  std::vector<char> take();
  std::size_t size() const { return batch_.size(); }

 private:
  std::vector<char> batch_;
  std::vector<char> last_;  // the path before, in this batch
};

class EventReader {
 public:
  EventReader(const char* bytes, std::size_t size) : at_(bytes), end_(bytes + size) {}
  // The next event of the batch (its path stays good until the next call);
  // false at its end, or where the bytes make no event.
  bool next(Event& event);

 private:
  const char* at_;
  const char* end_;
  std::vector<char> path_;
};
