// Instrument faults: the collector keeps running, reports each failed
// request through the driver's on_error, loses only the rounds a fault hit
// and completes the others with the right values.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e/support/checks.h"
#include "tests/e2e/support/e2e.h"
#include "tests/e2e/support/faults.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 201;
constexpr std::uint64_t kSeed = 31;
constexpr int kRounds = 5;
// With 16 reads a round, every 20th request hits rounds 2 and 4 only.
constexpr int kEvery = 20;

// The delayed reply outlasts the 150 ms time-out; the longer interval
// leaves the instrument time to send it into the abandoned connection
// before the next round.
double interval_s(const FaultKind& fault) { return fault.delays ? 0.7 : 0.25; }

class Faults : public CaseTest<FaultKind> {};

TEST_P(Faults, OnlyTheRoundsAFaultHitAreLost) {
  const FaultKind& fault = c;
  std::vector<std::string> args{"--seed", std::to_string(kSeed)};
  const auto switches = fault_switches(fault, kEvery);
  args.insert(args.end(), switches.begin(), switches.end());
  const Bench bench(dir, fault.wire, args, {device_config(kDataId, 1)}, interval_s(fault), 150);
  write_json(dir.file("config.json"), collector_config({bench.line}));
  const auto run =
      run_collector(dir, {"run", "--config", "config.json", "--rounds", std::to_string(kRounds),
                          "--events", "events.jsonl", "--no-color"});
  ASSERT_EQ(0, run.status) << run.output;

  const ExpectedRun expected = expected_run(kRounds, kEvery, fault.answered);
  ASSERT_EQ(2u, expected.lost);
  EXPECT_EQ(expected.lost, count_lines_with(run.output, "SPModbus get error")) << run.output;
  EXPECT_EQ(expected.lost, read_events(dir.file("events.jsonl"), "request_failed").size());
  const auto rows = read_history(dir.file("history.db"));
  expect_history_follows_instrument(rows, kDataId, kSeed, expected.sweeps);
  expect_events_match_history(dir.file("events.jsonl"), rows);
  expect_round_events(dir.file("events.jsonl"), kRounds, rows.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, Faults, ::testing::ValuesIn(fault_kinds()), ByName());

TEST(Reconnect, AStoppedAndRestartedInstrumentIsPolledAgain) {
  TempDir dir;
  std::optional<Simulator> instrument;
  instrument.emplace(dir, std::vector<std::string>{"--tcp", "127.0.0.1:0", "--seed", "32"});
  const int port = instrument->port();
  write_json(dir.file("config.json"),
             collector_config({tcp_line(port, {device_config(kDataId, 1)}, 0.2, 200)}));
  Process collector({collector_binary(), "run", "--config", "config.json", "--events",
                     "events.jsonl", "--no-color"},
                    dir.file("collector.log"), dir.path());
  const std::string db = dir.file("history.db");
  auto stored = [&] { return read_events(dir.file("events.jsonl"), "history").size(); };
  ASSERT_TRUE(wait_until([&] { return stored() >= 2; }, 10s))
      << read_file(dir.file("collector.log"));

  instrument->stop();
  ASSERT_TRUE(wait_until(
      [&] { return !read_events(dir.file("events.jsonl"), "request_failed").empty(); }, 10s));
  const std::size_t before = stored();
  instrument.emplace(
      dir, std::vector<std::string>{"--tcp", "127.0.0.1:" + std::to_string(port), "--seed", "32"},
      "simulator-restarted.log");
  EXPECT_TRUE(wait_until([&] { return stored() >= before + 2; }, 15s))
      << read_file(dir.file("collector.log"));

  collector.send(SIGTERM);
  EXPECT_EQ(0, collector.wait(5s).value_or(-1));
  EXPECT_EQ(stored(), read_history(db).size());
  EXPECT_GE(count_lines_with(read_file(dir.file("collector.log")), "SPModbus get error"), 1u);
}

}  // namespace
}  // namespace e2e
