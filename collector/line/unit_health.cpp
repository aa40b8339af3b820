#include "collector/line/unit_health.h"

namespace collector {

UnitHealth::UnitHealth(int dead_after, double dead_retry_s)
    : dead_after_(dead_after),
      retry_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(dead_retry_s))) {}

bool UnitHealth::due(Clock::time_point now) const { return !down_ || now >= next_try_; }

// A down unit's next try is counted from the end of its last one, so that
// a try that waited out its time-outs does not pull the next one closer.
// Only a completed round brings it up.
UnitHealth::Change UnitHealth::round_ended(RoundEnd end, Clock::time_point now) {
  if (down_) next_try_ = now + retry_;
  switch (end) {
    case RoundEnd::kCompleted: {
      failed_in_a_row_ = 0;
      const bool was_down = down_;
      down_ = false;
      return was_down ? Change::kUp : Change::kNone;
    }
    case RoundEnd::kUnitFailed:
      ++failed_in_a_row_;
      if (down_ || failed_in_a_row_ < dead_after_) return Change::kNone;
      down_ = true;
      down_since_ = now;
      next_try_ = now + retry_;
      return Change::kDown;
    case RoundEnd::kUnitAnswered:
      failed_in_a_row_ = 0;
      break;
    case RoundEnd::kOther:
      break;
  }
  return Change::kNone;
}

}  // namespace collector
