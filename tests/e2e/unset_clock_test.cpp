// A board without a real-time clock stamps its first rounds in 1970 until
// its clock is set. The records stay as the driver made them; the collector
// marks the rounds whose clock reads earlier than its build. The clock is
// turned back by a library preloaded into the collector (unset_clock.cpp)
// rather than by a hook in it: the whole process, the driver included,
// sees the board's clock, the collector carries no code for the test, and
// the system clock is never touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

struct ClockCase : NamedCase {
  bool unset;
};

class BoardClock : public CaseTest<ClockCase> {};

TEST_P(BoardClock, RoundsAreMarkedWhileTheClockReadsBeforeTheBuild) {
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--hold"});
  write_json(dir.file("config.json"),
             collector_config({tcp_line(instrument.port(), {device_config(801, 1)})}));
  std::vector<std::string> env{"TZ=UTC"};
  if (c.unset) env.push_back(std::string("LD_PRELOAD=") + TMD_UNSET_CLOCK_LIBRARY);
  const auto collector = run(dir,
                             {collector_binary(), "run", "--config", "config.json", "--rounds", "2",
                              "--events", "events.jsonl", "--no-color"},
                             "collector.log", 30s, env);
  ASSERT_EQ(0, collector.status) << collector.output;

  const auto rounds = read_events(dir.file("events.jsonl"), "round");
  const auto stored = read_events(dir.file("events.jsonl"), "history");
  ASSERT_EQ(2u, rounds.size());
  ASSERT_EQ(2u, stored.size());
  for (const auto* events : {&rounds, &stored}) {
    for (const auto& event : *events) {
      EXPECT_EQ(c.unset, event.get("clock_unset", false).asBool()) << event.toStyledString();
    }
  }
  EXPECT_EQ(c.unset ? 2u : 0u,
            count_lines_with(collector.output,
                             "; clock unset: the board's clock reads earlier than this build ("))
      << collector.output;

  // The rows hold the records as the driver stamped them.
  const auto history = run_collector(dir, {"history", "--db", "history.db"});
  ASSERT_EQ(0, history.status) << history.output;
  const auto rows = read_events(dir.file("collector.log"));
  ASSERT_EQ(2u, rows.size()) << history.output;
  for (const auto& row : rows) {
    EXPECT_EQ(c.unset, row["time"].asString().rfind("1970-01-01 00:0", 0) == 0)
        << row.toStyledString();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BoardClock,
                         ::testing::Values(ClockCase{{"Unset"}, true}, ClockCase{{"Set"}, false}),
                         ByName());

}  // namespace
}  // namespace e2e
