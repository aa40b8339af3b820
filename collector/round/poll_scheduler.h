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

namespace collector {

using PollRound = std::function<void(DeviceContext&)>;
// On the line's thread after each of its cycles.
using CycleEnd = std::function<void(Line&)>;

// Runs `cycles` poll cycles on every line (0: until a stop is requested)
// and returns once every line's thread has ended, with the most cycles a
// line began. A stop ends the wait for the next cycle at once, and a
// cycle before its next round.
int poll_lines(const std::vector<std::unique_ptr<Line>>& lines, int cycles, const StopSignal& stop,
               const PollRound& poll_round, const CycleEnd& cycle_end);

}  // namespace collector
