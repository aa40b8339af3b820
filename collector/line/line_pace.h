// When a line counts as stalled: it has not completed a poll cycle within
// three of its expected cycles (the larger of its interval and the median
// of its recent cycles' durations) plus its time-out, or the back-off it
// is in when that is longer. The health endpoint judges by this rule, and
// the service's watchdog is to judge by the same one.
#pragma once

#include <chrono>

namespace collector {

struct LinePace {
  double interval_s = 0;
  // Of the line's recent cycles; 0 before its first.
  double median_cycle_s = 0;
  double timeout_s = 0;
  // The wait before the line's next connection attempt; 0 while it is
  // connected.
  double backoff_s = 0;
};

// How long after its last completed cycle (or its start) the line is
// stalled.
std::chrono::duration<double> stalled_after(const LinePace& pace);
bool line_stalled(const LinePace& pace, std::chrono::steady_clock::duration since_last_cycle);

}  // namespace collector
