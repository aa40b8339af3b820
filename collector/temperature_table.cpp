#include "collector/temperature_table.h"

#include <cstdio>

#include "device/register_map.h"

namespace collector {
namespace {

constexpr const char* kReset = "\033[0m";
constexpr const char* kDim = "\033[90m";

// Below freezing, normal, warm, hot: what an operator scans a cable or
// busbar monitor for.
const char* colour_of(int hundredths) {
  // Limits are in hundredths and belong to the warmer band: 2999 is green, 3000 yellow, 4500 red.
  if (hundredths < 0) return "\033[34m";
  if (hundredths < 3000) return "\033[32m";
  if (hundredths < 4500) return "\033[33m";
  return "\033[31m";
}

std::string freshness_of(const TableState& state) {
  std::string status;
  switch (state.freshness) {
    case Freshness::kNoData:
      // Returns early because there is no record to take a time from, so it adds its own note of a
      // failed round.
      return "no data yet" + std::string(state.round_failed ? " (this round failed)" : "");
    case Freshness::kFresh:
      status = "round of " + record_time(state.record);
      break;
    case Freshness::kStale:
      status = "STALE: last complete round " + std::to_string(state.age_s) + " s ago (" +
               record_time(state.record) + ")";
      break;
    case Freshness::kRestored:
      status = "restored from history, no round polled yet";
      break;
  }
  if (state.round_failed) status += "; this round failed";
  return status;
}

std::string status_of(const TableState& state) {
  std::string status = freshness_of(state);
  if (!state.unset_clock_before.empty()) {
    status += "; clock unset: the board's clock reads earlier than this build (" +
              state.unset_clock_before + ")";
  }
  return status;
}

}  // namespace

std::string render_table(const TableState& state, bool colour) {
  std::string out = "data id " + std::to_string(state.data_id) + ", unit " +
                    std::to_string(state.unit) + " on " + state.line + ": " + status_of(state) +
                    "\n";
  if (!is_record(state.record)) return out;
  const bool dim = state.freshness != Freshness::kFresh;
  char cell[32];
  out += "  ch \\ pt";
  for (int p = 1; p <= tmd::kPointsPerChannel; ++p) {
    std::snprintf(cell, sizeof cell, "%7d", p);
    out += cell;
  }
  out += "\n";
  for (int c = 1; c <= tmd::kChannels; ++c) {
    std::snprintf(cell, sizeof cell, "  %7d", c);
    out += cell;
    for (int p = 1; p <= tmd::kPointsPerChannel; ++p) {
      const int raw = record_point(state.record, c, p);
      std::snprintf(cell, sizeof cell, "%7.2f", raw / 100.0);
      if (colour) out += dim ? kDim : colour_of(raw);
      out += cell;
      if (colour) out += kReset;
    }
    out += "\n";
  }
  return out;
}

}  // namespace collector
