// The collector's counters against the simulator's own count of what it
// injected: every counter of every unit, and the line's sums, equal. Each
// fault has one outcome: a delayed reply arrives after the time-out but
// before the line's wait for it to fall quiet ends, so it is counted as a
// time-out and its bytes as discarded, never taken for the next reply.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

constexpr int kTimeoutMs = 100;

// The simulator's last log line: "tmd-simulator: counts {...}".
Json::Value injected_counts(const std::string& log) {
  const std::string marker = "tmd-simulator: counts ";
  const auto at = log.rfind(marker);
  if (at == std::string::npos) return Json::Value();
  const auto lines = harness::json_lines(log.substr(at + marker.size()));
  return lines.empty() ? Json::Value() : lines.front();
}

Json::Value read_status(const TempDir& dir) { return harness::read_json(dir.file("status.json")); }

// What the collector must have counted for a unit, from what the
// simulator did: a reply sent late or garbled is no reply taken.
Json::Value expected_counters(const Json::Value& injected, long connections, bool rtu) {
  Json::Value expected(Json::objectValue);
  const auto count = [&injected](const char* name) { return injected[name].asInt64(); };
  expected["requests"] = count("requests");
  expected["replies"] = count("replies") - count("corrupted") - count("delayed");
  expected["timeouts"] = count("requests") - count("replies") + count("delayed");
  expected["checksum_errors"] = count("corrupted");
  expected["exceptions"] = injected["exceptions"];
  expected["echoes_not_confirmed"] = count("wrong_echoes");
  expected["late_bytes_discarded"] = rtu ? count("delayed_bytes") : 0;
  expected["reconnects"] = static_cast<Json::Int64>(connections > 1 ? connections - 1 : 0);
  return expected;
}

// Every unit of the line's status against the simulator's counts, and the
// line's counters as their sums.
void expect_counters_match(const Json::Value& line, const Json::Value& injected, bool rtu) {
  const long connections = injected["connections"].asInt64();
  Json::Value sums(Json::objectValue);
  sums["exceptions"] = Json::Value(Json::objectValue);
  for (const Json::Value& unit : line["units"]) {
    const std::string id = std::to_string(unit["unit"].asInt());
    ASSERT_TRUE(injected["units"].isMember(id)) << id;
    // Reconnects are the line's, counted against the unit whose request
    // made the connection again; only the line's sum is known here.
    Json::Value expected = expected_counters(injected["units"][id], 0, rtu);
    Json::Value counted = unit["counters"];
    expected.removeMember("reconnects");
    counted.removeMember("reconnects");
    EXPECT_EQ(expected, counted) << "unit " << id;
    for (const auto& name : counted.getMemberNames()) {
      if (name != "exceptions") sums[name] = sums[name].asInt64() + counted[name].asInt64();
    }
    for (const auto& code : counted["exceptions"].getMemberNames()) {
      Json::Value& sum = sums["exceptions"][code];
      sum = sum.asInt64() + counted["exceptions"][code].asInt64();
    }
  }
  sums["reconnects"] = static_cast<Json::Int64>(connections > 1 ? connections - 1 : 0);
  EXPECT_EQ(sums, line["counters"]);
}

std::vector<Json::Value> events_of(const std::vector<Json::Value>& events, std::uint32_t data_id) {
  std::vector<Json::Value> found;
  for (const auto& event : events) {
    if (event["data_id"].asUInt() == data_id) found.push_back(event);
  }
  return found;
}

// Seconds of the day of an event's "time" (2024-03-05T07:04:09.123+0800),
// for the gaps between events of one run.
double seconds_of_day(const Json::Value& event) {
  const std::string time = event["time"].asString();
  return std::stoi(time.substr(11, 2)) * 3600 + std::stoi(time.substr(14, 2)) * 60 +
         std::stod(time.substr(17, 6));
}

double gap_s(const Json::Value& earlier, const Json::Value& later) {
  const double gap = seconds_of_day(later) - seconds_of_day(earlier);
  return gap < 0 ? gap + 86400 : gap;
}

// A serial line with its bytes at once (socat's pty pair), and on the
// wire's clock.
struct SerialCase : NamedCase {
  Wire wire;
};

class SerialLineCounters : public CaseTest<SerialCase> {};

// Unit 1 answers with every fault at rates whose first coincidence (17 x
// 23) lies beyond the run, and never fails four rounds in a row between
// its exception replies; unit 2 is configured but nobody answers for it.
TEST_P(SerialLineCounters, EqualWhatTheSimulatorInjected) {
  Bench bench(dir, c.wire,
              {"--unit", "1", "--exception-every", "17", "--drop-every", "23", "--delay-ms", "150",
               "--delay-every", "29", "--corrupt-every", "37"},
              {device_config(301, 1), device_config(302, 2)}, 0.05, kTimeoutMs);
  bench.line["dead_after"] = 4;
  bench.line["dead_retry_s"] = 0.4;
  Json::Value config = collector_config({bench.line});
  config["status_file"] = "status.json";
  config["stats_interval_s"] = 0.5;
  write_json(dir.file("config.json"), config);
  const auto run = run_collector(dir, {"run", "--config", "config.json", "--rounds", "25",
                                       "--events", "events.jsonl", "--no-color"});
  ASSERT_EQ(0, run.status) << run.output;
  bench.instrument->stop();
  const Json::Value injected = injected_counts(bench.instrument->log());
  ASSERT_TRUE(injected.isObject()) << bench.instrument->log();
  ASSERT_LT(injected["units"]["1"]["requests"].asInt64(), 17 * 23);
  ASSERT_GT(injected["units"]["1"]["delayed"].asInt64(), 0);
  // After every fault, too, the collector left the line its silence.
  if (c.wire == Wire::kRtuTimed) {
    EXPECT_EQ(1u, count_lines_with(bench.instrument->counters(), ", 0 silence violations"))
        << bench.instrument->log();
  }

  const Json::Value status = read_status(dir);
  ASSERT_EQ(1u, status["lines"].size()) << read_file(dir.file("status.json"));
  const Json::Value& line = status["lines"][0];
  expect_counters_match(line, injected, true);
  EXPECT_TRUE(line["units"][1]["down"].asBool());
  EXPECT_FALSE(line["units"][0]["down"].asBool());
  EXPECT_GE(line["units"][0]["round_times"]["rounds"].asInt(), 1);
  EXPECT_EQ(0, line["units"][1]["round_times"]["rounds"].asInt());

  // The same figures go into the line's events, every stats_interval_s.
  const auto stats = read_events(dir.file("events.jsonl"), "line_stats");
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(line["line"], stats.back()["line"]);
  EXPECT_LE(stats.back()["counters"]["requests"].asInt64(), line["counters"]["requests"].asInt64());

  const auto shown = run_collector(dir, {"status", "--config", "config.json"});
  EXPECT_EQ(0, shown.status) << shown.output;
  EXPECT_EQ(1u, count_lines_with(shown.output, "unit 2 (data id 302)")) << shown.output;
  EXPECT_EQ(1u, count_lines_with(shown.output, "DOWN")) << shown.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialLineCounters,
                         ::testing::Values(SerialCase{{"BytesAtOnce"}, Wire::kRtu},
                                           SerialCase{{"AtWireTiming"}, Wire::kRtuTimed}),
                         ByName());

// Over TCP a dropped reply ends the connection, so every one costs a
// connection made again, which the simulator counts as it accepts them.
TEST(LineCounters, EqualWhatTheSimulatorInjectedOnATcpLine) {
  TempDir dir;
  Bench bench(dir, false, {"--drop-every", "19", "--exception-every", "23"},
              {device_config(321, 1)}, 0.05, kTimeoutMs);
  Json::Value config = collector_config({bench.line});
  config["status_file"] = "status.json";
  write_json(dir.file("config.json"), config);
  const auto run =
      run_collector(dir, {"run", "--config", "config.json", "--rounds", "10", "--no-color"});
  ASSERT_EQ(0, run.status) << run.output;
  bench.instrument->stop();
  const Json::Value injected = injected_counts(bench.instrument->log());
  ASSERT_GT(injected["connections"].asInt64(), 1) << bench.instrument->log();
  const Json::Value status = read_status(dir);
  ASSERT_EQ(1u, status["lines"].size());
  expect_counters_match(status["lines"][0], injected, false);
}

struct EchoCase : NamedCase {
  std::vector<std::string> simulator_switches;
  std::vector<std::string> write_values;
  int status;
};

class WriteEchoes : public CaseTest<EchoCase> {};

// The write command leaves its line's counters in the status file too.
TEST_P(WriteEchoes, AreCountedAsTheSimulatorEchoedThem) {
  Bench bench(dir, false, c.simulator_switches, {device_config(331, 1)}, 1, kTimeoutMs);
  Json::Value config = collector_config({bench.line});
  config["status_file"] = "status.json";
  write_json(dir.file("config.json"), config);
  std::vector<std::string> args{"write", "--config",   "config.json", "--data-id",
                                "331",   "--register", "0x0105"};
  args.insert(args.end(), c.write_values.begin(), c.write_values.end());
  const auto write = run_collector(dir, args);
  EXPECT_EQ(c.status, write.status) << write.output;
  bench.instrument->stop();
  const Json::Value injected = injected_counts(bench.instrument->log());
  const Json::Value status = read_status(dir);
  ASSERT_EQ(1u, status["lines"].size());
  EXPECT_EQ(1, status["lines"][0]["counters"]["requests"].asInt());
  expect_counters_match(status["lines"][0], injected, false);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteEchoes,
    ::testing::Values(EchoCase{{"WrongSingleEcho"}, {"--wrong-echo"}, {"--value", "300"}, 1},
                      EchoCase{{"WrongMultipleEcho"}, {"--wrong-echo"}, {"--values", "1,2"}, 1},
                      EchoCase{{"ConfirmedEcho"}, {}, {"--value", "300"}, 0}),
    ByName());

// A unit nobody answers for goes down once, after dead_after failed
// rounds, is tried every dead_retry_s from then on, and is up again at its
// first completed round once it answers. Unit 1 answers every third
// request with an exception, so none of its rounds completes, and it
// never goes down.
TEST(DeadUnit, IsTriedEveryRetryPeriodOnceDownAndUpAtItsFirstCompletedRound) {
  TempDir dir;
  std::optional<Simulator> instrument;
  instrument.emplace(dir, std::vector<std::string>{"--tcp", "127.0.0.1:0", "--unit", "1",
                                                   "--exception-every", "3"});
  const int port = instrument->port();
  Json::Value line =
      tcp_line(port, {device_config(311, 1), device_config(312, 2)}, 0.05, kTimeoutMs);
  line["dead_after"] = 2;
  line["dead_retry_s"] = 0.5;
  write_json(dir.file("config.json"), collector_config({line}));
  Process collector({collector_binary(), "run", "--config", "config.json", "--events",
                     "events.jsonl", "--no-color"},
                    dir.file("collector.log"), dir.path());
  const auto rounds_of = [&](std::uint32_t data_id) {
    return events_of(read_events(dir.file("events.jsonl"), "round"), data_id);
  };
  ASSERT_TRUE(wait_until([&] { return rounds_of(312).size() >= 6; }, 15s))
      << read_file(dir.file("collector.log"));
  instrument->stop();
  const auto tries = rounds_of(312);
  instrument.emplace(
      dir, std::vector<std::string>{"--tcp", "127.0.0.1:" + std::to_string(port), "--unit", "1,2"},
      "simulator-restarted.log");
  const auto up = [&] { return read_events(dir.file("events.jsonl"), "unit_up"); };
  ASSERT_TRUE(wait_until([&] { return !up().empty(); }, 15s))
      << read_file(dir.file("collector.log"));
  collector.send(SIGTERM);
  ASSERT_TRUE(collector.wait(5s).has_value());

  const auto down = read_events(dir.file("events.jsonl"), "unit_down");
  ASSERT_EQ(1u, down.size());
  EXPECT_EQ(312u, down[0]["data_id"].asUInt());
  EXPECT_EQ(2, down[0]["failed_rounds"].asInt());
  ASSERT_EQ(1u, up().size());
  EXPECT_EQ(312u, up()[0]["data_id"].asUInt());
  for (std::size_t i = 2; i < tries.size(); ++i) {
    // The next try's cycle starts within an interval and unit 1's round of
    // the retry period's end; the try ends with its time-out.
    EXPECT_GE(gap_s(tries[i - 1], tries[i]), 0.5 + kTimeoutMs / 1000.0 - 0.01) << "try " << i;
    EXPECT_LE(gap_s(tries[i - 1], tries[i]), 0.5 + kTimeoutMs / 1000.0 + 0.4) << "try " << i;
    EXPECT_FALSE(tries[i]["completed"].asBool());
  }
  // A round the stop cut short may come last: the one that brought the
  // unit up is among those after the tries.
  const auto after = rounds_of(312);
  ASSERT_GT(after.size(), tries.size());
  EXPECT_TRUE(std::any_of(after.begin() + static_cast<std::ptrdiff_t>(tries.size()), after.end(),
                          [](const Json::Value& round) { return round["completed"].asBool(); }));
  EXPECT_GE(rounds_of(311).size(), 2 * tries.size());
  const std::string log = read_file(dir.file("collector.log"));
  EXPECT_GE(count_lines_with(log, "DOWN: 2 rounds failed in a row, tried again every 0.5 s"), 1u)
      << log;
  EXPECT_EQ(1u, count_lines_with(log, "data id 312 (unit 2, tcp 127.0.0.1:" + std::to_string(port) +
                                          "): up again"));
}

struct NothingToShow : NamedCase {
  const char* status_file;  // empty: the key left out
  const char* contents;     // null: no file there
  const char* message;
};

class StatusCommand : public CaseTest<NothingToShow> {};

TEST_P(StatusCommand, SaysWhyItHasNothingToShow) {
  Json::Value config = collector_config({tcp_line(1, {device_config(341, 1)})});
  if (*c.status_file != '\0') config["status_file"] = c.status_file;
  write_json(dir.file("config.json"), config);
  if (c.contents != nullptr) write_file(dir.file(c.status_file), c.contents);
  const auto shown = run_collector(dir, {"status", "--config", "config.json"});
  EXPECT_EQ(1, shown.status) << shown.output;
  EXPECT_EQ(1u, count_lines_with(shown.output, c.message)) << shown.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusCommand,
    ::testing::Values(NothingToShow{{"NoStatusFileConfigured"},
                                    "",
                                    nullptr,
                                    "tmd-collector: config.json: status_file: not set, so no run "
                                    "writes a status file"},
                      NothingToShow{{"NoRunYet"},
                                    "status.json",
                                    nullptr,
                                    "tmd-collector: status file status.json: does not exist: no "
                                    "run with this configuration has ended a poll cycle"},
                      // Json, but not the collector's: its keys are no figures.
                      NothingToShow{{"NotAStatusFile"},
                                    "status.json",
                                    R"({"written": "yesterday", "lines": []})",
                                    "tmd-collector: status file status.json: not a status file of "
                                    "the collector (it has no \"format\": \"tmd-collector "
                                    "status 1\")"}),
    ByName());

}  // namespace
}  // namespace e2e
