// The collector's history store driven directly: what its rows cost on
// disk, and a full check that a stop request ends before anything is
// written.
#include "collector/history_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>

#include "tests/e2e/support/e2e.h"
#include "tests/e2e/support/history_files.h"
#include "tests/support/disk_usage.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 901;

// Nothing beside the database grows with the rows: the journal is gone
// after each commit, and there is no WAL waiting for a checkpoint (which
// grew by about 5 KB a row). A row then costs well under a page of the
// database; the bytes a row takes after 10,000 rows are a figure of
// BENCHMARKS.md, not a bound of this test.
TEST(HistoryStore, NothingBesideTheDatabaseGrowsWithTheRows) {
  TempDir dir;
  const std::string db = dir.file("history.db");
  const std::atomic<bool> stop{false};
  collector::HistoryStore store(db);
  store.begin_run(stop);
  const auto record = zero_record(kDataId);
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

}  // namespace
}  // namespace e2e
