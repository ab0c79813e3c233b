/*
 * Replays the walks' logs as one stream, keeping a stack of logs being read: a mark pushes its
 * subtree's log so that log's events come in place of the mark, and an end pops it. When a log has
 * nothing yet, Pacing is asked to wait; an interrupt switches to drain(), which passes on what was
 * recorded.
 */
#include "engine/replay.h"

bool Replay::run(Report& report, EventLog& root) {
  reading_.clear();
  reading_.push_back(Reading{&root, nullptr});
  while (!reading_.empty()) {
    if (stop_.requested()) {
      drain(report);
      return false;
    }
    Reading& at = reading_.back();
    Event event{EventKind::summary};
    SubtreeId mark = 0;
    // Only the top of the stack is read, so a parent's log resumes only after its subtree's log
    // has ended.
    switch (at.log->next(event, mark)) {
      case EventLog::Next::event:
        report.record(event);
        break;
      case EventLog::Next::mark: {
        Subtree* subtree = pacing_.subtreeOf(mark);
        pacing_.reached(*subtree);
        // The stack entry takes ownership, so popping it on end frees the subtree.
        reading_.push_back(Reading{&subtree->log, std::unique_ptr<Subtree>(subtree)});
        break;
      }
      case EventLog::Next::end:
        reading_.pop_back();
        break;
      case EventLog::Next::wait:
        if (!pacing_.waitFor(*at.log, at.subtree.get())) {
          drain(report);
          return false;
        }
        break;
    }
    pacing_.read();
  }
  return true;
}

// From where the output stands, every event recorded goes on; a log that
// is not done is left where its events end.
void Replay::drain(Report& report) {
  // Walks are stopped first, so their handed-over branches reach the logs before draining.
  pacing_.stop();
  while (!reading_.empty()) {
    Event event{EventKind::summary};
    SubtreeId mark = 0;
    switch (reading_.back().log->next(event, mark)) {
      case EventLog::Next::event:
        report.record(event);
        break;
      case EventLog::Next::mark: {
        Subtree* subtree = pacing_.subtreeOf(mark);
        reading_.push_back(Reading{&subtree->log, std::unique_ptr<Subtree>(subtree)});
        break;
      }
      // A log that is not done is popped, except a subtree's log for which Pacing says to look
      // again.
      case EventLog::Next::wait:
        if (reading_.back().subtree && pacing_.drainWaits(*reading_.back().log,
                                                          *reading_.back().subtree)) {
          break;
        }
        reading_.pop_back();
        break;
      case EventLog::Next::end:
        reading_.pop_back();
        break;
    }
  }
}
