// When rounds run: each line on a thread of its own, a poll cycle of one
// round per device on the line every interval_s, until the cycles are done
// or a stop is asked for.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "collector/device_context.h"

namespace collector {

using PollRound = std::function<void(DeviceContext&)>;

// Runs `cycles` poll cycles on every line (0: until stop is set) and
// returns once every line's thread has ended; a stop is seen within 100 ms
// and ends a cycle before its next round.
void poll_lines(const std::vector<std::unique_ptr<Line>>& lines, int cycles,
                const std::atomic<bool>& stop, const PollRound& poll_round);

}  // namespace collector
