/*
 * Gives each line a thread that polls its devices one after another, so a slow line holds up no
 * other; poll_round is shared by the threads and may run on several at once.
 */
#include "collector/poll_scheduler.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

// Cycles start every interval_s; a cycle that overran starts the next one
// at once rather than trying to catch up.
void poll_line(const Line& line, int cycles, const StopSignal& stop, const PollRound& poll_round) {
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(line.config.interval_s));
  auto next = Clock::now();
  for (int cycle = 0; cycles == 0 || cycle < cycles; ++cycle) {
    if (!stop.sleep_until(next)) return;
    const auto started = Clock::now();
    for (DeviceContext* context : line.devices) {
      if (stop.requested()) return;
      poll_round(*context);
    }
    // With an interval of 10 s, a cycle that took 4 s is followed 6 s later; one that took 13 s is
    // followed at once.
    next = std::max(started + interval, Clock::now());
  }
}

}  // namespace

void poll_lines(const std::vector<std::unique_ptr<Line>>& lines, int cycles, const StopSignal& stop,
                const PollRound& poll_round) {
  std::vector<std::thread> threads;
  for (const auto& line : lines) {
    threads.emplace_back(
        [&line, cycles, &stop, &poll_round] { poll_line(*line, cycles, stop, poll_round); });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace collector
