// When rounds run: each line on a thread of its own, a poll cycle of one
// round per device on the line every interval_s, until the cycles are done
// or a stop is requested. A unit that is down sits out the cycles until
// its next try is due.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "collector/common/stop_signal.h"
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
};

// Runs `cycles` poll cycles on every line (0: until a stop is requested)
// and returns once every line's thread has ended. A stop ends the wait for
// the next cycle at once, and a cycle before its next round.
PollTotals poll_lines(const std::vector<std::unique_ptr<Line>>& lines, int cycles,
                      const StopSignal& stop, const PollRound& poll_round,
                      const CycleEnd& cycle_end);

}  // namespace collector
