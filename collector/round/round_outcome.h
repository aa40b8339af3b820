// How a round ended and what the driver handed over in it: the station
// makes it once the driver's last call of the round has returned, the
// round's outputs keep what it says to keep, and the poll scheduler hears
// it as the round's result.
#pragma once

#include <chrono>
#include <optional>

#include "collector/round/collector_backend.h"
#include "collector/round/request_pump.h"

namespace collector {

struct RoundOutcome {
  enum class Kind {
    // A poll round whose record was handed over.
    kCompleted,
    // The cache restore at start: what it handed over is a stored record,
    // no new measurement.
    kRestored,
    // A poll round that ended without a record.
    kFailed,
    // A poll round cut short by a stop request: nothing of it is kept.
    kStopped,
  };
  Kind kind = Kind::kFailed;
  HandOvers handed;
  // The request that failed a round, and why; none when the driver asked
  // for nothing more.
  std::optional<RequestFailure> failure;
  // The board's clock read earlier than this build at the round's end: the
  // round's times (its record's, its history row's) cannot be true.
  bool clock_unset = false;
  // A poll round's start on the steady clock, from which its times are
  // counted.
  std::chrono::steady_clock::time_point started;
};

}  // namespace collector
