// The 16 x 10 table of a device's temperatures that the collector prints
// after each round.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "collector/common/record.h"

namespace collector {

enum class Freshness { kNoData, kFresh, kStale, kRestored };

struct TableState {
  std::uint32_t data_id = 0;
  int unit = 1;
  std::string line;
  RecordBytes record;
  Freshness freshness = Freshness::kNoData;
  long age_s = 0;
  bool round_failed = false;
  // The unit is down: its rounds failed this many times in a row, and it
  // is tried every retry_s.
  bool down = false;
  int failed_in_a_row = 0;
  double retry_s = 0;
  // The build date that the board's clock read earlier than; empty when
  // the clock was set.
  std::string unset_clock_before;
};

// The freshness of state.record and its age: stale once the round that
// polled it is kStaleAfterSeconds old; restored while no round polled one.
void set_freshness(TableState& state,
                   std::optional<std::chrono::steady_clock::time_point> last_polled_round,
                   std::chrono::steady_clock::time_point now);

std::string render_table(const TableState& state, bool colour);
// What the table's head says of the device: DOWN, STALE, the round's time.
std::string table_status(const TableState& state);

}  // namespace collector
