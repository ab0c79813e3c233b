// The events of one walk, kept in order for a reader on another thread: the
// parallel sweep's walks record here, and the thread that writes the output
// reads them back in the sequential sweep's order. Where a walk handed a
// subtree to another thread, its log holds a mark, the subtree's id, and
// the subtree's own log is read there. An id, not a pointer: a log can be
// read by another process than the one that wrote it.
//
// One thread records at a time, one reads; records are never moved once
// written, so the reader needs no lock, only what was published.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/growable.h"
#include "engine/report.h"

// Which subtree handed over a mark stands for: the schedule numbers them.
using SubtreeId = std::uint64_t;

class EventLog final : public Report {
 public:
  EventLog() = default;
  ~EventLog() override;
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Writer's side. Each record is published when it is whole.
  void record(const Event& event) override;
  // The events of `subtree`, in its own log, come here.
  void mark(SubtreeId subtree);
  // Nothing more comes: the reader may go past the end.
  void close();

  // Reader's side.
  enum class Next { event, mark, wait, end };
  // The next record: an event (its path stays good until the next call), a
  // mark, nothing yet, or the end of a closed log.
  Next next(Event& event, SubtreeId& mark);
  // Waits until the end comes, at most `most`.
  void wait(std::chrono::milliseconds most);
  // Whether nothing more comes.
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // What all logs hold, in bytes, not yet read back.
  static std::int64_t heldBytes() { return held_.load(std::memory_order_relaxed); }

 private:
  struct Chunk;

  char* room(std::size_t size);
  void publish(std::size_t size);
  bool hasNews();

  std::atomic<Chunk*> head_{nullptr};  // the first chunk, once there is one
  Chunk* first_ = nullptr;  // the reader's
  Chunk* last_ = nullptr;   // the writer's
  std::size_t readAt_ = 0;  // in first_
  std::atomic<bool> closed_{false};
  Growable<char> written_;  // the writer's last path
  Growable<char> read_;     // the reader's
  static std::atomic<std::int64_t> held_;
};
