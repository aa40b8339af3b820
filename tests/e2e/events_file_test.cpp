// An events file that cannot be written (a full disk) costs its events,
// never the run: the failure is logged once, and once more when the file
// takes events again; the events lost are counted in the status file; the
// rounds, the history and the exit status go on as without a failure.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <string>

#include "tests/e2e/support/e2e.h"
#include "tests/support/small_filesystem.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 101;

Json::Value read_status(const TempDir& dir) { return harness::read_json(dir.file("status.json")); }

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(EventsFile, OnAFullDiskIsLoggedOnceAndItsLostEventsCounted) {
  TempDir dir;
  const harness::SmallFilesystem disk(dir.file("disk"), 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0"});
  install_example_model(dir);
  Json::Value config =
      collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)}, 0.05)});
  config["status_file"] = "status.json";
  write_json(dir.file("config.json"), config);
  const std::string events = dir.file("disk/events.jsonl");
  const std::string log = dir.file("collector.log");
  Process collector({collector_binary(), "run", "--config", "config.json", "--events",
                     "disk/events.jsonl", "--no-table"},
                    log, dir.path());
  const auto rows = [&] { return read_history(dir.file("history.db")).size(); };
  const auto logged = [&](const std::string& text) {
    return count_lines_with(read_file(log), text);
  };
  ASSERT_TRUE(wait_until([&] { return read_events(events, "round").size() >= 2; }, 10s))
      << read_file(log);

  disk.fill();
  const std::string failed =
      "tmd-collector: events file disk/events.jsonl: cannot write: No space left on device; "
      "events are lost, counted in the status file, until it can be written again";
  ASSERT_TRUE(wait_until([&] { return logged(failed) > 0; }, 10s)) << read_file(log);
  // Polling and the history go on without the events.
  const std::size_t rows_at_failure = rows();
  ASSERT_TRUE(wait_until([&] { return rows() >= rows_at_failure + 3; }, 10s)) << read_file(log);
  const std::size_t events_while_full = read_events(events).size();

  disk.free_again();
  const std::string recovered = "tmd-collector: events file disk/events.jsonl: written again; ";
  ASSERT_TRUE(wait_until([&] { return logged(recovered) > 0; }, 10s)) << read_file(log);
  EXPECT_TRUE(wait_until([&] { return read_events(events).size() > events_while_full; }, 10s));
  std::smatch lost;
  const std::string output = read_file(log);
  ASSERT_TRUE(std::regex_search(output, lost, std::regex(recovered + "([0-9]+) events were lost")))
      << output;
  const Json::UInt64 lost_events = std::stoull(lost[1]);
  EXPECT_GT(lost_events, 0u);
  // The next cycle's status file holds the count the log gave.
  EXPECT_TRUE(wait_until(
      [&] { return read_status(dir)["events_not_written"].asUInt64() == lost_events; }, 10s))
      << read_file(dir.file("status.json"));
  collector.send(SIGTERM);
  EXPECT_EQ(0, collector.wait(10s));

  const std::string ended = read_file(log);
  EXPECT_EQ(1u, count_lines_with(ended, failed)) << ended;
  EXPECT_EQ(1u, count_lines_with(ended, recovered)) << ended;
  // No event was left half written.
  const std::string text = read_file(events);
  EXPECT_EQ(line_count(text), harness::json_lines(text).size());
}

// Rotated between rounds at --events-kib: the rotated file and the new one
// hold whole lines, and together an unbroken run of the latest events,
// up to the last row stored.
TEST(EventsFile, IsRotatedAtItsSizeBetweenRounds) {
  TempDir dir;
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0"});
  write_json(dir.file("config.json"),
             collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)}, 0.05)}));
  const auto run =
      run_collector(dir, {"run", "--config", "config.json", "--rounds", "40", "--no-table",
                          "--events", "events.jsonl", "--events-kib", "8"});
  ASSERT_EQ(0, run.status) << run.output;

  const std::string rotated = read_file(dir.file("events.jsonl.1"));
  const std::string current = read_file(dir.file("events.jsonl"));
  EXPECT_GE(rotated.size(), 8192u);
  // At most one round's events past the bound, once the file reached it.
  EXPECT_LT(current.size(), 2 * 8192u);
  EXPECT_EQ(line_count(rotated), harness::json_lines(rotated).size());
  EXPECT_EQ(line_count(current), harness::json_lines(current).size());

  std::vector<Json::Value> events = read_events(dir.file("events.jsonl.1"), "history");
  for (const Json::Value& event : read_events(dir.file("events.jsonl"), "history")) {
    events.push_back(event);
  }
  ASSERT_GE(events.size(), 2u);
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i - 1]["row_id"].asInt64() + 1, events[i]["row_id"].asInt64());
  }
  const auto rows = read_history(dir.file("history.db"));
  ASSERT_EQ(40u, rows.size());
  EXPECT_EQ(rows.back().id, events.back()["row_id"].asInt64());
}

}  // namespace
}  // namespace e2e
