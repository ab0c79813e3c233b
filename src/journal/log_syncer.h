// Makes the restore log's file durable at least once a second while the
// run goes on, from a thread of its own: a crash then loses at most the
// last second's records, and no removal waits for the disk.
//
// wrote() is safe from every thread; start() and stop() are called by the
// thread that opens and finishes the log.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "journal/log_file.h"

class LogSyncer {
 public:
  explicit LogSyncer(LogFile& file) : file_(file) {}
  ~LogSyncer() { stop(); }
  LogSyncer(const LogSyncer&) = delete;
  LogSyncer& operator=(const LogSyncer&) = delete;

  // Starts the thread. Without one (none could be started) the file is
  // made durable when the log is finished alone.
  void start();
  // Something was appended: it is made durable within the second.
  void wrote() { written_.store(true, std::memory_order_relaxed); }
  // Ends the thread: 0, or the code of the first of its syncs that failed.
  int stop();

 private:
  void syncEverySecond();

  LogFile& file_;
  std::atomic<bool> written_{false};  // since the last sync began
  std::mutex mutex_;                  // guards what follows
  std::condition_variable wake_;
  std::thread thread_;
  bool stopping_ = false;
  int error_ = 0;
};
