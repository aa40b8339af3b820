// history_keep_days: rows saved longer ago are removed while the collector
// polls, oldest first; the younger ones and the new ones stay.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>

#include "tests/e2e/support/e2e.h"
#include "tests/e2e/support/history_files.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 891;
constexpr int kOldRows = 1000;
constexpr int kYoungRows = 5;

// Subtracts whole 86400-second days and formats the result in local time, as in 2024-03-05
// 07:04:09. A clock change can shift it by an hour, so callers should stay well over an hour from
// the limit under test.
std::string local_time_days_ago(int days) {
  const std::time_t when = std::time(nullptr) - days * 86400;
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

TEST(HistoryRetention, RowsOlderThanTheKeptDaysAreRemovedWhileRoundsGoOn) {
  TempDir dir;
  const std::string db = dir.file("history.db");
  write_earlier_history(db, kOldRows, kDataId, local_time_days_ago(31), false);
  // Kept in a variable because the surviving rows are compared with this exact text at the end.
  const std::string young = local_time_days_ago(29);
  write_earlier_history(db, kYoungRows, kDataId, young, false);
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "89"});
  Json::Value config =
      collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)}, 0.05)});
  // The limit lies a day from both groups: 31 days is past it, 29 is not.
  config["history_keep_days"] = 30;
  write_json(dir.file("config.json"), config);

  Process collector({collector_binary(), "run", "--config", "config.json", "--events",
                     "events.jsonl", "--no-color"},
                    dir.file("collector.log"), dir.path());
  const auto rows_left = [&] { return read_history(db).size(); };
  // Counts the history events that report a stored row; false adds 0.
  const auto stored = [&] {
    std::size_t count = 0;
    for (const auto& event : read_events(dir.file("events.jsonl"), "history")) {
      count += event["stored"].asBool();
    }
    return count;
  };
  // The file and the events are read at different moments while polling goes on, so a row may
  // briefly lack its event; hence the retry.
  EXPECT_TRUE(wait_until([&] { return rows_left() == kYoungRows + stored(); }, 15s))
      << rows_left() << " rows, " << stored() << " stored";
  collector.send(SIGTERM);
  EXPECT_EQ(0, collector.wait(5s).value_or(-1));

  const auto rows = read_history(db);
  ASSERT_EQ(kYoungRows + stored(), rows.size());
  for (int i = 0; i < kYoungRows; ++i) EXPECT_EQ(young, rows[i].saved_at);
  // Ids run on across both writes: the old rows took 1 to 1000, so the first survivor is 1001.
  EXPECT_EQ(kOldRows + 1, rows.front().id);
  EXPECT_EQ(1u, count_lines_with(read_file(dir.file("collector.log")),
                                 "history history.db: removed 1000 rows saved before "))
      << read_file(dir.file("collector.log"));
}

}  // namespace
}  // namespace e2e
