/*
 * Turns a TableState into the text shown for one device: a status line and, where there is a
 * record, a grid of temperatures. The caller fills the state and has its freshness set first,
 * since rendering only reads it. Freshness then decides both the wording of the status line and
 * whether the cells get a colour by value or are dimmed. Nothing is kept between calls.
 */
#include "collector/round/temperature_table.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "device/interface.h"
#include "device/register_map.h"

namespace collector {
namespace {

// The colour codes used here are 5 characters each and this reset is 4, which makes the 9 that
// render_table reserves per cell.
constexpr const char* kReset = "\033[0m";
constexpr const char* kDim = "\033[90m";

// Below freezing, normal, warm, hot: what an operator scans a cable or
// busbar monitor for.
const char* colour_of(int hundredths) {
  // The limits are in hundredths, and each belongs to the band above it: 2999 is still green, 3000
  // (30.00) is yellow and 4500 (45.00) is red.
  if (hundredths < 0) return "\033[34m";
  if (hundredths < 3000) return "\033[32m";
  if (hundredths < 4500) return "\033[33m";
  return "\033[31m";
}

std::string freshness_of(const TableState& state) {
  std::string status;
  switch (state.freshness) {
    case Freshness::kNoData:
      // Returns early because there is no record whose time could be named.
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

std::string down_text(const TableState& state) {
  char retry[32];
  // "%g" drops trailing zeros, so 30.0 reads "30" and 0.5 stays "0.5".
  std::snprintf(retry, sizeof retry, "%g", state.retry_s);
  return "DOWN: " + std::to_string(state.failed_in_a_row) +
         " rounds failed in a row, tried again every " + retry + " s; ";
}

std::string status_of(const TableState& state) {
  std::string status = (state.down ? down_text(state) : "") + freshness_of(state);
  if (!state.unset_clock_before.empty()) {
    status += "; clock unset: the board's clock reads earlier than this build (" +
              state.unset_clock_before + ")";
  }
  return status;
}

// Every cell of the table is this wide.
constexpr std::size_t kCellWidth = 7;

// Padded in place and appended once: 170 cells a table.
void append_cell(std::string& out, const char* text, std::size_t length) {
  // A text that fills the cell is appended uncut: the columns shift, but no digit is lost. It also
  // keeps the subtraction below from wrapping round.
  if (length >= kCellWidth) {
    out.append(text, length);
    return;
  }
  char cell[kCellWidth];
  // Right-aligned: "12.34" gets two spaces in front.
  std::memset(cell, ' ', kCellWidth - length);
  std::memcpy(cell + kCellWidth - length, text, length);
  out.append(cell, kCellWidth);
}

void append_cell(std::string& out, int number) {
  const std::string text = std::to_string(number);
  append_cell(out, text.data(), text.size());
}

// What "%7.2f" prints for raw / 100.0, which is exact in hundredths; the
// floating-point formatting of 160 cells cost a round most of its
// instructions.
void append_hundredths(std::string& out, int raw) {
  // Filled from the end backwards and not terminated. Eight characters hold values from -999999
  // ("-9999.99") to 9999999 ("99999.99"); a wider range needs a larger buffer.
  char text[kCellWidth + 1];
  char* const end = text + sizeof text;
  char* at = end;
  // Negated as unsigned, because negating the smallest int as an int would overflow.
  const unsigned magnitude = raw < 0 ? 0u - static_cast<unsigned>(raw) : static_cast<unsigned>(raw);
  *--at = static_cast<char>('0' + magnitude % 10);
  *--at = static_cast<char>('0' + magnitude / 10 % 10);
  *--at = '.';
  // The loop runs at least once, so values below one keep their leading zero: 5 becomes "0.05".
  unsigned whole = magnitude / 100;
  do {
    *--at = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  // The sign comes from raw, as the whole part may be 0: -5 becomes "-0.05".
  if (raw < 0) *--at = '-';
  append_cell(out, at, static_cast<std::size_t>(end - at));
}

}  // namespace

std::string table_status(const TableState& state) { return status_of(state); }

void set_freshness(TableState& state,
                   std::optional<std::chrono::steady_clock::time_point> last_polled_round,
                   std::chrono::steady_clock::time_point now) {
  // The record is tested before the poll time, so a device without a record has no data whatever
  // was polled.
  if (!is_record(state.record)) {
    state.freshness = Freshness::kNoData;
  } else if (!last_polled_round) {
    state.freshness = Freshness::kRestored;
  } else {
    // Cut to whole seconds, so 59.9 s counts as 59. The steady clock keeps a change of the wall
    // clock from ageing a record.
    state.age_s = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(now - *last_polled_round).count());
    state.freshness =
        state.age_s >= tmd::kStaleAfterSeconds ? Freshness::kStale : Freshness::kFresh;
  }
}

std::string render_table(const TableState& state, bool colour) {
  std::string out = "data id " + std::to_string(state.data_id) + ", unit " +
                    std::to_string(state.unit) + " on " + state.line + ": " + status_of(state) +
                    "\n";
  if (!is_record(state.record)) return out;
  // Old or restored values are dimmed as a whole, so that they are not taken for current ones.
  const bool dim = state.freshness != Freshness::kFresh;
  // Grown once for the whole table: a cell is 7 characters and, in colour,
  // up to 9 of escapes.
  const std::size_t cell_bytes = colour ? kCellWidth + 9 : kCellWidth;
  // For 16 channels of 10 points this is 17 rows of 11 cells and a newline: 1326 bytes plain, 3009
  // in colour.
  out.reserve(out.size() + (tmd::kChannels + 1) * ((tmd::kPointsPerChannel + 1) * cell_bytes + 1));
  // Nine characters, as wide as the two spaces and the channel cell that begin each row below.
  out += "  ch \\ pt";
  for (int p = 1; p <= tmd::kPointsPerChannel; ++p) append_cell(out, p);
  out += "\n";
  for (int c = 1; c <= tmd::kChannels; ++c) {
    out += "  ";
    append_cell(out, c);
    for (int p = 1; p <= tmd::kPointsPerChannel; ++p) {
      const int raw = record_point(state.record, c, p);
      if (colour) out += dim ? kDim : colour_of(raw);
      // Padding is done inside, between the escapes, which therefore do not count towards the
      // cell's width.
      append_hundredths(out, raw);
      if (colour) out += kReset;
    }
    out += "\n";
  }
  return out;
}

}  // namespace collector
