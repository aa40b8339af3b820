// A run in which no device completed a round exits 1 with a one-line
// summary on standard error, so that a script or a service manager
// notices; standard output keeps the tables and the log lines alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 811;

struct IdleCase : NamedCase {
  // The instrument's fault switches; none: nothing listens.
  std::optional<std::vector<std::string>> instrument;
  int rounds;
  const char* summary;
};

class NothingCompleted : public CaseTest<IdleCase> {};

TEST_P(NothingCompleted, ExitsOneWithASummaryOnStandardError) {
  const LoopbackPort closed;
  std::optional<Simulator> instrument;
  if (c.instrument) {
    std::vector<std::string> args{"--tcp", "127.0.0.1:0"};
    args.insert(args.end(), c.instrument->begin(), c.instrument->end());
    instrument.emplace(dir, args);
  }
  const int port = instrument ? instrument->port() : closed.port();
  write_json(dir.file("config.json"),
             collector_config({tcp_line(port, {device_config(kDataId, 1)}, 0.2, 150)}));
  // The shell parts standard error from the output the log file takes.
  const auto run =
      e2e::run(dir,
               {"/bin/sh", "-c", "exec \"$@\" 2>stderr.log", "sh", collector_binary(), "run",
                "--config", "config.json", "--rounds", std::to_string(c.rounds), "--no-color"},
               "collector.log");

  EXPECT_EQ(1, run.status) << run.output;
  EXPECT_EQ(std::string(c.summary) + "\n", read_file(dir.file("stderr.log")));
  EXPECT_EQ(0u, count_lines_with(run.output, "no device completed")) << run.output;
  EXPECT_EQ(static_cast<std::size_t>(c.rounds), count_lines_with(run.output, "; round abandoned"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NothingCompleted,
    ::testing::Values(IdleCase{{"NothingListens"},
                               std::nullopt,
                               3,
                               "tmd-collector: no device completed a round in 3 cycles"},
                      IdleCase{{"EveryReplyLate"},
                               std::vector<std::string>{"--delay-ms", "400"},
                               1,
                               "tmd-collector: no device completed a round in 1 cycle"}),
    ByName());

}  // namespace
}  // namespace e2e
