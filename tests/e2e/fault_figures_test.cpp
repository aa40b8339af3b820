// Fixed runs of the collector against an instrument that fails at a set
// rate, one run per kind of fault, and a SIGKILL of the collector in the
// middle of a round. What must hold of the figures is checked here; when
// TMD_FAULT_FIGURES_TABLE names a file, the figures are also written there
// as one Json table for ./tmd bench to print.
#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdlib>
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

struct FigureRun {
  const char* kind;
  int every;
  double interval_s;
};

// A fault ends its round, so after the first one each kind hits the same
// read of every third round: channel 1 (no sweep begins), 5, 9 and 16 (the
// read that would have completed the round). The delayed reply outlasts the
// time-out by 200 ms; the interval lets the instrument, which sleeps on it,
// be awake before the next round's first request times out.
constexpr int kTimeoutMs = 200;
constexpr FigureRun kFigureRuns[] = {
    {"TcpDroppedReply", 37, 0.1},
    {"TcpReplyDelayedPastTheTimeOut", 41, 0.5},
    {"TcpExceptionReply", 33, 0.1},
    {"RtuCorruptedChecksum", 48, 0.25},
};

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

// The table ./tmd bench prints beside the benchmarks' tables.
Json::Value figures_table(const std::vector<Figures>& table) {
  Json::Value document;
  document["title"] = "Faults: the collector against the simulator, fixed runs";
  for (const char* column :
       {"fault", "rate", "injected", "attempted", "completed", "lost", "in history", "integrity"}) {
    document["columns"].append(column);
  }
  document["rows"] = Json::Value(Json::arrayValue);
  for (const Figures& figures : table) {
    Json::Value row(Json::arrayValue);
    row.append(figures.kind);
    row.append(figures.rate);
    for (const std::size_t count : {figures.injected, figures.attempted, figures.completed,
                                    figures.lost, figures.in_history}) {
      row.append(static_cast<Json::UInt64>(count));
    }
    row.append(figures.integrity);
    document["rows"].append(row);
  }
  return document;
}

void write_figures_table(const std::vector<Figures>& table) {
  const char* path = std::getenv("TMD_FAULT_FIGURES_TABLE");
  if (path != nullptr && *path != '\0') write_json(path, figures_table(table));
}

struct FaultRun {
  const FaultKind* kind = nullptr;
  int every = 0;
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  Finished collector;
  InstrumentAccount instrument;
  std::vector<StoredRow> rows;
  Figures figures;
};

FaultRun run_with(const FigureRun& figure_run) {
  FaultRun run;
  const FaultKind& kind = fault_kind(figure_run.kind);
  run.kind = &kind;
  run.every = figure_run.every;
  const TempDir& dir = *run.dir;
  std::vector<std::string> args{"--seed", std::to_string(kSeed), "--verbose"};
  const auto switches = fault_switches(kind, run.every);
  args.insert(args.end(), switches.begin(), switches.end());
  const Bench bench(dir, kind.wire, args, {device_config(kDataId, 1)}, figure_run.interval_s,
                    kTimeoutMs);
  write_json(dir.file("config.json"), collector_config({bench.line}));
  run.collector = run_collector(dir,
                                {"run", "--config", "config.json", "--rounds",
                                 std::to_string(kRounds), "--events", "events.jsonl", "--no-color"},
                                60s);
  run.instrument = account_of(bench.instrument->log(), kind.note);
  run.rows = read_history(dir.file("history.db"));
  Figures& figures = run.figures;
  figures.kind = kind.label;
  figures.rate = "1/" + std::to_string(run.every);
  figures.injected = run.instrument.faulted.size();
  figures.attempted = run.instrument.rounds_begun;
  figures.completed = read_events(dir.file("events.jsonl"), "hand_over").size();
  figures.lost = read_events(dir.file("events.jsonl"), "request_failed").size();
  figures.in_history = run.rows.size();
  figures.integrity = integrity_check(dir.file("history.db"));
  return run;
}

void check(const FaultRun& run) {
  SCOPED_TRACE(run.kind->label);
  const Figures& figures = run.figures;
  const std::string events = run.dir->file("events.jsonl");
  // It ran its cycles to the end: no fault stopped it.
  ASSERT_EQ(0, run.collector.status) << run.collector.output;
  EXPECT_EQ(static_cast<std::size_t>(kRounds), figures.attempted);

  const ExpectedRun expected = expected_run(kRounds, run.every, run.kind->answered);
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
  KilledRun killed;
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
  const std::string held_line =
      "request " + std::to_string(kHeldRequest) + " for unit 1 (read 0x0A01 x10): reply delayed";
  Figures& figures = run.figures;
  run.killed = kill_and_restart(
      dir, [&] { return bench.instrument->log().find(held_line) != std::string::npos; }, 2,
      // The held reply is no fault of the round's: the kill is.
      [&] { figures.attempted = account_of(bench.instrument->log(), "").rounds_begun; });
  figures.kind = "SIGKILL mid-round (TCP)";
  figures.rate = "once";
  figures.injected = 1;
  figures.completed = run.killed.written.size();
  figures.lost = figures.attempted - std::min(figures.attempted, run.killed.rows.size());
  figures.in_history = run.killed.rows.size();
  figures.integrity = run.killed.integrity;
  return run;
}

void check(const KillRun& run) {
  SCOPED_TRACE("SIGKILL");
  const Figures& figures = run.figures;
  const KilledRun& killed = run.killed;
  ASSERT_TRUE(killed.ready) << read_file(run.dir->file("killed.log"));
  EXPECT_TRUE(killed.died_of_the_kill);
  EXPECT_EQ(kRoundsBeforeKill + 1, figures.attempted);
  EXPECT_EQ(kRoundsBeforeKill, figures.completed);
  EXPECT_EQ(1u, figures.lost);
  std::set<std::int64_t> ids;
  for (const auto& row : killed.rows) ids.insert(row.id);
  for (const auto& event : killed.written) {
    EXPECT_TRUE(event["stored"].asBool());
    EXPECT_EQ(1u, ids.count(event["row_id"].asInt64())) << "row " << event["row_id"].asInt64();
  }
  EXPECT_EQ(figures.completed, figures.in_history);
  EXPECT_EQ("ok", figures.integrity);
  std::vector<int> sweeps;
  for (std::size_t i = 1; i <= killed.rows.size(); ++i) sweeps.push_back(static_cast<int>(i));
  expect_history_follows_instrument(killed.rows, kDataId, kSeed, sweeps);

  // The file takes new rows after the kill; the round in flight began a
  // sweep.
  ASSERT_EQ(0, killed.restarted.status) << killed.restarted.output;
  const int held_sweep = static_cast<int>(figures.attempted);
  sweeps.push_back(held_sweep + 1);
  sweeps.push_back(held_sweep + 2);
  expect_history_follows_instrument(killed.rows_after_restart, kDataId, kSeed, sweeps);
  EXPECT_EQ("ok", integrity_check(run.dir->file("history.db")));
}

TEST(FaultFigures, FixedRunsPerFaultKindAndASigkill) {
  std::vector<FaultRun> runs;
  for (const FigureRun& figure_run : kFigureRuns) runs.push_back(run_with(figure_run));
  const KillRun killed = kill_mid_round();

  std::vector<Figures> table;
  for (const FaultRun& run : runs) table.push_back(run.figures);
  table.push_back(killed.figures);
  write_figures_table(table);

  for (const FaultRun& run : runs) check(run);
  check(killed);
}

}  // namespace
}  // namespace e2e
