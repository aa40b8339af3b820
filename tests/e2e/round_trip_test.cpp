// Rounds over real Modbus, TCP and RTU, from the simulated instrument into
// history, the 801 export and the events.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "simulator/simulated_unit.h"
#include "tests/e2e/support/checks.h"
#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 101;

// The export's name must stay the same as the one the tests pass to
// expect_export_shows_last_round.
Json::Value exporting_device() {
  Json::Value device = device_config(kDataId, 1);
  device["export_json"] = "export.json";
  return device;
}

// The table of a record as the collector prints it without colour, made
// here with printf's own formatting.
std::string table_cells(const std::vector<unsigned char>& record) {
  // The widest cell is nine characters, so 32 bytes leave ample room.
  char cell[32];
  // Nine characters wide, to line up with the row labels below, which are two spaces and a
  // seven-wide number.
  std::string text = "  ch \\ pt";
  for (int p = 1; p <= 10; ++p) {
    std::snprintf(cell, sizeof cell, "%7d", p);
    text += cell;
  }
  text += "\n";
  const auto blocks = record_blocks(record);
  for (int c = 0; c < 16; ++c) {
    std::snprintf(cell, sizeof cell, "  %7d", c + 1);
    text += cell;
    for (int p = 0; p < 10; ++p) {
      // Records hold hundredths of a degree: 2345 prints as 23.45 and -50 as -0.50, each padded to
      // seven characters. The widest 16-bit value, -327.68, just fills the cell.
      std::snprintf(cell, sizeof cell, "%7.2f", blocks[c][p] / 100.0);
      text += cell;
    }
    text += "\n";
  }
  return text;
}

// Writes the configuration afresh and returns the finished run unchecked, so each test must assert
// the status before it reads the history.
Finished run_rounds(const TempDir& dir, const Json::Value& config, int rounds) {
  write_json(dir.file("config.json"), config);
  return run_collector(dir, {"run", "--config", "config.json", "--rounds", std::to_string(rounds),
                             "--events", "events.jsonl", "--no-color"});
}

TEST(RoundTrip, TcpRoundsReachHistoryExportAndEvents) {
  TempDir dir;
  // Port 0 lets the system choose a free port, which port() then gives to the configuration. The
  // seed must be the same one passed to the history check.
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "11"});
  const auto run =
      run_rounds(dir, collector_config({tcp_line(instrument.port(), {exporting_device()})}), 3);
  ASSERT_EQ(0, run.status) << run.output;

  const auto rows = read_history(dir.file("history.db"));
  expect_history_follows_instrument(rows, kDataId, 11, {1, 2, 3});
  expect_export_shows_last_round(dir.file("export.json"), rows);
  expect_events_match_history(dir.file("events.jsonl"), rows);
  expect_round_events(dir.file("events.jsonl"), 3, 3);
  // One heading is expected for each of the three rounds. The text stops before the port, which
  // differs from run to run.
  EXPECT_EQ(3u, count_lines_with(run.output, "data id 101, unit 1 on tcp 127.0.0.1:"));
  EXPECT_EQ(0u, count_lines_with(run.output, "SPModbus get error"));
}

// Below-zero points among them (the simulator's seeds have some).
TEST(RoundTrip, EachRoundsTableShowsItsRowInDegrees) {
  TempDir dir;
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "13"});
  const auto run = run_rounds(
      dir, collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)})}), 2);
  ASSERT_EQ(0, run.status) << run.output;
  const auto rows = read_history(dir.file("history.db"));
  ASSERT_EQ(2u, rows.size());
  const std::size_t first = run.output.find(table_cells(rows[0].record));
  ASSERT_NE(std::string::npos, first) << run.output;
  // Searching from just past the first table's start makes the order count: the second row's table
  // must come after the first one's.
  EXPECT_NE(std::string::npos, run.output.find(table_cells(rows[1].record), first + 1))
      << run.output;
}

TEST(RoundTrip, RtuRoundsOverAPtyPair) {
  TempDir dir;
  // The pair must exist before the simulator, which opens one of its ends. Destruction runs in
  // reverse, so the simulator goes before its line does.
  PtyPair line(dir);
  Simulator instrument(dir, {"--rtu", line.instrument_end(), "--parity", "E", "--seed", "12"});
  // Both ends are set to parity E; the collector's setting has to agree with the simulator's
  // --parity.
  const auto run = run_rounds(
      dir, collector_config({rtu_line(line.collector_end(), "E", {exporting_device()})}), 3);
  ASSERT_EQ(0, run.status) << run.output;

  const auto rows = read_history(dir.file("history.db"));
  expect_history_follows_instrument(rows, kDataId, 12, {1, 2, 3});
  expect_export_shows_last_round(dir.file("export.json"), rows);
  expect_events_match_history(dir.file("events.jsonl"), rows);
}

// mbpoll decodes the registers on its own; what it reads must be what the
// collector stored, signs included.
TEST(RoundTrip, MbpollReadsWhatTheCollectorStored) {
  TempDir dir;
  // With --hold the instrument's values stay still, so what mbpoll reads after the run can be
  // compared with the last stored row.
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "13", "--hold"});
  const auto run = run_rounds(
      dir, collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)})}), 2);
  ASSERT_EQ(0, run.status) << run.output;
  const auto rows = read_history(dir.file("history.db"));
  ASSERT_EQ(2u, rows.size());

  const auto stored = record_blocks(rows.back().record);
  // Without a negative point the comparison could pass even if signs were lost, so the test
  // insists on having one.
  ASSERT_TRUE(has_point_below_zero(stored));
  for (int channel = 1; channel <= 16; ++channel) {
    // Channels start 256 registers apart: channel 1 is read from 257, channel 2 from 513 and
    // channel 16 from 4097, ten points each.
    const auto polled = mbpoll_read(dir, instrument.port(), channel * 256 + 1, 10);
    const auto& block = stored[channel - 1];
    EXPECT_EQ(std::vector<std::int16_t>(block.begin(), block.end()), polled)
        << "channel " << channel;
  }
}

// Units share one line; a unit that never answers costs its time-outs and
// nothing else.
TEST(RoundTrip, ADeadUnitOnASharedLineStopsNoOther) {
  TempDir dir;
  // The simulator answers for units 1 and 3 only, which makes unit 2, configured below as data id
  // 102, the dead one.
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "14", "--unit", "1,3"});
  const auto run = run_rounds(
      dir,
      collector_config({tcp_line(
          instrument.port(), {device_config(101, 1), device_config(102, 2), device_config(103, 3)},
          0.2, 200)}),
      3);
  ASSERT_EQ(0, run.status) << run.output;

  const std::string db = dir.file("history.db");
  expect_history_follows_instrument(read_history(db, 101), 101, 14, {1, 2, 3});
  // Unit 1 follows the seed as given, while unit 3 has its own seed derived from it, so mixing up
  // the two units' records would fail.
  expect_history_follows_instrument(read_history(db, 103), 103, simulator::unit_seed(14, 3),
                                    {1, 2, 3});
  EXPECT_TRUE(read_history(db, 102).empty());
  const auto failures = read_events(dir.file("events.jsonl"), "request_failed");
  // One failure for each of the three rounds: the dead unit is asked again every round, and no
  // other device reports a failure.
  ASSERT_EQ(3u, failures.size());
  for (const auto& failure : failures) EXPECT_EQ(102u, failure["data_id"].asUInt());
  EXPECT_EQ(3u, count_lines_with(run.output, "SPModbus get error"));
}

// Each line runs on a thread of its own; both reach the one history.
TEST(RoundTrip, TwoLinesArePolledSideBySide) {
  TempDir dir;
  // Both simulators work in the same directory, so each gets its own log name.
  Simulator tcp_instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "16"}, "tcp-simulator.log");
  PtyPair pty(dir);
  Simulator rtu_instrument(dir, {"--rtu", pty.instrument_end(), "--seed", "17"},
                           "rtu-simulator.log");
  const auto run =
      run_rounds(dir,
                 collector_config({tcp_line(tcp_instrument.port(), {device_config(601, 1)}),
                                   rtu_line(pty.collector_end(), "N", {device_config(602, 1)})}),
                 3);
  ASSERT_EQ(0, run.status) << run.output;
  const std::string db = dir.file("history.db");
  // The seeds differ, so a record stored under the other line's data id would not match its
  // instrument.
  expect_history_follows_instrument(read_history(db, 601), 601, 16, {1, 2, 3});
  expect_history_follows_instrument(read_history(db, 602), 602, 17, {1, 2, 3});
}

TEST(RoundTrip, HistoryCommandDecodesTheStoredRecords) {
  TempDir dir;
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "15", "--unit", "1,2"});
  const auto run =
      run_rounds(dir,
                 collector_config(
                     {tcp_line(instrument.port(), {device_config(101, 1), device_config(102, 2)})}),
                 2);
  ASSERT_EQ(0, run.status) << run.output;
  // Only the second device's rows are read, so --data-id has to filter and --last has to choose
  // the newer of its two rows.
  const auto rows = read_history(dir.file("history.db"), 102);
  ASSERT_EQ(2u, rows.size());

  const auto listed = harness::json_lines(
      run_collector(dir, {"history", "--db", "history.db", "--data-id", "102", "--last", "1"})
          .output);
  ASSERT_EQ(1u, listed.size());
  const Json::Value& line = listed[0];
  EXPECT_EQ(rows.back().id, line["id"].asInt64());
  EXPECT_EQ(102u, line["data_id"].asUInt());
  EXPECT_EQ(rows.back().saved_at, line["saved_at"].asString());
  const auto blocks = record_blocks(rows.back().record);
  for (int c = 0; c < 16; ++c) {
    for (int p = 0; p < 10; ++p) {
      // Rounding is needed because hundredths are not exact in binary: 0.29 * 100 comes out just
      // below 29, and cutting it off would give 28.
      EXPECT_EQ(blocks[c][p], std::lround(line["temperatures"][c][p].asDouble() * 100))
          << "channel " << c + 1 << " point " << p + 1;
    }
  }
  // Without a filter the command lists the whole history: two devices over two rounds make four
  // rows.
  EXPECT_EQ(
      4u, harness::json_lines(run_collector(dir, {"history", "--db", "history.db"}).output).size());
}

}  // namespace
}  // namespace e2e
