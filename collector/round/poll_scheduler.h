// When rounds run: each line on a thread of its own, a poll cycle of one
// round per device on the line every interval_s, until its cycles are done
// or its stop (its own, or the run's) is requested. A unit that is down
// sits out the cycles until its next try is due. Lines start and stop on
// their own, so that a reload touches only the lines it changes.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "collector/common/wakeup.h"
#include "collector/round/device_context.h"
#include "collector/round/round_outcome.h"

namespace collector {

using PollRound = std::function<RoundOutcome(DeviceContext&)>;
// On the line's thread after each of its cycles.
using CycleEnd = std::function<void(Line&)>;

struct PollTotals {
  // The most poll cycles a line began.
  int cycles = 0;
  // Over every line.
  int completed_rounds = 0;

  // Another line's.
  PollTotals& operator+=(const PollTotals& line);
};

class LinePoller {
 public:
  // Starts the line's thread: `cycles` poll cycles (0: until its stop).
  // `ended` is requested once the thread has ended. A stop ends the wait
  // for the next cycle at once, and a cycle before its next round.
  LinePoller(Line& line, int cycles, PollRound poll_round, CycleEnd cycle_end, Wakeup& ended);
  // Stops the line, as stop() does.
  ~LinePoller();
  LinePoller(const LinePoller&) = delete;
  LinePoller& operator=(const LinePoller&) = delete;

  // Whether the thread has ended (its cycles done, or its stop).
  bool ended() const { return ended_; }
  // Requests the line's stop, waits for its thread and returns what it
  // did; once.
  PollTotals stop();

 private:
  Line& line_;
  PollTotals totals_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace collector
