#include "collector/round/poll_scheduler.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

// The line's errands are done as they come while it waits for its next
// cycle; false when its stop came first. The errands' descriptor is read
// only once the wait has found it readable: a line with no errand makes
// no read a cycle.
bool wait_doing_errands(Line& line, Clock::time_point until) {
  line.errands.run_if_any();
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) return !line.stop.requested();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    switch (line.stop.wait_for(line.errands.fd(), POLLIN, left)) {
      case StopSignal::Wait::kStopped:
        return false;
      case StopSignal::Wait::kReady:
        line.errands.run_waiting();
        break;
      case StopSignal::Wait::kTimedOut:
        break;
    }
  }
}

// Cycles start every interval_s; a cycle that overran starts the next one
// at once rather than trying to catch up. Returns the line's cycles begun
// and rounds completed.
PollTotals poll_line(Line& line, int cycles, const PollRound& poll_round,
                     const CycleEnd& cycle_end) {
  const StopSignal& stop = line.stop;
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(line.config.interval_s));
  auto next = Clock::now();
  PollTotals totals;
  while ((cycles == 0 || totals.cycles < cycles) && wait_doing_errands(line, next)) {
    ++totals.cycles;
    const auto started = Clock::now();
    for (const auto& context : line.devices) {
      line.errands.run_if_any();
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

// "tmd line 3" in top -H and /proc/PID/task/TID/comm, where an operator
// (or a test) finds a line's thread.
void name_thread(std::thread& thread, std::size_t line) {
  const std::string name = "tmd line " + std::to_string(line);
  pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

}  // namespace

PollTotals& PollTotals::operator+=(const PollTotals& line) {
  cycles = std::max(cycles, line.cycles);
  completed_rounds += line.completed_rounds;
  return *this;
}

LinePoller::LinePoller(Line& line, int cycles, PollRound poll_round, CycleEnd cycle_end,
                       Wakeup& ended)
    : line_(line),
      thread_([this, cycles, poll_round = std::move(poll_round), cycle_end = std::move(cycle_end),
               &ended] {
        totals_ = poll_line(line_, cycles, poll_round, cycle_end);
        line_.errands.end();
        ended_ = true;
        ended.request();
      }) {
  name_thread(thread_, line.id);
}

LinePoller::~LinePoller() { stop(); }

PollTotals LinePoller::stop() {
  if (!thread_.joinable()) return totals_;
  line_.stop.request();
  thread_.join();
  return totals_;
}

}  // namespace collector
