// history_keep_days: the rows saved longer ago are removed, so that a
// board's card does not fill up. A thread of its own makes a pass at the
// start of a run and every hour after; a pass removes the oldest rows
// first, in small batches, and holds the history for one batch at a time,
// so that rounds go on between the batches. The batches are the history
// writer's, in turn with the rounds' rows.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "collector/history_writer.h"
#include "collector/host_lock.h"

namespace collector {

class HistoryRetention {
 public:
  // Starts the thread; output_lock is held for its log lines (see
  // Station's host lock).
  HistoryRetention(HistoryWriter& history, HostLock& output_lock, double keep_days,
                   const std::atomic<bool>& stop);
  // Ends the thread, within 100 ms or one batch.
  ~HistoryRetention();
  HistoryRetention(const HistoryRetention&) = delete;
  HistoryRetention& operator=(const HistoryRetention&) = delete;

 private:
  void run();
  void pass();
  int remove_batch(const std::string& cutoff);
  // False when the thread is to end first.
  bool pause(std::chrono::steady_clock::duration length) const;

  HistoryWriter& history_;
  HostLock& output_lock_;
  double keep_days_;
  const std::atomic<bool>& stop_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace collector
