// The collector delivers what it stores to a real broker (mosquitto,
// started here on a free loopback port): absent at start, stopped for a
// while, a collector killed during a backlog's replay, a connection the
// broker drops while messages are in flight. In every case a consumer that
// deduplicates by db and seq receives exactly the history's rows, in
// order; each case prints its delivery figures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <regex>

#include "tests/e2e/support/broker.h"
#include "tests/e2e/support/e2e.h"
#include "tests/e2e/support/history_files.h"
#include "tests/support/history_backlog.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 901;
constexpr const char* kClientId = "tmd-test-collector";
const std::string kRounds = "tmd/901/round";
const std::string kAlarms = "tmd/901/alarm";

// The backlog is made large, so that the kill finds it half replayed.
void grow_backlog(const std::string& db, int rows) {
  write_database(db, harness::backlog_rows_sql(rows));
}

// A collector polling the simulator every 50 ms and publishing to the
// broker under `protocol`, every run's events in a file of its own.
class Northbound : public ::testing::Test {
 protected:
  explicit Northbound(const ProtocolCase& protocol = {{"Mqtt311"}, nullptr})
      : instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "91"}),
        broker(dir),
        subscriber(dir, broker, "tmd/#") {
    mkdir(dir.file("ini").c_str(), 0755);
    write_file(dir.file("ini/901.yaml"), "AI:\n  通道1温度1: 0401001001,Joint A\n");
    Json::Value device = device_config(kDataId, 1);
    // An alarm at every round.
    device["thresholds"]["0406001011"]["high"] = -100;
    config = collector_config({tcp_line(instrument.port(), {device}, 0.05)});
    config["mqtt"]["host"] = "127.0.0.1";
    config["mqtt"]["port"] = broker.port();
    config["mqtt"]["client_id"] = kClientId;
    config["mqtt"]["drain_s"] = 10;
    use_protocol(config["mqtt"], protocol);
    write_json(dir.file("config.json"), config);
    broker.start();
    subscriber.register_session();
  }

  void start_collector() {
    const std::string name = "run-" + std::to_string(++runs);
    collector.emplace(std::vector<std::string>{collector_binary(), "run", "--config", "config.json",
                                               "--events", name + ".jsonl", "--no-color"},
                      dir.file(name + ".log"), dir.path());
  }
  std::string collector_log() const {
    return read_file(dir.file("run-" + std::to_string(runs) + ".log"));
  }
  void stop_collector() {
    collector->send(SIGTERM);
    EXPECT_EQ(0, collector->wait(20s).value_or(-1)) << collector_log();
    collector.reset();
  }
  void kill_collector() {
    collector->send(SIGKILL);
    collector->wait(5s);
    collector.reset();
  }

  std::size_t stored_rows() const {
    const auto count =
        query_rows(dir.file("history.db"),
                   "SELECT COUNT(*) FROM history WHERE data_id = " + std::to_string(kDataId));
    return count.empty() ? 0 : std::stoul(count[0][0]);
  }
  // The collector's committed delivered mark.
  std::int64_t delivered_mark() const {
    const auto mark = query_rows(dir.file("history.db"),
                                 "SELECT delivered_seq FROM outbox_marks WHERE stream = 'round'");
    return mark.empty() ? 0 : std::stoll(mark[0][0]);
  }
  // As if stored long ago: history_keep_days finds them old.
  void age_rounds_through(std::int64_t seq) const {
    write_database(
        dir.file("history.db"),
        "UPDATE history SET saved_at = '2001-01-01 00:00:00' WHERE seq <= " + std::to_string(seq));
  }
  std::vector<Json::Value> round_overflows(const std::string& events) const {
    std::vector<Json::Value> overflows;
    for (const auto& overflow : read_events(dir.file(events), "mqtt_backlog_overflow")) {
      if (overflow["stream"] == "round") overflows.push_back(overflow);
    }
    return overflows;
  }
  bool wait_for_rows(std::size_t rows) const {
    return wait_until([&] { return stored_rows() >= rows; }, 20s);
  }
  bool wait_for_received(std::size_t rounds) {
    return wait_until(
        [&] { return rounds_of(subscriber.received(), kRounds).seqs.size() >= rounds; }, 20s);
  }

  // Every round the history holds, once each after deduplication, in seq
  // order, with its record's bytes; the figures on standard output.
  void expect_exactly_the_history(const std::string& name) {
    const auto history = history_by_seq(dir.file("history.db"), kDataId);
    const Delivery delivered = rounds_of(subscriber.received(), kRounds);
    EXPECT_FALSE(delivered.out_of_order);
    std::vector<std::int64_t> seqs;
    for (const auto& [seq, record] : history) seqs.push_back(seq);
    ASSERT_EQ(seqs, delivered.seqs);
    for (const auto& [seq, record] : history) {
      EXPECT_EQ(record, delivered.records.at(seq)) << "seq " << seq;
    }
    long long published = 0;
    long long acknowledged = 0;
    long long pending = 0;
    for (int run = 1; run <= runs; ++run) {
      for (const auto& event :
           read_events(dir.file("run-" + std::to_string(run) + ".jsonl"), "mqtt_delivery")) {
        published += event["published"].asInt64();
        acknowledged += event["acknowledged"].asInt64();
        pending = event["pending"].asInt64();
      }
    }
    EXPECT_EQ(0, pending);
    const std::size_t lost = history.size() - delivered.seqs.size();
    std::cout << "delivery " << name << ": rows " << history.size() << ", published " << published
              << ", acknowledged " << acknowledged << ", received " << delivered.received
              << ", duplicates " << delivered.duplicates << ", lost " << lost << std::endl;
  }

  // A few rounds stored while the broker is away (the run does not wait
  // for it at its end), then many more copied from them.
  void store_backlog_without_broker() {
    broker.stop();
    Json::Value quick = config;
    quick["mqtt"]["drain_s"] = 0;
    write_json(dir.file("quick.json"), quick);
    ASSERT_EQ(0, run_collector(dir, {"run", "--config", "quick.json", "--rounds", "3"}).status);
    grow_backlog(dir.file("history.db"), 20000);
  }

  TempDir dir;
  Simulator instrument;
  Broker broker;
  Subscriber subscriber;
  Json::Value config;
  std::optional<Process> collector;
  int runs = 0;
};

// The cases where the protocol changes what the collector meets: a
// connection made, lost, taken over, and a backlog replayed.
class NorthboundUnder : public Northbound, public ::testing::WithParamInterface<ProtocolCase> {
 protected:
  NorthboundUnder() : Northbound(GetParam()) {}
};

TEST_P(NorthboundUnder, ABrokerAbsentAtStartGetsEverythingOnceItComes) {
  broker.stop();
  start_collector();
  ASSERT_TRUE(wait_for_rows(15)) << collector_log();
  broker.start();
  subscriber.start();
  ASSERT_TRUE(wait_for_received(stored_rows())) << collector_log() << broker.log();
  stop_collector();
  ASSERT_TRUE(wait_for_received(stored_rows()));
  expect_exactly_the_history(std::string("broker absent at start, ") + GetParam().name);
  EXPECT_LE(1u,
            count_lines_with(broker.log(), std::string(kClientId) + connected_under(GetParam())))
      << broker.log();
  EXPECT_EQ(1u,
            count_lines_with(collector_log(), "mqtt 127.0.0.1:" + std::to_string(broker.port()) +
                                                  ": cannot connect: "))
      << collector_log();
  EXPECT_EQ(1u, count_lines_with(collector_log(), "connected as tmd-test-collector"));
  // The retained status says online, and offline once the collector
  // stopped: a status that can reach the subscriber after the last round.
  const std::string status = std::string("tmd/status/") + kClientId;
  const auto states = [&] {
    std::vector<std::string> seen;
    for (const auto& message : subscriber.received()) {
      if (message.topic == status) seen.push_back(message.payload["status"].asString());
    }
    return seen;
  };
  wait_until([&] { return states().size() >= 2; }, 5s);
  EXPECT_EQ((std::vector<std::string>{"online", "offline"}), states());
}

// A round's values are its register words / 100 written with at most two
// decimals; its times carry the zone's offset.
TEST_F(Northbound, ARoundCarriesItsValuesAsTheRecordHoldsThem) {
  subscriber.start();
  ASSERT_EQ(0, run_collector(dir, {"run", "--config", "config.json", "--rounds", "2"}).status);
  ASSERT_TRUE(wait_for_received(2));
  const auto rounds = subscriber.received();
  const auto round = std::find_if(rounds.begin(), rounds.end(),
                                  [](const Received& message) { return message.topic == kRounds; });
  ASSERT_NE(rounds.end(), round);
  const Json::Value& payload = round->payload;
  EXPECT_EQ(1, payload["seq"].asInt64());
  EXPECT_EQ(kDataId, payload["data_id"].asUInt());
  EXPECT_EQ(query_rows(dir.file("history.db"), "SELECT db FROM history_identity")[0][0],
            payload["db"].asString());
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(payload["time"].asString(), iso)) << payload["time"].asString();
  EXPECT_TRUE(std::regex_match(payload["saved_at"].asString(), iso))
      << payload["saved_at"].asString();
  const auto record = from_base64(payload["record"].asString());
  ASSERT_EQ(history_by_seq(dir.file("history.db"), kDataId).at(1), record);
  const auto blocks = record_blocks(record);
  ASSERT_EQ(160u, payload["values"].size());
  for (int channel = 1; channel <= 16; ++channel) {
    for (int point = 1; point <= 10; ++point) {
      const std::string name = "通道" + std::to_string(channel) + "温度" + std::to_string(point);
      EXPECT_EQ(blocks[channel - 1][point - 1],
                std::lround(payload["values"][name].asDouble() * 100))
          << name;
    }
  }
  // No widened float anywhere in the text: 23.45, -5, 0.1.
  const std::regex value(R"(\":(-?[0-9]+(\.[0-9]{1,2})?)[,}])");
  const std::string values = round->text.substr(round->text.find("\"values\""));
  std::size_t numbers = 0;
  for (auto it = std::sregex_iterator(values.begin(), values.end(), value);
       it != std::sregex_iterator(); ++it) {
    ++numbers;
  }
  EXPECT_EQ(160u, numbers) << values.substr(0, 400);
}

TEST_P(NorthboundUnder, ABrokerStoppedForThirtyRoundsMissesNone) {
  subscriber.start();
  start_collector();
  ASSERT_TRUE(wait_for_received(5)) << collector_log();
  // The subscriber connects again by itself.
  broker.stop();
  const std::size_t before = stored_rows();
  ASSERT_TRUE(wait_for_rows(before + 30)) << collector_log();
  broker.start();
  ASSERT_TRUE(wait_for_received(before + 30)) << collector_log();
  stop_collector();
  ASSERT_TRUE(wait_for_received(stored_rows()));
  expect_exactly_the_history(std::string("broker stopped for 30 rounds, ") + GetParam().name);

  // The alarms too: each once, in their own seq order, as many as the
  // events file says were raised.
  const std::size_t raised = read_events(dir.file("run-1.jsonl"), "alarm").size();
  ASSERT_LT(30u, raised);
  ASSERT_TRUE(wait_until(
      [&] { return rounds_of(subscriber.received(), kAlarms).seqs.size() >= raised; }, 10s));
  const Delivery alarms = rounds_of(subscriber.received(), kAlarms);
  EXPECT_FALSE(alarms.out_of_order);
  ASSERT_EQ(raised, alarms.seqs.size());
  EXPECT_EQ(1, alarms.seqs.front());
  EXPECT_TRUE(query_rows(dir.file("history.db"), "SELECT * FROM outbox").empty());
}

TEST_P(NorthboundUnder, ACollectorKilledDuringABacklogReplayLosesNothing) {
  store_backlog_without_broker();
  broker.start();
  subscriber.start();
  start_collector();
  ASSERT_TRUE(wait_until([&] { return delivered_mark() > 0; }, 20s)) << collector_log();
  kill_collector();
  EXPECT_LT(delivered_mark(), static_cast<std::int64_t>(stored_rows()))
      << "the replay had ended before the kill";
  start_collector();
  ASSERT_TRUE(wait_for_rows(stored_rows() + 5));
  stop_collector();
  ASSERT_TRUE(wait_for_received(stored_rows())) << collector_log();
  expect_exactly_the_history(std::string("collector killed during a replay, ") + GetParam().name);
}

// Past max_backlog_rows the oldest rounds are passed over, while the
// broker is away too: counted, kept in the history, and the rest
// delivered in order.
TEST_F(Northbound, ABacklogBeyondItsBoundIsCountedAndReported) {
  broker.stop();
  Json::Value bounded = config;
  bounded["mqtt"]["max_backlog_rows"] = 5;
  bounded["mqtt"]["drain_s"] = 0;
  write_json(dir.file("config.json"), bounded);
  ASSERT_EQ(0, run_collector(dir, {"run", "--config", "config.json", "--rounds", "12", "--events",
                                   "away.jsonl"})
                   .status);
  broker.start();
  subscriber.start();
  bounded["mqtt"]["drain_s"] = 10;
  write_json(dir.file("config.json"), bounded);
  start_collector();
  ASSERT_TRUE(wait_for_rows(15));
  stop_collector();
  std::vector<Json::Value> overflows = round_overflows("away.jsonl");
  for (const auto& overflow : round_overflows("run-1.jsonl")) overflows.push_back(overflow);
  ASSERT_FALSE(overflows.empty()) << collector_log();
  std::int64_t dropped = 0;
  for (const auto& overflow : overflows) {
    EXPECT_EQ(dropped + 1, overflow["first_seq"].asInt64());
    dropped = overflow["last_seq"].asInt64();
  }
  EXPECT_LE(7, dropped);
  EXPECT_EQ(std::to_string(dropped),
            query_rows(dir.file("history.db"),
                       "SELECT dropped FROM outbox_marks WHERE stream = 'round'")[0][0]);
  const std::size_t rows = stored_rows();
  ASSERT_TRUE(wait_for_received(rows - static_cast<std::size_t>(dropped)));
  const Delivery delivered = rounds_of(subscriber.received(), kRounds);
  EXPECT_FALSE(delivered.out_of_order);
  ASSERT_FALSE(delivered.seqs.empty());
  EXPECT_EQ(dropped + 1, delivered.seqs.front());
  EXPECT_EQ(static_cast<std::int64_t>(rows), delivered.seqs.back());
  EXPECT_EQ(rows - static_cast<std::size_t>(dropped), delivered.seqs.size());
}

// history_keep_days shorter than the broker's absence: the old rounds no
// broker has had stay until it has them, and go at the next pass after.
TEST_F(Northbound, RetentionKeepsTheRoundsNoBrokerHasHad) {
  broker.stop();
  Json::Value kept = config;
  kept["mqtt"]["drain_s"] = 0;
  kept["history_keep_days"] = 1;
  write_json(dir.file("config.json"), kept);
  ASSERT_EQ(0, run_collector(dir, {"run", "--config", "config.json", "--rounds", "20"}).status);
  age_rounds_through(20);
  ASSERT_EQ(0, run_collector(dir, {"run", "--config", "config.json", "--rounds", "10"}).status);
  EXPECT_EQ(30u, stored_rows());

  broker.start();
  subscriber.start();
  kept["mqtt"]["drain_s"] = 10;
  write_json(dir.file("config.json"), kept);
  start_collector();
  ASSERT_TRUE(wait_for_rows(35)) << collector_log();
  stop_collector();
  ASSERT_TRUE(wait_for_received(stored_rows())) << collector_log();
  expect_exactly_the_history("old rounds kept for the broker");
  EXPECT_EQ(1, history_by_seq(dir.file("history.db"), kDataId).begin()->first);
  EXPECT_EQ(static_cast<std::int64_t>(stored_rows()), delivered_mark());
  EXPECT_EQ("0", query_rows(dir.file("history.db"),
                            "SELECT dropped FROM outbox_marks WHERE stream = 'round'")[0][0]);
  EXPECT_EQ(0u, count_lines_with(collector_log(), "messages wait in the outbox"))
      << collector_log();

  // Delivered now, and removed by the next run's pass.
  start_collector();
  ASSERT_TRUE(wait_until(
      [&] { return count_lines_with(collector_log(), "removed 20 rows saved before ") == 1; }, 20s))
      << collector_log();
  stop_collector();
  EXPECT_EQ(21, history_by_seq(dir.file("history.db"), kDataId).begin()->first);
  EXPECT_EQ(static_cast<std::int64_t>(stored_rows()) + 20, delivered_mark());
  EXPECT_EQ(0u, count_lines_with(collector_log(), "messages wait in the outbox"))
      << collector_log();
}

// While the broker is away the bound holds too, and retention removes the
// rounds it passed over: the history keeps the larger of the two.
TEST_F(Northbound, ABacklogPassedOverWhileTheBrokerIsAwayIsWhatRetentionRemoves) {
  broker.stop();
  Json::Value bounded = config;
  bounded["mqtt"]["max_backlog_rows"] = 5;
  bounded["mqtt"]["drain_s"] = 0;
  bounded["history_keep_days"] = 1;
  write_json(dir.file("config.json"), bounded);
  const auto away = run_collector(
      dir, {"run", "--config", "config.json", "--rounds", "40", "--events", "away-1.jsonl"});
  ASSERT_EQ(0, away.status) << away.output;
  const auto overflows = round_overflows("away-1.jsonl");
  ASSERT_LT(1u, overflows.size()) << away.output;
  EXPECT_EQ(1u, count_lines_with(away.output, "backlog over max_backlog_rows")) << away.output;
  const std::int64_t mark = delivered_mark();
  EXPECT_EQ(40 - 5, mark);
  EXPECT_EQ(mark, overflows.back()["last_seq"].asInt64());

  age_rounds_through(40);
  ASSERT_EQ(0, run_collector(dir, {"run", "--config", "config.json", "--rounds", "20"}).status);
  const auto history = history_by_seq(dir.file("history.db"), kDataId);
  ASSERT_FALSE(history.empty());
  const std::int64_t passed_over = delivered_mark();
  EXPECT_EQ(60 - 5, passed_over);
  // What the first run passed over is gone; what was not passed over is
  // all there, old as it is; the mark never points below the oldest row.
  EXPECT_LT(mark, history.begin()->first);
  EXPECT_EQ(5, std::count_if(history.begin(), history.end(),
                             [&](const auto& row) { return row.first > passed_over; }));
  EXPECT_GE(passed_over, history.begin()->first - 1);

  // The run that delivers them has room for the rounds it stores while the
  // first are in flight, so that the bound passes over none of them.
  broker.start();
  subscriber.start();
  bounded["mqtt"]["max_backlog_rows"] = 1000;
  write_json(dir.file("config.json"), bounded);
  const std::int64_t from = delivered_mark() + 1;
  start_collector();
  ASSERT_TRUE(wait_for_received(5)) << collector_log();
  stop_collector();
  const Delivery delivered = rounds_of(subscriber.received(), kRounds);
  EXPECT_FALSE(delivered.out_of_order);
  EXPECT_EQ(from, delivered.seqs.front());
}

// The alarms and reports waiting for a broker obey the same bound per
// device: the oldest are passed over, counted in their stream's mark and
// reported; the newest are kept and delivered in order.
TEST_F(Northbound, AnOutboxBeyondTheBoundKeepsTheNewestAndCountsTheRest) {
  broker.stop();
  Json::Value bounded = config;
  bounded["mqtt"]["max_backlog_rows"] = 3;
  bounded["mqtt"]["drain_s"] = 0;
  write_json(dir.file("config.json"), bounded);
  const Finished away = run_collector(
      dir, {"run", "--config", "config.json", "--rounds", "12", "--events", "away.jsonl"});
  ASSERT_EQ(0, away.status) << away.output;
  // Once an overflow, not at each alarm that passes the oldest over.
  EXPECT_EQ(1u, count_lines_with(away.output, "data id 901: outbox over max_backlog_rows; "))
      << away.output;
  const std::string events = dir.file("away.jsonl");
  const auto raised = static_cast<std::int64_t>(read_events(events, "alarm").size());
  ASSERT_LE(12, raised);
  std::int64_t dropped_alarms = 0;
  std::int64_t dropped = 0;
  for (const auto& overflow : read_events(events, "mqtt_backlog_overflow")) {
    EXPECT_EQ(3, overflow["max_backlog_rows"].asInt64());
    dropped += overflow["dropped"].asInt64();
    if (overflow["stream"].asString() == "alarm") dropped_alarms += overflow["dropped"].asInt64();
  }
  const std::string db = dir.file("history.db");
  EXPECT_EQ("3", query_rows(db, "SELECT COUNT(*) FROM outbox WHERE data_id = 901")[0][0]);
  const auto kept_alarms =
      std::stoll(query_rows(db, "SELECT COUNT(*) FROM outbox WHERE stream = 'alarm'")[0][0]);
  EXPECT_EQ(raised, dropped_alarms + kept_alarms);
  EXPECT_EQ(std::to_string(dropped_alarms),
            query_rows(db, "SELECT dropped FROM outbox_marks WHERE stream = 'alarm'")[0][0]);
  const auto delivery = read_events(events, "mqtt_delivery");
  ASSERT_EQ(1u, delivery.size());
  // The rounds passed over while the broker was away among them.
  EXPECT_EQ(dropped, delivery[0]["dropped"].asInt64());
  ASSERT_LT(0, kept_alarms);

  broker.start();
  subscriber.start();
  bounded["mqtt"]["drain_s"] = 10;
  bounded["mqtt"]["max_backlog_rows"] = 1000;
  write_json(dir.file("config.json"), bounded);
  ASSERT_EQ(0, run_collector(dir, {"run", "--config", "config.json", "--rounds", "1"}).status);
  ASSERT_TRUE(wait_until(
      [&] {
        return static_cast<std::int64_t>(rounds_of(subscriber.received(), kAlarms).seqs.size()) >
               kept_alarms;
      },
      10s));
  const Delivery alarms = rounds_of(subscriber.received(), kAlarms);
  EXPECT_FALSE(alarms.out_of_order);
  EXPECT_EQ(dropped_alarms + 1, alarms.seqs.front());
}

// "2024-03-05T07:04:09.123+0800", as the events file stamps an event, in
// the messages' form of a time: "2024-03-05T07:04:09+08:00".
std::string message_time(const std::string& stamp) {
  const std::string zone = stamp.substr(stamp.size() - 5);
  return stamp.substr(0, 19) + zone.substr(0, 3) + ":" + zone.substr(3);
}

// Each message of a topic once, by its seq.
std::map<std::int64_t, Json::Value> by_seq(const std::vector<Received>& received,
                                           const std::string& topic) {
  std::map<std::int64_t, Json::Value> messages;
  for (const Received& message : received) {
    if (message.topic == topic) messages[message.payload["seq"].asInt64()] = message.payload;
  }
  return messages;
}

// An alarm carries the time it was raised and the seq of the round whose
// completion raised it: the round message it belongs with. A unit's going
// down carries its time alone.
TEST_F(Northbound, AnAlarmCarriesItsTimeAndItsRoundsSeq) {
  // A unit the instrument does not serve, down after its first round.
  config["lines"][0]["dead_after"] = 1;
  config["lines"][0]["devices"].append(device_config(902, 7));
  write_json(dir.file("config.json"), config);
  subscriber.start();
  ASSERT_EQ(0, run_collector(dir, {"run", "--config", "config.json", "--rounds", "3", "--events",
                                   "placed.jsonl"})
                   .status);

  // A round's alarms come before its round event: the k-th completed
  // round stored the row of seq k.
  struct Raised {
    std::string time;
    std::int64_t round_seq;
  };
  std::vector<Raised> alarms;
  std::int64_t rounds = 0;
  std::string unit_down;
  for (const auto& event : read_events(dir.file("placed.jsonl"))) {
    const std::string kind = event["event"].asString();
    if (kind == "alarm") alarms.push_back({message_time(event["time"].asString()), rounds + 1});
    if (kind == "round" && event["data_id"].asUInt() == kDataId && event["completed"].asBool()) {
      ++rounds;
    }
    if (kind == "unit_down") unit_down = message_time(event["time"].asString());
  }
  ASSERT_EQ(3, rounds);
  ASSERT_EQ(static_cast<std::size_t>(rounds), stored_rows());
  ASSERT_FALSE(unit_down.empty());
  ASSERT_TRUE(wait_until(
      [&] { return by_seq(subscriber.received(), kAlarms).size() >= alarms.size(); }, 10s));
  ASSERT_TRUE(
      wait_until([&] { return !by_seq(subscriber.received(), "tmd/902/unit").empty(); }, 10s));

  const auto published = by_seq(subscriber.received(), kAlarms);
  ASSERT_EQ(alarms.size(), published.size());
  for (std::size_t i = 0; i < alarms.size(); ++i) {
    const Json::Value& alarm = published.at(static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(alarms[i].time, alarm["time"].asString()) << alarm.toStyledString();
    EXPECT_EQ(alarms[i].round_seq, alarm["round_seq"].asInt64()) << alarm.toStyledString();
  }
  const Json::Value unit = by_seq(subscriber.received(), "tmd/902/unit").at(1);
  EXPECT_EQ("unit_down", unit["event"].asString());
  EXPECT_EQ(unit_down, unit["time"].asString());
  EXPECT_FALSE(unit.isMember("round_seq")) << unit.toStyledString();
}

// Entries an earlier collector left in the outbox were stored without a
// time: they are sent with "time" (and an alarm's "round_seq") null; the
// stored text says nothing more of when they happened.
TEST_F(Northbound, EntriesAnEarlierCollectorLeftCarryANullTime) {
  broker.stop();
  Json::Value quick = config;
  quick["mqtt"]["drain_s"] = 0;
  write_json(dir.file("quick.json"), quick);
  ASSERT_EQ(0, run_collector(dir, {"run", "--config", "quick.json", "--rounds", "1"}).status);
  const std::string db =
      query_rows(dir.file("history.db"), "SELECT db FROM history_identity")[0][0];
  const std::string earlier = "{\"data_id\":901,\"db\":\"" + db + "\",\"seq\":1000,";
  write_database(dir.file("history.db"),
                 "INSERT INTO outbox(data_id, stream, payload) VALUES (901, 'alarm', '" + earlier +
                     "\"event\":\"alarm\",\"signal_id\":\"0406001011\",\"value\":23.5}'), "
                     "(901, 'unit', '" +
                     earlier + "\"event\":\"unit_up\",\"unit\":1,\"down_s\":12.5}');");

  broker.start();
  subscriber.start();
  ASSERT_EQ(0, run_collector(dir, {"run", "--config", "config.json", "--rounds", "1"}).status);
  ASSERT_TRUE(wait_until(
      [&] {
        return by_seq(subscriber.received(), kAlarms).size() == 4 &&
               by_seq(subscriber.received(), "tmd/901/unit").count(1000) != 0;
      },
      10s));
  const auto alarms = by_seq(subscriber.received(), kAlarms);
  const Json::Value& left = alarms.at(1000);
  EXPECT_TRUE(left.isMember("time") && left["time"].isNull()) << left.toStyledString();
  EXPECT_TRUE(left.isMember("round_seq") && left["round_seq"].isNull()) << left.toStyledString();
  EXPECT_EQ(23.5, left["value"].asDouble());
  const Json::Value unit = by_seq(subscriber.received(), "tmd/901/unit").at(1000);
  EXPECT_TRUE(unit.isMember("time") && unit["time"].isNull()) << unit.toStyledString();
  EXPECT_FALSE(unit.isMember("round_seq")) << unit.toStyledString();
  // This collector's own alarm, kept while the broker was away.
  const Json::Value& own = alarms.at(1);
  EXPECT_TRUE(own["time"].isString()) << own.toStyledString();
  EXPECT_EQ(1, own["round_seq"].asInt64()) << own.toStyledString();
  // The cache restore at the second start raised that round's alarm again,
  // from no round of its own: it stored no row. The next round stored row 2.
  const Json::Value& restored = alarms.at(2);
  EXPECT_TRUE(restored["time"].isString()) << restored.toStyledString();
  EXPECT_TRUE(restored.isMember("round_seq") && restored["round_seq"].isNull())
      << restored.toStyledString();
  EXPECT_EQ(2, alarms.at(3)["round_seq"].asInt64()) << alarms.at(3).toStyledString();
}

// Another client taking the collector's client id makes the broker drop
// the collector's connection, with messages in flight.
TEST_P(NorthboundUnder, ABrokerThatDropsTheConnectionMidPublishLosesNothing) {
  store_backlog_without_broker();
  broker.start();
  subscriber.start();
  start_collector();
  ASSERT_TRUE(wait_until([&] { return delivered_mark() > 0; }, 20s)) << collector_log();
  ASSERT_EQ(0, run(dir,
                   {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-i",
                    kClientId, "-t", "elsewhere", "-m", "x"},
                   "takeover.log", 10s)
                   .status);
  ASSERT_TRUE(wait_for_received(stored_rows())) << collector_log();
  stop_collector();
  ASSERT_TRUE(wait_for_received(stored_rows()));
  EXPECT_LE(2u, count_lines_with(collector_log(), "connected as tmd-test-collector"))
      << collector_log();
  expect_exactly_the_history(std::string("broker drops the connection mid-publish, ") +
                             GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Protocols, NorthboundUnder, both_protocols(), ByName());

class NorthboundMqtt5 : public Northbound {
 protected:
  NorthboundMqtt5() : Northbound({{"Mqtt5"}, "5"}) {}
};

// Under MQTT 5 the broker's Receive Maximum, mosquitto's default of 20
// here, caps the messages in flight: libmosquitto holds the rest of the
// window back until acknowledgements make room, and the broker never has
// cause to close the connection for too many.
TEST_F(NorthboundMqtt5, ABacklogIsReplayedUnderTheBrokersDefaultReceiveMaximum) {
  store_backlog_without_broker();
  write_file(dir.file("broker.conf"),
             read_file(dir.file("broker.conf")) + "max_inflight_messages 20\n");
  broker.start();
  subscriber.start();
  start_collector();
  ASSERT_TRUE(wait_for_received(stored_rows())) << collector_log();
  stop_collector();
  ASSERT_TRUE(wait_for_received(stored_rows()));
  expect_exactly_the_history("a backlog under a Receive Maximum of 20");
  EXPECT_EQ(1u, count_lines_with(collector_log(), "connected as tmd-test-collector"))
      << collector_log();
  EXPECT_LE(1u, count_lines_with(broker.log(), std::string(kClientId) + " (p5, ")) << broker.log();
  EXPECT_EQ(0u, count_lines_with(broker.log(), "Receive Maximum exceeded")) << broker.log();
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST(NorthboundDemo, PublishesToTheBrokerItIsGiven) {
  TempDir dir;
  Broker broker(dir);
  broker.start();
  Subscriber subscriber(dir, broker, "tmd/#");
  subscriber.register_session();
  subscriber.start();
  const auto demo = run(dir,
                        {collector_binary(), "demo", "--rounds", "2", "--no-color", "--mqtt",
                         "127.0.0.1:" + std::to_string(broker.port())},
                        "demo.log", 30s, {"TMPDIR=" + dir.path()});
  ASSERT_EQ(0, demo.status) << demo.output;
  EXPECT_EQ(1u,
            count_lines_with(demo.output, "mosquitto_sub -h 127.0.0.1 -p " +
                                              std::to_string(broker.port()) + " -t 'tmd/#' -v"));
  ASSERT_TRUE(wait_until(
      [&] { return rounds_of(subscriber.received(), "tmd/101/round").seqs.size() >= 2; }, 10s));
  EXPECT_EQ((std::vector<std::int64_t>{1, 2}),
            rounds_of(subscriber.received(), "tmd/101/round").seqs);
}

}  // namespace
}  // namespace e2e
