// The history file is judged before anything is written to it: a file that
// is not the collector's history, is of a later schema version or is
// damaged is refused with the reason, and every byte beside the collector
// stays as it was. The earlier collector's file is taken and brought to
// the current version; a run that did not end cleanly has the next start
// check the file fully.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>

#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/e2e.h"
#include "tests/e2e/support/history_files.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 801;
constexpr const char* kCollectorsTables =
    "CREATE TABLE history(id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, saved_at TEXT NOT "
    "NULL, record BLOB NOT NULL);"
    "CREATE TABLE run_state(id INTEGER PRIMARY KEY CHECK (id = 1), running INTEGER NOT NULL);"
    "INSERT INTO run_state VALUES(1, 0);";

// A line to nowhere: a file that is refused is refused before any poll.
Json::Value config_to_nowhere() {
  return collector_config({tcp_line(1, {device_config(kDataId, 1)})});
}

Finished run_once(const TempDir& dir) {
  return run_collector(dir, {"run", "--config", "config.json", "--rounds", "1", "--events",
                             "events.jsonl", "--no-color"});
}

struct RefusedFile : NamedCase {
  std::function<void(const std::string& db)> make;
  const char* reason;
};

class RefusedHistory : public CaseTest<RefusedFile> {};

TEST_P(RefusedHistory, IsNamedWithItsReasonAndLeftAsItWas) {
  write_json(dir.file("config.json"), config_to_nowhere());
  c.make(dir.file("history.db"));
  const auto before = files_in(dir.path());

  const auto run = run_once(dir);
  EXPECT_EQ(2, run.status) << run.output;
  EXPECT_EQ(1u, count_lines_with(run.output,
                                 std::string("tmd-collector: history history.db: ") + c.reason))
      << run.output;
  EXPECT_EQ(1u, count_lines_with(run.output, "; left alone")) << run.output;
  auto after = files_in(dir.path());
  after.erase("collector.log");
  after.erase("events.jsonl");
  EXPECT_EQ(before, after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedHistory,
    ::testing::Values(
        RefusedFile{{"NotADatabase"},
                    [](const std::string& db) { write_file(db, "{\"history\": []}\n"); },
                    "is not a SQLite database"},
        RefusedFile{{"SomeoneElsesTables"},
                    [](const std::string& db) {
                      write_database(db, "CREATE TABLE notes(n INTEGER, text TEXT)");
                    },
                    "holds what is not the collector's: table notes"},
        RefusedFile{{"AHistoryTableOfAnotherShape"},
                    [](const std::string& db) {
                      write_database(db, "CREATE TABLE history(id INTEGER PRIMARY KEY, t TEXT)");
                    },
                    "has a history table that is not the collector's"},
        RefusedFile{{"ALaterSchemaVersion"},
                    [](const std::string& db) {
                      write_database(db, std::string(kCollectorsTables) + "PRAGMA user_version=4");
                    },
                    "has schema version 4, and this collector knows versions up to 3"},
        // Opening it for writing would roll its journal back.
        RefusedFile{{"SomeoneElsesWithAHotJournal"},
                    write_foreign_with_hot_journal,
                    "holds what is not the collector's: table notes"},
        // The earlier collector's runs left no mark of how they ended.
        RefusedFile{{"TheEarlierCollectorsWithADamagedPage"},
                    [](const std::string& db) {
                      write_earlier_history(db, 300, kDataId, "2024-03-05 07:04:09", false);
                      damage_page(db, page_count(db) / 2);
                    },
                    "is damaged (quick_check: "}),
    ByName());

TEST(HistoryFile, TheEarlierCollectorsFileIsTakenAndUpgraded) {
  TempDir dir;
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "81"});
  write_json(dir.file("config.json"),
             collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)})}));
  // Killed before its first checkpoint: its rows are in the WAL alone.
  write_earlier_history(dir.file("history.db"), 5, kDataId, "2024-03-05 07:04:09", true);

  const auto run = run_once(dir);
  ASSERT_EQ(0, run.status) << run.output;
  EXPECT_EQ(1u, count_lines_with(run.output, "it comes from the earlier collector")) << run.output;
  EXPECT_EQ(1u, count_lines_with(run.output, "restored history row 5 saved at 2024-03-05 07:04:09"))
      << run.output;
  const auto rows = read_history(dir.file("history.db"));
  ASSERT_EQ(6u, rows.size());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(zero_record(kDataId), rows[i].record) << "row " << i + 1;
  EXPECT_NE("2024-03-05 07:04:09", rows[5].saved_at);
  const auto files = files_in(dir.path());
  EXPECT_EQ(0u, files.count("history.db-wal"));
  EXPECT_EQ(0u, files.count("history.db-shm"));

  // Now at the current version, in the rollback journal, and it ended cleanly.
  const auto again = run_once(dir);
  ASSERT_EQ(0, again.status) << again.output;
  EXPECT_EQ(0u, count_lines_with(again.output, "checking it fully")) << again.output;
  EXPECT_EQ(7u, read_history(dir.file("history.db")).size());
}

// Rows stored before the history kept a seq are numbered per device in row
// order; the next row follows without a gap, and the file's id, made once,
// stays.
TEST(HistoryFile, AVersionOneFileIsNumberedPerDeviceAndGivenAnId) {
  TempDir dir;
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "82"});
  write_json(dir.file("config.json"),
             collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)})}));
  std::string rows;
  for (const std::uint32_t data_id : {kDataId, 7u, kDataId, kDataId, 7u}) {
    rows += "INSERT INTO history(data_id, saved_at, record) VALUES(" + std::to_string(data_id) +
            ", '2024-03-05 07:04:09', x'00');";
  }
  write_database(dir.file("history.db"),
                 std::string(kCollectorsTables) + rows + "PRAGMA user_version=1");
  const std::string seqs = "SELECT data_id, seq FROM history ORDER BY id";
  const std::string identity = "SELECT db FROM history_identity";

  ASSERT_EQ(0, run_once(dir).status);
  const std::vector<std::vector<std::string>> numbered{{"801", "1"}, {"7", "1"}, {"801", "2"},
                                                       {"801", "3"}, {"7", "2"}, {"801", "4"}};
  EXPECT_EQ(numbered, query_rows(dir.file("history.db"), seqs));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"3"}}),
            query_rows(dir.file("history.db"), "PRAGMA user_version"));
  const auto id = query_rows(dir.file("history.db"), identity);
  ASSERT_EQ(1u, id.size());
  EXPECT_EQ(32u, id[0][0].size());
  EXPECT_EQ(std::string::npos, id[0][0].find_first_not_of("0123456789abcdef")) << id[0][0];

  ASSERT_EQ(0, run_once(dir).status);
  EXPECT_EQ("5", query_rows(dir.file("history.db"), seqs).back()[1]);
  EXPECT_EQ(id, query_rows(dir.file("history.db"), identity));
  EXPECT_EQ("ok", integrity_check(dir.file("history.db")));
}

// A version 2 file (a run's, without the write requests' table) is brought
// to version 3 in place, its rows, seqs, marks and id as they were.
TEST(HistoryFile, AVersionTwoFileGainsTheWriteRequestsTableAndNothingElseChanges) {
  TempDir dir;
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "83"});
  write_json(dir.file("config.json"),
             collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)})}));
  const std::string db = dir.file("history.db");
  ASSERT_EQ(0, run_once(dir).status);
  write_database(db, "DROP TABLE write_requests; PRAGMA user_version=2");
  const std::string everything =
      "SELECT id, data_id, saved_at, hex(record), seq, utc_offset FROM history ORDER BY id";
  const auto rows = query_rows(db, everything);
  const auto identity = query_rows(db, "SELECT db FROM history_identity");

  const auto upgraded = run_once(dir);
  ASSERT_EQ(0, upgraded.status) << upgraded.output;
  EXPECT_EQ(0u, count_lines_with(upgraded.output, "schema version")) << upgraded.output;
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"3"}}), query_rows(db, "PRAGMA user_version"));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"0"}}),
            query_rows(db, "SELECT COUNT(*) FROM write_requests"));
  auto after = query_rows(db, everything);
  ASSERT_EQ(rows.size() + 1, after.size());
  after.pop_back();
  EXPECT_EQ(rows, after);
  EXPECT_EQ(identity, query_rows(db, "SELECT db FROM history_identity"));
  EXPECT_EQ("ok", integrity_check(db));
}

// The mark a run sets before its first row and clears at a clean stop.
TEST(HistoryFile, AnUncleanEndHasTheNextStartCheckTheFileFully) {
  TempDir dir;
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "82"});
  write_json(dir.file("config.json"),
             collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)}, 0.05)}));
  const std::string db = dir.file("history.db");
  const auto clean = run_once(dir);
  ASSERT_EQ(0, clean.status) << clean.output;
  const auto after_clean = run_once(dir);
  ASSERT_EQ(0, after_clean.status) << after_clean.output;
  EXPECT_EQ(0u, count_lines_with(after_clean.output, "checking it fully")) << after_clean.output;

  {
    Process killed({collector_binary(), "run", "--config", "config.json", "--events",
                    "killed.jsonl", "--no-color"},
                   dir.file("killed.log"), dir.path());
    ASSERT_TRUE(wait_until(
        [&] { return read_events(dir.file("killed.jsonl"), "history").size() >= 40; }, 15s));
    killed.send(SIGKILL);
    EXPECT_FALSE(killed.wait(5s).has_value());
  }
  const auto after_kill = run_once(dir);
  ASSERT_EQ(0, after_kill.status) << after_kill.output;
  // Where the kill lands decides which of the two reasons the start gives:
  // between commits the run left no clean end, within one its journal.
  EXPECT_EQ(1u, count_lines_with(after_kill.output,
                                 "the last run that wrote to it did not end cleanly: checking "
                                 "it fully") +
                    count_lines_with(after_kill.output,
                                     "a run ended in the middle of a write: checking it fully"))
      << after_kill.output;

  // A damaged page that only a full check finds (a leaf of old rows, not
  // the new rows' page or a table's root): the start after a kill refuses
  // the file and leaves it as it is.
  {
    Process killed({collector_binary(), "run", "--config", "config.json", "--no-color"},
                   dir.file("killed-again.log"), dir.path());
    ASSERT_TRUE(wait_until([&] { return read_history(db).size() >= 80; }, 15s));
    killed.send(SIGKILL);
    killed.wait(5s);
  }
  EXPECT_EQ("ok", integrity_check(db));
  damage_page(db, page_count(db) - 1);
  const auto before = files_in(dir.path());
  const auto refused = run_once(dir);
  EXPECT_EQ(2, refused.status) << refused.output;
  EXPECT_EQ(1u, count_lines_with(refused.output, "history history.db: is damaged (quick_check: "))
      << refused.output;
  auto after = files_in(dir.path());
  EXPECT_EQ(before.at("history.db"), after.at("history.db"));
  EXPECT_EQ(0u, after.count("history.db-journal"));
}

}  // namespace
}  // namespace e2e
