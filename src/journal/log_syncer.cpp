/*
 * Runs the syncer's thread, which wakes each second, or when stop() notifies, and syncs the file
 * only if wrote() set the flag since the last sync began. stop() joins the thread and reports the
 * first failed sync.
 */
#include "journal/log_syncer.h"

#include <chrono>
#include <system_error>

#include "base/interrupts.h"

void LogSyncer::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
  try {
    // When no thread starts, `thread_` stays unjoinable, so stop() joins nothing and returns 0.
    thread_ = std::thread([this] { syncEverySecond(); });
  } catch (const std::system_error&) {
    // Made durable at the end alone.
  }
}

int LogSyncer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void LogSyncer::syncEverySecond() {
  blockInterruptsInThisThread();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::seconds(1));
    if (!written_.exchange(false, std::memory_order_relaxed)) continue;
    // The sync runs unlocked so that stop() can set `stopping_` and notify meanwhile.
    lock.unlock();
    int error = file_.sync();
    lock.lock();
    if (error && !error_) error_ = error;
  }
}
