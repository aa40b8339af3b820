// One run per history: a second run on a history is refused while the
// first holds it, and takes it once the first is gone, killed or not.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 901;

std::vector<std::string> run_until_stopped(const std::string& config, const std::string& events) {
  return {collector_binary(), "run", "--config", config, "--events", events, "--no-table"};
}

std::size_t stored_rows(const TempDir& dir, const std::string& history = "history.db") {
  return read_history(dir.file(history)).size();
}

TEST(OneRunPerHistory, ASecondRunIsRefusedAtOnceAndTheFirstStoresOn) {
  TempDir dir;
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "91"});
  Json::Value config = collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)})});
  config["status_file"] = "status.json";
  write_json(dir.file("config.json"), config);
  Process first(run_until_stopped("config.json", "first.jsonl"), dir.file("first.log"), dir.path());
  ASSERT_TRUE(wait_until([&] { return stored_rows(dir) >= 2; }, 15s))
      << read_file(dir.file("first.log"));

  const auto started = std::chrono::steady_clock::now();
  const auto second = run_collector(
      dir, {"run", "--config", "config.json", "--events", "second.jsonl", "--rounds", "2"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(2, second.status) << second.output;
  EXPECT_EQ(1u, count_lines_with(second.output,
                                 "tmd-collector: history history.db: is in use by another run "
                                 "(pid " +
                                     std::to_string(first.pid()) + "); left alone"))
      << second.output;
  EXPECT_FALSE(std::filesystem::exists(dir.file("second.jsonl")));

  // Readers stay welcome beside the run.
  const auto history = run_collector(dir, {"history", "--db", "history.db", "--last", "1"});
  EXPECT_EQ(0, history.status) << history.output;
  EXPECT_EQ(1u, count_lines_with(history.output, "\"data_id\":901"));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir.file("status.json")); }, 5s));
  const auto status = run_collector(dir, {"status", "--config", "config.json"});
  EXPECT_EQ(0, status.status) << status.output;

  const std::size_t before = stored_rows(dir);
  EXPECT_TRUE(wait_until([&] { return stored_rows(dir) >= before + 3; }, 10s))
      << read_file(dir.file("first.log"));
  EXPECT_EQ(0u, count_lines_with(read_file(dir.file("first.log")), "cannot store"));

  // The kernel lets go of a killed holder's claim: the next run takes the
  // file at once and numbers its rows on from the last one.
  first.send(SIGKILL);
  first.wait(5s);
  ASSERT_TRUE(first.ended());
  const auto third = run_collector(dir, {"run", "--config", "config.json", "--rounds", "2"});
  EXPECT_EQ(0, third.status) << third.output;
  const auto seqs = query_rows(dir.file("history.db"), "SELECT seq FROM history ORDER BY id");
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(std::to_string(i + 1), seqs[i][0]);
}

// The claim makes a missing file to lock it; a run refused after that
// takes it away again.
TEST(OneRunPerHistory, ARunRefusedAfterItsClaimLeavesNoFileBehind) {
  TempDir dir;
  write_json(dir.file("config.json"), collector_config({tcp_line(1, {device_config(kDataId, 1)})}));
  const auto refused =
      run_collector(dir, {"run", "--config", "config.json", "--events", "missing/events.jsonl"});
  EXPECT_EQ(2, refused.status) << refused.output;
  EXPECT_EQ(1u, count_lines_with(refused.output, "events file missing/events.jsonl: No such file"))
      << refused.output;
  EXPECT_FALSE(std::filesystem::exists(dir.file("history.db")));
}

}  // namespace
}  // namespace e2e
