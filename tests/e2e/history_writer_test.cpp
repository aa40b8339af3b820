// The history's one writer: a round's history event is written only once
// its row is committed, each device's rows keep the order of its
// hand-overs, and a stop stores every row of the rounds that completed
// before the run ends, also when the commit has to wait.
#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "tests/e2e/support/e2e.h"
#include "tests/e2e/support/history_files.h"

namespace e2e {
namespace {

constexpr std::uint32_t kFirstDataId = 901;
constexpr int kLines = 3;

std::vector<std::string> run_until_stopped() {
  return {collector_binary(), "run",          "--config",  "config.json",
          "--events",         "events.jsonl", "--no-color"};
}

// Three lines of one device each, polled every 50 ms: their rows meet at
// the writer.
class ThreeLines : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<Json::Value> configured;
    for (int i = 0; i < kLines; ++i) {
      instruments_.emplace_back(
          dir, std::vector<std::string>{"--tcp", "127.0.0.1:0", "--seed", std::to_string(90 + i)},
          "simulator" + std::to_string(i) + ".log");
    }
    for (int i = 0; i < kLines; ++i) {
      configured.push_back(
          tcp_line(instruments_[i].port(), {device_config(kFirstDataId + i, 1)}, 0.05));
    }
    write_json(dir.file("config.json"), collector_config(configured));
    collector.emplace(run_until_stopped(), dir.file("collector.log"), dir.path());
  }

  std::size_t events_of(const std::string& kind) const { return read_events(events, kind).size(); }

  // Each device's hand-overs, in order, are its rows, in order.
  void expect_rows_follow_hand_overs() const {
    std::map<std::uint32_t, std::vector<std::vector<unsigned char>>> handed, stored;
    for (const auto& event : read_events(events, "hand_over")) {
      handed[event["data_id"].asUInt()].push_back(unhex(event["record"].asString()));
    }
    for (const auto& row : read_history(db)) stored[row.data_id].push_back(row.record);
    EXPECT_EQ(static_cast<std::size_t>(kLines), handed.size());
    EXPECT_EQ(handed, stored);
  }

  TempDir dir;
  // Simulators cannot move.
  std::deque<Simulator> instruments_;
  std::optional<Process> collector;
  const std::string events = dir.file("events.jsonl");
  const std::string db = dir.file("history.db");
};

TEST_F(ThreeLines, EveryStoredEventsRowIsThereWhenTheEventIsRead) {
  std::size_t checked = 0;
  while (checked < 30) {
    const auto written = read_events(events, "history");
    std::set<std::int64_t> ids;
    for (const auto& row : read_history(db)) ids.insert(row.id);
    for (const auto& event : written) {
      ASSERT_TRUE(event["stored"].asBool()) << event.toStyledString();
      ASSERT_EQ(1u, ids.count(event["row_id"].asInt64())) << event.toStyledString();
    }
    checked = written.size();
    std::this_thread::sleep_for(10ms);
  }
  collector->send(SIGTERM);
  ASSERT_EQ(0, collector->wait(10s).value_or(-1)) << read_file(dir.file("collector.log"));
  expect_rows_follow_hand_overs();
}

// The rows handed over while the lock is held, one waiting for it and the
// rest queued behind, are committed after the stop request, before the run
// ends.
TEST_F(ThreeLines, AStopStoresTheRowsOfEveryCompletedRound) {
  ASSERT_TRUE(wait_until([&] { return events_of("history") >= 3; }, 15s));
  std::optional<HistoryWriteLock> lock(std::in_place, db);
  const std::size_t handed = events_of("hand_over");
  ASSERT_TRUE(wait_until([&] { return events_of("hand_over") >= handed + 2 * kLines; }, 15s));
  collector->send(SIGTERM);
  std::this_thread::sleep_for(300ms);
  lock.reset();
  ASSERT_EQ(0, collector->wait(10s).value_or(-1)) << read_file(dir.file("collector.log"));

  std::size_t completed = 0;
  for (const auto& round : read_events(events, "round")) completed += round["completed"].asBool();
  const auto written = read_events(events, "history");
  ASSERT_EQ(completed, written.size());
  for (const auto& event : written) EXPECT_TRUE(event["stored"].asBool()) << event.toStyledString();
  EXPECT_EQ(completed, read_history(db).size());
  expect_rows_follow_hand_overs();
}

}  // namespace
}  // namespace e2e
