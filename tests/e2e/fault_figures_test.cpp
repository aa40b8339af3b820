// Fixed runs of the collector against an instrument that fails at a set
// rate, one run per kind of fault, and a SIGKILL of the collector in the
// middle of a round.
// The figures go to standard output as a table; what must hold of them is
// checked after it.
#include <gtest/gtest.h>
#include <signal.h>

#include <iomanip>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/support/checks.h"
#include "tests/e2e/support/e2e.h"
#include "tests/e2e/support/faults.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 501;
constexpr std::uint64_t kSeed = 51;
constexpr int kRounds = 24;
constexpr int kTimeoutMs = 200;

struct FaultKind {
  const char* name;
  bool rtu;
  std::vector<std::string> switches;  // the rate follows the last one
  int every;
  const char* note;  // the simulator's log for the fault
  bool answered;
  double interval_s;
};

// A fault ends its round, so after the first one each kind hits the same
// read of every third round: channel 1 (no sweep begins), 5, 9 and 16 (the
// read that would have completed the round). The delayed reply outlasts the
// time-out by 200 ms; the interval lets the instrument, which sleeps on it,
// be awake before the next round's first request times out.
const std::vector<FaultKind>& fault_kinds() {
  static const std::vector<FaultKind> kinds{
      {"dropped reply (TCP)", false, {"--drop-every"}, 37, "no reply", false, 0.1},
      {"delayed past time-out (TCP)",
       false,
       {"--delay-ms", "400", "--delay-every"},
       41,
       "reply delayed",
       true,
       0.5},
      {"exception reply (TCP)", false, {"--exception-every"}, 33, "exception reply", false, 0.1},
      {"corrupted checksum (RTU)",
       true,
       {"--corrupt-every"},
       48,
       "reply with a corrupted checksum",
       true,
       0.25},
  };
  return kinds;
}

struct Figures {
  std::string kind;
  std::string rate;
  std::size_t injected = 0;
  std::size_t attempted = 0;
  std::size_t completed = 0;
  std::size_t lost = 0;
  std::size_t in_history = 0;
  std::string integrity;
};

void print_table(const std::vector<Figures>& table) {
  std::cout << std::left << std::setw(30) << "fault" << std::right << std::setw(6) << "rate"
            << std::setw(10) << "injected" << std::setw(11) << "attempted" << std::setw(11)
            << "completed" << std::setw(6) << "lost" << std::setw(12) << "in history"
            << "  integrity\n";
  for (const Figures& row : table) {
    std::cout << std::left << std::setw(30) << row.kind << std::right << std::setw(6) << row.rate
              << std::setw(10) << row.injected << std::setw(11) << row.attempted << std::setw(11)
              << row.completed << std::setw(6) << row.lost << std::setw(12) << row.in_history
              << "  " << row.integrity << "\n";
  }
  std::cout << std::flush;
}

struct FaultRun {
  const FaultKind* kind = nullptr;
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  Finished collector;
  InstrumentAccount instrument;
  std::vector<StoredRow> rows;
  Figures figures;
};

FaultRun run_with(const FaultKind& kind) {
  FaultRun run;
  run.kind = &kind;
  const TempDir& dir = *run.dir;
  std::vector<std::string> args{"--seed", std::to_string(kSeed), "--verbose"};
  args.insert(args.end(), kind.switches.begin(), kind.switches.end());
  args.push_back(std::to_string(kind.every));
  const Bench bench(dir, kind.rtu, args, {device_config(kDataId, 1)}, kind.interval_s, kTimeoutMs);
  write_json(dir.file("config.json"), collector_config({bench.line}));
  run.collector = run_collector(dir,
                                {"run", "--config", "config.json", "--rounds",
                                 std::to_string(kRounds), "--events", "events.jsonl", "--no-color"},
                                60s);
  run.instrument = account_of(bench.instrument->log(), kind.note);
  run.rows = read_history(dir.file("history.db"));
  Figures& figures = run.figures;
  figures.kind = kind.name;
  figures.rate = "1/" + std::to_string(kind.every);
  figures.injected = run.instrument.faulted.size();
  figures.attempted = run.instrument.rounds_begun;
  figures.completed = read_events(dir.file("events.jsonl"), "hand_over").size();
  figures.lost = read_events(dir.file("events.jsonl"), "request_failed").size();
  figures.in_history = run.rows.size();
  figures.integrity = integrity_check(dir.file("history.db"));
  return run;
}

void check(const FaultRun& run) {
  SCOPED_TRACE(run.kind->name);
  const Figures& figures = run.figures;
  const std::string events = run.dir->file("events.jsonl");
  // It ran its cycles to the end: no fault stopped it.
  ASSERT_EQ(0, run.collector.status) << run.collector.output;
  EXPECT_EQ(static_cast<std::size_t>(kRounds), figures.attempted);

  const ExpectedRun expected = expected_run(kRounds, run.kind->every, run.kind->answered);
  EXPECT_EQ(expected.requests, run.instrument.requests);
  EXPECT_EQ(expected.lost, figures.injected);
  EXPECT_EQ(figures.injected, figures.lost);
  EXPECT_EQ(figures.attempted, figures.completed + figures.lost);
  std::vector<std::string> failed;
  for (const auto& event : read_events(events, "request_failed")) {
    failed.push_back(event["request"].asString());
  }
  EXPECT_EQ(run.instrument.faulted, failed) << "the requests the instrument faulted";
  EXPECT_EQ(figures.lost, count_lines_with(run.collector.output, "SPModbus get error"));

  expect_history_follows_instrument(run.rows, kDataId, kSeed, expected.sweeps);
  expect_events_match_history(events, run.rows);
  EXPECT_EQ("ok", figures.integrity);
}

// The kill comes while the collector waits for the reply to channel 10's
// read of round 11, which the instrument holds back: ten records written,
// one round in flight.
constexpr std::size_t kRoundsBeforeKill = 10;
constexpr long kHeldRequest = 16 * kRoundsBeforeKill + 10;
// Shorter than the time-out, so that only the kill ends the wait, and so
// that the instrument is awake again before the second run's first
// request times out.
constexpr int kHeldMs = 800;
constexpr int kKillRunTimeoutMs = 1200;

struct KillRun {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  bool held = false;
  bool died_of_the_kill = false;     // and had not stopped before it
  std::vector<Json::Value> written;  // history events: writes that returned
  std::vector<StoredRow> rows;       // as the kill left them
  Finished restarted;                // a second run on the same file
  std::vector<StoredRow> rows_after_restart;
  Figures figures;
};

KillRun kill_mid_round() {
  KillRun run;
  const TempDir& dir = *run.dir;
  const Bench bench(dir, false,
                    {"--seed", std::to_string(kSeed), "--verbose", "--delay-ms",
                     std::to_string(kHeldMs), "--delay-every", std::to_string(kHeldRequest)},
                    {device_config(kDataId, 1)}, 0.05, kKillRunTimeoutMs);
  write_json(dir.file("config.json"), collector_config({bench.line}));
  const std::string db = dir.file("history.db");
  const std::string held_line =
      "request " + std::to_string(kHeldRequest) + " for unit 1 (read 0x0A01 x10): reply delayed";
  {
    Process collector({collector_binary(), "run", "--config", "config.json", "--events",
                       "killed.jsonl", "--no-color"},
                      dir.file("killed.log"), dir.path());
    run.held = wait_until(
        [&] { return bench.instrument->log().find(held_line) != std::string::npos; }, 15s);
    collector.send(SIGKILL);
    run.died_of_the_kill = !collector.wait(5s).has_value();
  }
  run.written = read_events(dir.file("killed.jsonl"), "history");
  run.rows = read_history(db);
  Figures& figures = run.figures;
  figures.kind = "SIGKILL mid-round (TCP)";
  figures.rate = "once";
  figures.injected = 1;
  // The held reply is no fault of the round's: the kill is.
  figures.attempted = account_of(bench.instrument->log(), "").rounds_begun;
  figures.completed = run.written.size();
  figures.lost = figures.attempted - std::min(figures.attempted, run.rows.size());
  figures.in_history = run.rows.size();
  figures.integrity = integrity_check(db);

  run.restarted = run_collector(dir, {"run", "--config", "config.json", "--rounds", "2", "--events",
                                      "restarted.jsonl", "--no-color"});
  run.rows_after_restart = read_history(db);
  return run;
}

void check(const KillRun& run) {
  SCOPED_TRACE("SIGKILL");
  const Figures& figures = run.figures;
  ASSERT_TRUE(run.held) << read_file(run.dir->file("killed.log"));
  EXPECT_TRUE(run.died_of_the_kill);
  EXPECT_EQ(kRoundsBeforeKill + 1, figures.attempted);
  EXPECT_EQ(kRoundsBeforeKill, figures.completed);
  EXPECT_EQ(1u, figures.lost);
  std::set<std::int64_t> ids;
  for (const auto& row : run.rows) ids.insert(row.id);
  for (const auto& event : run.written) {
    EXPECT_TRUE(event["stored"].asBool());
    EXPECT_EQ(1u, ids.count(event["row_id"].asInt64())) << "row " << event["row_id"].asInt64();
  }
  EXPECT_EQ(figures.completed, figures.in_history);
  EXPECT_EQ("ok", figures.integrity);
  std::vector<int> sweeps;
  for (std::size_t i = 1; i <= run.rows.size(); ++i) sweeps.push_back(static_cast<int>(i));
  expect_history_follows_instrument(run.rows, kDataId, kSeed, sweeps);

  // The file takes new rows after the kill; the round in flight began a
  // sweep.
  ASSERT_EQ(0, run.restarted.status) << run.restarted.output;
  const int held_sweep = static_cast<int>(figures.attempted);
  sweeps.push_back(held_sweep + 1);
  sweeps.push_back(held_sweep + 2);
  expect_history_follows_instrument(run.rows_after_restart, kDataId, kSeed, sweeps);
  EXPECT_EQ("ok", integrity_check(run.dir->file("history.db")));
}

TEST(FaultFigures, FixedRunsPerFaultKindAndASigkill) {
  std::vector<FaultRun> runs;
  for (const FaultKind& kind : fault_kinds()) runs.push_back(run_with(kind));
  const KillRun killed = kill_mid_round();

  std::vector<Figures> table;
  for (const FaultRun& run : runs) table.push_back(run.figures);
  table.push_back(killed.figures);
  print_table(table);

  for (const FaultRun& run : runs) check(run);
  check(killed);
}

}  // namespace
}  // namespace e2e
