// SIGHUP reads the configuration again: a valid one is applied, the lines
// it adds, removes or changes stopped and started while the unchanged ones
// poll on without missing a cycle; one that is refused, for what it says
// or for what only a restart can change, leaves everything as it was.
#include <gtest/gtest.h>
#include <json/writer.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/support/broker.h"
#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

constexpr double kInterval = 0.25;

// Seconds of the day of an event's time (2024-03-05T07:04:09.123+0800).
double seconds_of_day(const Json::Value& event) {
  int hours = 0, minutes = 0;
  double seconds = 0;
  std::sscanf(event["time"].asCString() + 11, "%d:%d:%lf", &hours, &minutes, &seconds);
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

std::vector<std::int64_t> seqs(const TempDir& dir, std::uint32_t data_id) {
  std::vector<std::int64_t> seqs;
  for (const auto& row : query_rows(
           dir.file("history.db"),
           "SELECT seq FROM history WHERE data_id = " + std::to_string(data_id) + " ORDER BY id")) {
    seqs.push_back(std::stoll(row.at(0)));
  }
  return seqs;
}

class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    first_.emplace(dir, std::vector<std::string>{"--tcp", "127.0.0.1:0", "--unit", "1,2"},
                   "first.log");
    second_.emplace(dir, std::vector<std::string>{"--tcp", "127.0.0.1:0"}, "second.log");
    write_config(collector_config({first_line({device_config(101, 1)})}));
  }

  Json::Value first_line(const std::vector<Json::Value>& devices) const {
    return tcp_line(first_->port(), devices, kInterval);
  }
  Json::Value second_line(const std::vector<Json::Value>& devices) const {
    return tcp_line(second_->port(), devices, kInterval);
  }
  void write_config(const Json::Value& config) { write_json(dir.file("config.json"), config); }

  void start() {
    collector_.emplace(
        std::vector<std::string>{collector_binary(), "run", "--config", "config.json", "--no-table",
                                 "--events", "events.jsonl"},
        dir.file("collector.log"), dir.path());
  }
  std::string log() const { return read_file(dir.file("collector.log")); }
  std::size_t rows(std::uint32_t data_id) const {
    return read_history(dir.file("history.db"), data_id).size();
  }
  bool logged(const std::string& text) const { return count_lines_with(log(), text) > 0; }
  // A hang-up, and the reload event it leads to.
  Json::Value hang_up() {
    const std::size_t before = read_events(dir.file("events.jsonl"), "reload").size();
    collector_->send(SIGHUP);
    std::vector<Json::Value> reloads;
    wait_until(
        [&] {
          reloads = read_events(dir.file("events.jsonl"), "reload");
          return reloads.size() > before;
        },
        10s);
    return reloads.size() > before ? reloads.back() : Json::Value();
  }
  void stop() {
    collector_->send(SIGTERM);
    EXPECT_EQ(0, collector_->wait(10s)) << log();
  }

  TempDir dir;
  std::optional<Simulator> first_;
  std::optional<Simulator> second_;
  std::optional<Process> collector_;
};

TEST_F(Reload, AddsALineWhoseDeviceStoresRoundsWhileTheOtherPollsOnWithoutAGap) {
  start();
  ASSERT_TRUE(wait_until([&] { return rows(101) >= 4; }, 10s)) << log();
  write_config(collector_config(
      {first_line({device_config(101, 1)}), second_line({device_config(102, 1)})}));
  const Json::Value reload = hang_up();
  ASSERT_TRUE(reload["applied"].asBool()) << log();
  const std::string added = "tcp 127.0.0.1:" + std::to_string(second_->port());
  EXPECT_EQ(added, reload["added"][0].asString());
  EXPECT_EQ(1, reload["unchanged"].asInt());
  EXPECT_TRUE(
      logged("tmd-collector: reload: lines added: " + added + "; 1 line polls on unchanged"))
      << log();
  ASSERT_TRUE(wait_until([&] { return rows(102) >= 4; }, 10s)) << log();
  const std::size_t after = rows(101) + 4;
  ASSERT_TRUE(wait_until([&] { return rows(101) >= after; }, 10s)) << log();
  stop();

  // The unchanged line's rounds: one every cycle across the reload, every
  // one stored with the next seq.
  const std::vector<std::int64_t> stored = seqs(dir, 101);
  for (std::size_t i = 1; i < stored.size(); ++i) EXPECT_EQ(stored[i - 1] + 1, stored[i]);
  std::vector<double> ends;
  for (const Json::Value& round : read_events(dir.file("events.jsonl"), "round")) {
    if (round["data_id"].asUInt() == 101) ends.push_back(seconds_of_day(round));
  }
  ASSERT_GE(ends.size(), 10u);
  for (std::size_t i = 1; i < ends.size(); ++i) {
    EXPECT_LT(ends[i] - ends[i - 1], 1.8 * kInterval) << "a cycle missed after round " << i;
  }
  EXPECT_EQ(stored.size(), ends.size());
}

// A device changed in place is made again by the plug-in and restored from
// its newest row; a removed one stops, and its rows stay.
TEST_F(Reload, MakesAChangedDeviceAgainAndKeepsARemovedOnesRows) {
  write_config(collector_config({first_line({device_config(101, 1), device_config(102, 2)})}));
  start();
  ASSERT_TRUE(wait_until([&] { return rows(101) >= 3 && rows(102) >= 3; }, 10s)) << log();
  Json::Value changed = device_config(101, 1);
  changed["thresholds"]["0406001011"]["high"] = 90;
  write_config(collector_config({first_line({changed})}));
  const Json::Value reload = hang_up();
  ASSERT_TRUE(reload["applied"].asBool()) << log();
  EXPECT_EQ(1u, reload["changed"].size());
  EXPECT_EQ(0, reload["unchanged"].asInt());
  ASSERT_TRUE(wait_until([&] { return logged("restored history row"); }, 5s)) << log();
  const std::size_t removed_rows = rows(102);
  const std::size_t after = rows(101) + 3;
  ASSERT_TRUE(wait_until([&] { return rows(101) >= after; }, 10s)) << log();
  stop();
  EXPECT_EQ(removed_rows, rows(102));
  // Restored at the start and again at the reload, from the row it stored
  // last before it.
  EXPECT_EQ(1u, count_lines_with(
                    log(), "data id 101 (unit 1, tcp 127.0.0.1:" + std::to_string(first_->port()) +
                               "): no stored record to restore"));
  EXPECT_EQ(1u, count_lines_with(log(), "restored history row")) << log();
  const std::vector<std::int64_t> stored = seqs(dir, 101);
  for (std::size_t i = 1; i < stored.size(); ++i) EXPECT_EQ(stored[i - 1] + 1, stored[i]);
}

struct Refused {
  const char* name;
  // What the new configuration file holds.
  std::function<std::string(Json::Value config)> text;
  std::string logged;
};

// Each refusal is logged with its reason; the run polls on as before, and
// a valid reload after them still applies.
TEST_F(Reload, ThatIsRefusedLeavesEverythingAsItWas) {
  start();
  ASSERT_TRUE(wait_until([&] { return rows(101) >= 2; }, 10s)) << log();
  const Json::Value config = collector_config({first_line({device_config(101, 1)})});
  const auto as_text = [](const Json::Value& value) {
    return Json::writeString(Json::StreamWriterBuilder(), value);
  };
  const std::vector<Refused> refusals{
      {"not Json", [](Json::Value) { return std::string("{\"lines\": ["); },
       "reload refused: config.json: "},
      {"a misspelt key",
       [&](Json::Value value) {
         value["intervall_s"] = 1;
         return as_text(value);
       },
       "reload refused: config.json: intervall_s: unknown key; nothing changed"},
      {"another history",
       [&](Json::Value value) {
         value["history_db"] = "other.db";
         value["lines"].append(second_line({device_config(102, 1)}));
         return as_text(value);
       },
       "reload refused: history_db changes from history.db to other.db, which takes a restart; "
       "nothing changed"},
      // Its model file (below) has no AI table.
      {"a device the driver refuses",
       [&](Json::Value value) {
         value["lines"].append(second_line({device_config(102, 1)}));
         return as_text(value);
       },
       "the driver refused its settings (model file ./ini/102.ini): No such node (AI); nothing "
       "changed"},
  };
  ASSERT_EQ(0, mkdir(dir.file("ini").c_str(), 0755));
  write_file(dir.file("ini/102.ini"), "[X]\na = 1\n");
  for (const Refused& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    write_file(dir.file("config.json"), refusal.text(config));
    const Json::Value reload = hang_up();
    EXPECT_FALSE(reload["applied"].asBool()) << reload;
    EXPECT_TRUE(logged(refusal.logged)) << log();
    const std::size_t after = rows(101) + 2;
    EXPECT_TRUE(wait_until([&] { return rows(101) >= after; }, 10s)) << log();
  }
  EXPECT_EQ(0u, rows(102));
  struct stat other {};
  EXPECT_NE(0, stat(dir.file("other.db").c_str(), &other));

  write_json(dir.file("config.json"), config);
  const Json::Value unchanged = hang_up();
  EXPECT_TRUE(unchanged["applied"].asBool());
  EXPECT_TRUE(logged("tmd-collector: reload: nothing changed")) << log();
  stop();
  const std::vector<std::int64_t> stored = seqs(dir, 101);
  for (std::size_t i = 1; i < stored.size(); ++i) EXPECT_EQ(stored[i - 1] + 1, stored[i]);
}

// While the broker is away, a reload takes a device off its line and
// changes "mqtt": the device's rounds and alarms stored meanwhile stay in
// the history and reach the broker once it is back, through a client that
// connected anew with the new settings.
TEST_F(Reload, ARemovedDevicesBacklogIsDeliveredByTheNewBrokerConnection) {
  Broker broker(dir);
  Subscriber subscriber(dir, broker, "tmd/#");
  broker.start();
  subscriber.register_session();
  // A mapped point over its limit: an alarm at every round.
  ASSERT_EQ(0, mkdir(dir.file("ini").c_str(), 0755));
  write_file(dir.file("ini/102.yaml"), "AI:\n  通道1温度1: 0401001001,Joint A\n");
  Json::Value alarming = device_config(102, 2);
  alarming["thresholds"]["0406001011"]["high"] = -100;
  Json::Value config = collector_config({first_line({device_config(101, 1), alarming})});
  config["mqtt"]["host"] = "127.0.0.1";
  config["mqtt"]["port"] = broker.port();
  config["mqtt"]["client_id"] = "tmd-reload";
  config["mqtt"]["drain_s"] = 1;
  write_config(config);
  start();
  ASSERT_TRUE(wait_until([&] { return logged("connected as tmd-reload") && rows(102) >= 2; }, 10s))
      << log();
  broker.stop();
  const std::size_t away = rows(102) + 3;
  ASSERT_TRUE(wait_until([&] { return rows(102) >= away; }, 10s)) << log();

  config["lines"][0] = first_line({device_config(101, 1)});
  config["mqtt"]["keepalive_s"] = 40;
  write_config(config);
  const Json::Value reload = hang_up();
  ASSERT_TRUE(reload["applied"].asBool()) << log();
  EXPECT_EQ(1u, reload["changed"].size());
  EXPECT_EQ("mqtt", reload["keys"][0].asString());
  const std::size_t removed_rows = rows(102);

  broker.start();
  subscriber.start();
  const auto history = history_by_seq(dir.file("history.db"), 102);
  const auto outbox = [&] {
    return query_rows(dir.file("history.db"), "SELECT COUNT(*) FROM outbox WHERE data_id = 102")
        .at(0)
        .at(0);
  };
  EXPECT_TRUE(wait_until(
      [&] {
        const Delivery delivery = rounds_of(subscriber.received(), "tmd/102/round");
        return delivery.seqs.size() == history.size() && outbox() == "0";
      },
      20s))
      << log();
  EXPECT_EQ(2u, count_lines_with(log(), "connected as tmd-reload")) << log();
  stop();
  subscriber.stop();
  EXPECT_EQ(removed_rows, rows(102));
  const Delivery delivery = rounds_of(subscriber.received(), "tmd/102/round");
  EXPECT_FALSE(delivery.out_of_order);
  for (const auto& [seq, record] : history) EXPECT_EQ(record, delivery.records.at(seq)) << seq;
  std::size_t alarms = 0;
  for (const Received& message : subscriber.received()) alarms += message.topic == "tmd/102/alarm";
  EXPECT_GE(alarms, removed_rows);
}

}  // namespace
}  // namespace e2e
