// A version 1 history of a million rows is brought to the current version
// in batches: a line of progress every few seconds, a stop that ends it at
// once and leaves the file half done with a marker that an older
// collector refuses, and a next start that goes on with it, leaving every
// row as it was and numbering each device's rows in row order.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <string>

#include "tests/e2e/support/e2e.h"
#include "tests/e2e/support/history_files.h"

namespace e2e {
namespace {

// A sanitized collector takes longer to end: its run time checks the heap
// at exit.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TMD_E2E_SANITIZED
#endif
#endif
#ifdef TMD_E2E_SANITIZED
constexpr std::chrono::milliseconds kStopBound{4000};
#else
// 0.5 s, and as much again for a loaded machine.
constexpr std::chrono::milliseconds kStopBound{1000};
#endif

constexpr std::uint32_t kDataId = 811;
constexpr int kRows = 1000000;
const std::string kRowCount = std::to_string(kRows);

// Three devices' rows in turn (811, 812, 813), each record 331 bytes that
// end in its id, so that a row changed by the upgrade shows.
const std::string kRecordOfRow = "zeroblob(323) || CAST(printf('%08d', id) AS BLOB)";

void write_version_one_history(const std::string& db) {
  write_database(
      db,
      "CREATE TABLE history(id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, saved_at TEXT NOT "
      "NULL, record BLOB NOT NULL);"
      "CREATE TABLE run_state(id INTEGER PRIMARY KEY CHECK (id = 1), running INTEGER NOT NULL);"
      "INSERT INTO run_state VALUES(1, 0);"
      "BEGIN; WITH RECURSIVE n(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM n WHERE id < " +
          kRowCount +
          ") INSERT INTO history(id, data_id, saved_at, record) SELECT id, 810 + (id - 1) % 3 + "
          "1, '2024-03-05 07:04:09', " +
          kRecordOfRow + " FROM n; COMMIT; PRAGMA user_version = 1;");
}

std::string single(const std::string& db, const std::string& sql) {
  const auto rows = query_rows(db, sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// "<line>N of 1000000 rows numbered": N.
std::int64_t numbered_in(const std::string& output, const std::string& line) {
  const std::regex progress(line + R"((\d+) of 1000000 rows numbered)");
  std::smatch found;
  return std::regex_search(output, found, progress) ? std::stoll(found[1]) : -1;
}

TEST(HistoryUpgrade, AMillionRowsAreNumberedInBatchesThatAStopEndsAndTheNextStartResumes) {
  TempDir dir;
  const std::string db = dir.file("history.db");
  write_version_one_history(db);
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "81"});
  write_json(dir.file("config.json"),
             collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)})}));

  Process first({collector_binary(), "run", "--config", "config.json", "--no-color"},
                dir.file("first.log"), dir.path());
  const auto log = [&] { return read_file(dir.file("first.log")); };
  ASSERT_TRUE(wait_until(
      [&] { return numbered_in(log(), "history history.db: upgrading to schema version 2: ") > 0; },
      60s))
      << log();
  // Above the versions a collector of version 2 or before knows: it refuses
  // the file ("has schema version 1002, and this collector knows versions
  // up to 2").
  EXPECT_EQ("1002", single(db, "PRAGMA user_version"));

  const auto signalled = std::chrono::steady_clock::now();
  first.send(SIGTERM);
  const auto status = first.wait(30s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(2, status.value_or(-1)) << log();
  EXPECT_LT(took, kStopBound);
  std::cout << "a stop in the upgrade ended the run in "
            << std::chrono::duration<double>(took).count() << " s" << std::endl;
  const std::int64_t stopped_at = numbered_in(
      log(), "history history.db: upgrade to schema version 2 stopped by a stop request at ");
  ASSERT_LT(0, stopped_at) << log();
  ASSERT_GT(kRows, stopped_at);
  EXPECT_EQ("1002", single(db, "PRAGMA user_version"));
  EXPECT_EQ(std::to_string(stopped_at), single(db, "SELECT COUNT(seq) FROM history"));

  const auto second = run_collector(dir, {"run", "--config", "config.json", "--rounds", "1"}, 120s);
  ASSERT_EQ(0, second.status) << second.output;
  EXPECT_EQ(stopped_at,
            numbered_in(second.output,
                        "history history.db: going on with the upgrade to schema version 2: "))
      << second.output;
  EXPECT_EQ(kRows, numbered_in(second.output, "history history.db: brought to schema version 2: "))
      << second.output;

  EXPECT_EQ("3", single(db, "PRAGMA user_version"));
  EXPECT_EQ(kRowCount, single(db, "SELECT COUNT(*) FROM history WHERE id <= " + kRowCount));
  EXPECT_EQ("0", single(db, "SELECT COUNT(*) FROM history WHERE id <= " + kRowCount +
                                " AND (data_id != 810 + (id - 1) % 3 + 1 OR saved_at != "
                                "'2024-03-05 07:04:09' OR record != " +
                                kRecordOfRow + ")"));
  EXPECT_EQ("0", single(db,
                        "SELECT COUNT(*) FROM (SELECT seq, ROW_NUMBER() OVER (PARTITION BY "
                        "data_id ORDER BY id) AS n FROM history) WHERE seq IS NOT n"));
  // The run's own round follows its device's last.
  EXPECT_EQ((std::vector<std::vector<std::string>>{
                {"811", "333335"}, {"812", "333333"}, {"813", "333333"}}),
            query_rows(db,
                       "SELECT data_id, last_seq FROM outbox_marks WHERE stream = 'round' "
                       "ORDER BY data_id"));
}

}  // namespace
}  // namespace e2e
