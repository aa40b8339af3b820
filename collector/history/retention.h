// history_keep_days: the rows saved longer ago are removed, so that a
// board's card does not fill up; for a broker, only the rounds it had or
// that its bound passed over, so that none is lost to an outage longer
// than the days kept. A thread of its own makes a pass at the start of a
// run and every hour after; a pass removes each device's oldest rows
// first, in small batches, and holds the history for one batch at a time,
// so that rounds go on between the batches. The batches are the history
// writer's, in turn with the rounds' rows.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "collector/common/host_lock.h"
#include "collector/history/writer.h"

namespace collector {

class HistoryRetention {
 public:
  // Starts the thread; host_lock is held for its log lines (see
  // collector/common/log.h).
  HistoryRetention(HistoryWriter& history, HostLock& host_lock, double keep_days,
                   RemovableRows removable, const std::atomic<bool>& stop);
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
  HostLock& host_lock_;
  double keep_days_;
  RemovableRows removable_;
  const std::atomic<bool>& stop_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace collector
