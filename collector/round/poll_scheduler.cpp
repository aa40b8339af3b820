#include "collector/round/poll_scheduler.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

// Cycles start every interval_s; a cycle that overran starts the next one
// at once rather than trying to catch up. Returns the cycles it began.
int poll_line(Line& line, int cycles, const StopSignal& stop, const PollRound& poll_round,
              const CycleEnd& cycle_end) {
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(line.config.interval_s));
  auto next = Clock::now();
  int begun = 0;
  while ((cycles == 0 || begun < cycles) && stop.sleep_until(next)) {
    ++begun;
    const auto started = Clock::now();
    for (DeviceContext* context : line.devices) {
      if (stop.requested()) return begun;
      if (context->health.due(Clock::now())) poll_round(*context);
    }
    cycle_end(line);
    next = std::max(started + interval, Clock::now());
  }
  return begun;
}

}  // namespace

int poll_lines(const std::vector<std::unique_ptr<Line>>& lines, int cycles, const StopSignal& stop,
               const PollRound& poll_round, const CycleEnd& cycle_end) {
  std::vector<int> begun(lines.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    threads.emplace_back(
        [&, i] { begun[i] = poll_line(*lines[i], cycles, stop, poll_round, cycle_end); });
  }
  for (auto& thread : threads) thread.join();
  return begun.empty() ? 0 : *std::max_element(begun.begin(), begun.end());
}

}  // namespace collector
