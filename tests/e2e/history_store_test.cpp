// The collector's history store and its writer driven directly: what its
// rows cost on disk, a full check that a stop request ends before anything
// is written, and delivered marks that cannot be written.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>

#include "collector/history/outbox.h"
#include "collector/history/store.h"
#include "collector/history/writer.h"
#include "tests/e2e/support/e2e.h"
#include "tests/e2e/support/history_files.h"
#include "tests/support/disk_usage.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 901;

// A new history file in a scratch directory, its run begun, and a record
// to store in it.
struct NewHistory {
  TempDir dir;
  const std::string db = dir.file("history.db");
  const std::atomic<bool> stop{false};
  collector::HistoryStore store{db};
  const std::vector<unsigned char> record = zero_record(kDataId);
  NewHistory() { store.begin_run(stop); }
};

// Nothing beside the database grows with the rows: the journal is gone
// after each commit, and there is no WAL waiting for a checkpoint (which
// grew by about 5 KB a row). A row then costs well under a page of the
// database; the bytes a row takes after 10,000 rows are a figure of
// BENCHMARKS.md, not a bound of this test.
TEST(HistoryStore, NothingBesideTheDatabaseGrowsWithTheRows) {
  NewHistory history;
  const std::string& db = history.db;
  collector::HistoryStore& store = history.store;
  const auto& record = history.record;
  const auto store_rows = [&](int rows) {
    for (int i = 0; i < rows; ++i) {
      store.save(kDataId, "2024-03-05 07:04:09", record.data(), record.size());
    }
  };
  constexpr int kRows = 300;
  store_rows(kRows);
  const auto before = harness::database_bytes_on_disk(db);
  store_rows(kRows);
  EXPECT_LT(static_cast<double>(harness::database_bytes_on_disk(db) - before) / kRows, 2048);
  for (const std::string suffix : {"-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(db + suffix)) << suffix;
  }
}

TEST(HistoryStore, AStopRequestEndsTheFullCheckBeforeAnythingIsWritten) {
  TempDir dir;
  const std::string db = dir.file("history.db");
  write_earlier_history(db, 2000, kDataId, "2024-03-05 07:04:09", false);
  const auto before = files_in(dir.path());
  const std::atomic<bool> stop{true};
  collector::HistoryStore store(db);
  ASSERT_FALSE(store.full_check_reason().empty());
  try {
    store.begin_run(stop);
    ADD_FAILURE() << "the full check ran to its end";
  } catch (const collector::HistoryError& error) {
    EXPECT_NE(std::string::npos,
              std::string(error.what()).find("full check interrupted by a stop request"))
        << error.what();
  }
  EXPECT_EQ(before, files_in(dir.path()));
}

// The delivered marks share the commit of the rows queued with them. When
// they cannot be written (a trigger refuses them here), the rows are still
// stored, and whoever queued the marks hears why.
TEST(HistoryWriter, MarksThatCannotBeWrittenLeaveTheRowsOfTheirCommitStored) {
  NewHistory history;
  const std::string& db = history.db;
  collector::HistoryStore& store = history.store;
  const auto& record = history.record;
  store.save(kDataId, "2024-03-05 07:04:09", record.data(), record.size());
  write_database(db,
                 "CREATE TRIGGER refuse_marks BEFORE UPDATE OF delivered_seq ON outbox_marks "
                 "BEGIN SELECT RAISE(ABORT, 'marks refused'); END");

  // Set on the writer's thread, read once it has ended.
  std::optional<std::string> marks_failure;
  std::optional<std::int64_t> row_id;
  {
    collector::HistoryWriter writer(store);
    collector::DeliveredMarks marks;
    marks.rounds[kDataId] = collector::RoundMark{1, 1, 0};
    writer.queue(marks,
                 [&](const collector::HistoryError& error) { marks_failure = error.what(); });
    writer.queue(collector::QueuedRow{{kDataId, "2024-03-05 07:04:19", record},
                                      [&](std::int64_t id, const collector::HistoryError* error) {
                                        row_id = error == nullptr ? id : -1;
                                      }});
  }

  ASSERT_TRUE(row_id.has_value());
  EXPECT_GT(*row_id, 0);
  ASSERT_TRUE(marks_failure.has_value());
  EXPECT_NE(std::string::npos, marks_failure->find("marks refused")) << *marks_failure;
  EXPECT_EQ(2u, read_history(db, kDataId).size());
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"2", "0"}}),
            query_rows(db, "SELECT last_seq, delivered_seq FROM outbox_marks WHERE data_id = " +
                               std::to_string(kDataId) + " AND stream = 'round'"));
}

// The northbound's backlog read and retention's read of the oldest rows
// go by the seq index: a page of it that turns back ends each as damage,
// and retention's finds the file damaged and writes nothing more to it.
TEST(HistoryStore, AnIndexPageThatTurnsBackIsDamageToItsReaders) {
  TempDir dir;
  const std::string db = dir.file("history.db");
  const std::atomic<bool> stop{false};
  {
    collector::HistoryStore store(db);
    store.begin_run(stop);
    const std::vector<collector::HistoryInsert> rows(
        5000, collector::HistoryInsert{kDataId, "2001-01-01 00:00:00", zero_record(kDataId)});
    store.save_all(rows);
    store.end_run();
  }
  point_back(db, "history_seq", TurnedBack::kMiddleCell);
  collector::HistoryStore store(db);
  store.begin_run(stop);
  try {
    collector::rounds_after(store.connection(), kDataId, 0, 5000);
    ADD_FAILURE() << "the backlog was read to its end";
  } catch (const collector::HistoryError& error) {
    EXPECT_TRUE(error.reports_damage());
    EXPECT_NE(std::string::npos,
              std::string(error.what())
                  .find("cannot read the rounds to deliver: rows out of order (seq 1 after seq "))
        << error.what();
  }
  try {
    store.remove_oldest("2024-01-01 00:00:00", 5000, collector::RemovableRows::kAll);
    ADD_FAILURE() << "the oldest rows were read to their end";
  } catch (const collector::HistoryError& error) {
    EXPECT_EQ(collector::HistoryState::kDamaged, error.state()) << error.what();
  }
  EXPECT_EQ(5000u, read_history(db).size());
}

// The watchdog's measure of the writer: how long the task or commit in
// hand has run, and nothing while it waits for work.
TEST(HistoryWriter, IsBusyForTheTimeOfTheTaskInHand) {
  NewHistory history;
  collector::HistoryWriter writer(history.store);
  using Clock = std::chrono::steady_clock;
  EXPECT_EQ(Clock::duration::zero(), writer.busy_for(Clock::now()));
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  writer.post([&](collector::HistoryStore&) {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  std::this_thread::sleep_for(300ms);
  const auto busy = writer.busy_for(Clock::now());
  EXPECT_GE(busy, 300ms);
  EXPECT_LT(busy, collector::kWriterStuckAfter);
  release.set_value();
  EXPECT_TRUE(
      wait_until([&] { return writer.busy_for(Clock::now()) == Clock::duration::zero(); }, 2s));
}

}  // namespace
}  // namespace e2e
