// Whether a unit on a line answers: one whose rounds failed by time-out or
// I/O error dead_after times in a row is down, and is tried once every
// dead_retry_s instead of every cycle, so that it stops costing the
// healthy units on its line two time-outs a cycle. Its first completed
// round brings it up again. An exception reply, the driver's own faults
// and a line that could not be opened say nothing about the unit.
#pragma once

#include <chrono>

namespace collector {

class UnitHealth {
 public:
  using Clock = std::chrono::steady_clock;

  enum class RoundEnd {
    kCompleted,
    // Failed by time-out or I/O error on a request to the unit.
    kUnitFailed,
    // Failed by an exception reply: the unit is alive.
    kUnitAnswered,
    // Failed otherwise, or cut short by a stop: no news of the unit.
    kOther,
  };
  enum class Change { kNone, kDown, kUp };

  UnitHealth(int dead_after, double dead_retry_s);

  // Whether the unit's round is run in the cycle starting at `now`.
  bool due(Clock::time_point now) const;
  Change round_ended(RoundEnd end, Clock::time_point now);

  bool down() const { return down_; }
  int failed_in_a_row() const { return failed_in_a_row_; }
  // When it went down; meaningful while down.
  Clock::time_point down_since() const { return down_since_; }

 private:
  int dead_after_;
  Clock::duration retry_;
  int failed_in_a_row_ = 0;
  bool down_ = false;
  Clock::time_point down_since_{};
  Clock::time_point next_try_{};
};

}  // namespace collector
