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
#include <sstream>
#include <string>

#include "tests/e2e/support/e2e.h"
#include "tests/support/small_filesystem.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 101;

Json::Value read_status(const TempDir& dir) {
  std::istringstream text(read_file(dir.file("status.json")));
  Json::Value status;
  std::string errors;
  return Json::parseFromStream(Json::CharReaderBuilder(), text, &status, &errors) ? status
                                                                                  : Json::Value();
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(EventsFile, OnAFullDiskIsLoggedOnceAndItsLostEventsCounted) {
  TempDir dir;
  const harness::SmallFilesystem disk(dir.file("disk"), 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0"});
  ASSERT_EQ(0, mkdir(dir.file("ini").c_str(), 0755));
  write_file(dir.file("ini/kestrel_tmd.yaml"), read_file(examples_dir() + "/ini/kestrel_tmd.yaml"));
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

}  // namespace
}  // namespace e2e
