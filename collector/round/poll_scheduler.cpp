#include "collector/round/poll_scheduler.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

// Cycles start every interval_s; a cycle that overran starts the next one
// at once rather than trying to catch up. Returns the line's cycles begun
// and rounds completed.
PollTotals poll_line(Line& line, int cycles, const StopSignal& stop, const PollRound& poll_round,
                     const CycleEnd& cycle_end) {
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(line.config.interval_s));
  auto next = Clock::now();
  PollTotals totals;
  while ((cycles == 0 || totals.cycles < cycles) && stop.sleep_until(next)) {
    ++totals.cycles;
    const auto started = Clock::now();
    for (DeviceContext* context : line.devices) {
      if (stop.requested()) return totals;
      if (!context->health.due(Clock::now())) continue;
      if (poll_round(*context).kind == RoundOutcome::Kind::kCompleted) ++totals.completed_rounds;
    }
    line.modbus.stats().cycle_times().add(
        std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    cycle_end(line);
    next = std::max(started + interval, Clock::now());
  }
  return totals;
}

}  // namespace

PollTotals poll_lines(const std::vector<std::unique_ptr<Line>>& lines, int cycles,
                      const StopSignal& stop, const PollRound& poll_round,
                      const CycleEnd& cycle_end) {
  std::vector<PollTotals> each(lines.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    threads.emplace_back(
        [&, i] { each[i] = poll_line(*lines[i], cycles, stop, poll_round, cycle_end); });
  }
  for (auto& thread : threads) thread.join();
  PollTotals totals;
  for (const PollTotals& line : each) {
    totals.cycles = std::max(totals.cycles, line.cycles);
    totals.completed_rounds += line.completed_rounds;
  }
  return totals;
}

}  // namespace collector
