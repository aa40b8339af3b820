// One run per history and one master per serial line: a second run on a
// history, or a second master on a serial port, is refused while the first
// holds it, and takes it once the first is gone, killed or not.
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
  EXPECT_GE(seqs.size(), before + 5);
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

struct MasterCase : NamedCase {
  Wire wire;
  // The write beside a run: refused on a serial line, carried out on TCP,
  // where the instrument serves each connection on its own.
  bool refused;
};

class BesideARun : public CaseTest<MasterCase> {};

TEST_P(BesideARun, AWriteTakesTheLineOnlyWhereTheLineAllowsTwo) {
  const Bench bench(dir, c.wire, {"--seed", "92"}, {device_config(kDataId, 1)}, 0.2, 300);
  write_json(dir.file("config.json"), collector_config({bench.line}));
  Process run(run_until_stopped("config.json", "events.jsonl"), dir.file("run.log"), dir.path());
  ASSERT_TRUE(wait_until([&] { return stored_rows(dir) >= 2; }, 15s))
      << read_file(dir.file("run.log"));
  const std::vector<std::string> write{"write",      "--config", "config.json", "--data-id", "901",
                                       "--register", "0x0105",   "--value",     "300"};

  const auto beside = run_collector(dir, write);
  const std::size_t before = stored_rows(dir);
  ASSERT_TRUE(wait_until([&] { return stored_rows(dir) >= before + 3; }, 10s));
  EXPECT_EQ(0u, read_events(dir.file("events.jsonl"), "request_failed").size())
      << read_file(dir.file("run.log"));
  if (c.refused) {
    const std::string device = bench.line["rtu"]["device"].asString();
    EXPECT_EQ(1, beside.status) << beside.output;
    EXPECT_EQ(1u, count_lines_with(beside.output, "write 0x0105 = 300 failed: cannot connect: " +
                                                      device + " is held by another master (pid " +
                                                      std::to_string(run.pid()) + ")"))
        << beside.output;
  } else {
    EXPECT_EQ(0, beside.status) << beside.output;
    EXPECT_EQ(1u, count_lines_with(beside.output, "confirmed by the instrument")) << beside.output;
  }

  // Without the run the line is the write's.
  run.send(SIGTERM);
  ASSERT_EQ(0, run.wait(5s).value_or(-1));
  const auto alone = run_collector(dir, write);
  EXPECT_EQ(0, alone.status) << alone.output;
  EXPECT_EQ(1u, count_lines_with(alone.output, "confirmed by the instrument")) << alone.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, BesideARun,
                         ::testing::Values(MasterCase{{"Tcp"}, Wire::kTcp, false},
                                           MasterCase{{"Rtu"}, Wire::kRtu, true}),
                         ByName());

// A run that finds its serial port held polls it as a line that is down,
// on the line's back-off, and takes it once its holder is gone.
TEST(OneMasterPerLine, ASecondRunWaitsForTheSerialPortAndTakesItWhenFree) {
  TempDir dir;
  const Bench bench(dir, Wire::kRtu, {"--seed", "93"}, {device_config(kDataId, 1)}, 0.2, 300);
  Json::Value config = collector_config({bench.line});
  write_json(dir.file("first.json"), config);
  config["history_db"] = "second.db";
  write_json(dir.file("second.json"), config);
  Process first(run_until_stopped("first.json", "first.jsonl"), dir.file("first.log"), dir.path());
  ASSERT_TRUE(wait_until([&] { return stored_rows(dir) >= 2; }, 15s))
      << read_file(dir.file("first.log"));
  Process second(run_until_stopped("second.json", "second.jsonl"), dir.file("second.log"),
                 dir.path());
  const std::string held =
      "read 0x0101 x10 failed: cannot connect: " + bench.line["rtu"]["device"].asString() +
      " is held by another master (pid " + std::to_string(first.pid()) + "); round abandoned";
  ASSERT_TRUE(wait_until(
      [&] { return count_lines_with(read_file(dir.file("second.log")), held) >= 2; }, 10s))
      << read_file(dir.file("second.log"));
  const std::size_t before = stored_rows(dir);
  EXPECT_TRUE(wait_until([&] { return stored_rows(dir) >= before + 3; }, 10s));
  EXPECT_EQ(0u, stored_rows(dir, "second.db"));
  EXPECT_EQ(0u, read_events(dir.file("first.jsonl"), "request_failed").size())
      << read_file(dir.file("first.log"));

  first.send(SIGKILL);
  first.wait(5s);
  ASSERT_TRUE(first.ended());
  EXPECT_TRUE(wait_until([&] { return stored_rows(dir, "second.db") >= 2; }, 10s))
      << read_file(dir.file("second.log"));
  second.send(SIGTERM);
  EXPECT_EQ(0, second.wait(5s).value_or(-1));
}

}  // namespace
}  // namespace e2e
