#include "collector/line/line_pace.h"

#include <algorithm>

namespace collector {

// A cycle may take a while longer than its interval (many units, a slow
// line), so its own recent median counts too; three of them leave room
// for a cycle whose units all timed out.
std::chrono::duration<double> stalled_after(const LinePace& pace) {
  const double expected = std::max(pace.interval_s, pace.median_cycle_s);
  return std::chrono::duration<double>(3 * expected + std::max(pace.timeout_s, pace.backoff_s));
}

bool line_stalled(const LinePace& pace, std::chrono::steady_clock::duration since_last_cycle) {
  return since_last_cycle > stalled_after(pace);
}

}  // namespace collector
