// What survives the collector: the cache restored at start, and a history
// that a SIGKILL leaves intact.
#include <gtest/gtest.h>

#include <set>

#include "tests/e2e/support/checks.h"
#include "tests/e2e/support/e2e.h"
#include "tests/e2e/support/faults.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 401;

TEST(Restart, TheNextRunRestoresTheLastRecordWithoutStoringItAgain) {
  TempDir dir;
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "41"});
  Json::Value config = collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)})});
  write_json(dir.file("config.json"), config);
  // Each run gets an events file of its own, so the counts below concern the third run alone. The
  // configuration is read from disk each time, which lets a later change take effect.
  auto run_once = [&](const std::string& events) {
    return run_collector(
        dir, {"run", "--config", "config.json", "--rounds", "1", "--events", events, "--no-color"});
  };
  ASSERT_EQ(0, run_once("first.jsonl").status);
  ASSERT_EQ(0, run_once("second.jsonl").status);
  const auto third = run_once("third.jsonl");
  ASSERT_EQ(0, third.status) << third.output;

  const auto rows = read_history(dir.file("history.db"));
  // Three runs of one round give three rows. Storing the restored record again would put sweep 2
  // in the history twice.
  expect_history_follows_instrument(rows, kDataId, 41, {1, 2, 3});
  const auto hand_overs = read_events(dir.file("third.jsonl"), "hand_over");
  // The restored record is handed over first and the fresh round second. The restored one must
  // equal rows[1], the row left by the second run.
  ASSERT_EQ(2u, hand_overs.size());
  EXPECT_TRUE(hand_overs[0]["restored"].asBool());
  EXPECT_EQ(record_blocks(rows[1].record),
            record_blocks(unhex(hand_overs[0]["record"].asString())));
  EXPECT_FALSE(hand_overs[1]["restored"].asBool());
  const auto history = read_events(dir.file("third.jsonl"), "history");
  ASSERT_EQ(2u, history.size());
  EXPECT_FALSE(history[0]["stored"].asBool());
  EXPECT_EQ("cache restore", history[0]["reason"].asString());
  EXPECT_EQ(1u, count_lines_with(third.output, "restored history row 2 saved at"));

  config["restore_cache"] = false;
  write_json(dir.file("config.json"), config);
  ASSERT_EQ(0, run_once("fourth.jsonl").status);
  for (const auto& hand_over : read_events(dir.file("fourth.jsonl"), "hand_over")) {
    EXPECT_FALSE(hand_over["restored"].asBool());
  }
}

TEST(Restart, SigkillMidRunLeavesEveryWrittenRecordIntact) {
  TempDir dir;
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "42"});
  write_json(dir.file("config.json"),
             collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)}, 0.05)}));
  // The kill waits for at least eight history events, so there are committed rows to lose. The
  // final 2 is the number of rounds after the restart, matched by the two extra rows expected
  // below.
  const KilledRun killed = kill_and_restart(
      dir, [&] { return read_events(dir.file("killed.jsonl"), "history").size() >= 8; }, 2);
  ASSERT_TRUE(killed.ready) << read_file(dir.file("killed.log"));
  EXPECT_TRUE(killed.died_of_the_kill);

  EXPECT_EQ("ok", killed.integrity);
  const auto& rows = killed.rows;
  std::set<std::int64_t> ids;
  for (const auto& row : rows) ids.insert(row.id);
  // A row may be committed just before the kill took its event.
  EXPECT_GE(rows.size(), killed.written.size());
  // The check goes one way only: each reported row must be in the database, while a row without an
  // event is allowed.
  for (const auto& event : killed.written) {
    EXPECT_EQ(1u, ids.count(event["row_id"].asInt64())) << "row " << event["row_id"].asInt64();
  }
  // The expected sweeps follow from the number of rows found: nine rows must hold sweeps 1 to 9,
  // so a lost or repeated record in the middle fails.
  std::vector<int> sweeps;
  for (std::size_t i = 1; i <= rows.size(); ++i) sweeps.push_back(static_cast<int>(i));
  expect_history_follows_instrument(rows, kDataId, 42, sweeps);

  // The file takes the next run's rows.
  ASSERT_EQ(0, killed.restarted.status) << killed.restarted.output;
  EXPECT_EQ(rows.size() + 2, killed.rows_after_restart.size());
  // Checked again because the restarted run has written to the file the kill left behind.
  EXPECT_EQ("ok", integrity_check(dir.file("history.db")));
}

}  // namespace
}  // namespace e2e
