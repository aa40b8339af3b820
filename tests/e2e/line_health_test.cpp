// A line's round times and a unit's health driven directly: the
// percentiles of the last 1,000 rounds, and the schedule of a down unit's
// tries on a clock the test moves.
#include <gtest/gtest.h>

#include "collector/line/line_stats.h"
#include "collector/line/unit_health.h"

namespace e2e {
namespace {

using collector::RoundTimes;
using collector::UnitHealth;
using Change = UnitHealth::Change;
using End = UnitHealth::RoundEnd;
using namespace std::chrono_literals;

// Rounds of 1 to 2000 µs: only the last 1,000 (1001 to 2000) count.
TEST(RoundTimes, ArePercentilesOfTheLastThousandRounds) {
  RoundTimes times;
  EXPECT_EQ(0, times.to_json()["rounds"].asInt());
  EXPECT_FALSE(times.to_json().isMember("median_us"));
  for (int us = 1; us <= 2000; ++us) times.add(us);
  const Json::Value json = times.to_json();
  EXPECT_EQ(1000, json["rounds"].asInt());
  EXPECT_EQ(1500, json["median_us"].asInt());
  EXPECT_EQ(1950, json["p95_us"].asInt());
  EXPECT_EQ(1990, json["p99_us"].asInt());
}

TEST(RoundTimes, OneRoundIsEveryPercentile) {
  RoundTimes times;
  times.add(812.4);
  const Json::Value json = times.to_json();
  EXPECT_EQ(812, json["median_us"].asInt());
  EXPECT_EQ(812, json["p99_us"].asInt());
}

class Health : public ::testing::Test {
 protected:
  UnitHealth health{3, 30};
  UnitHealth::Clock::time_point now{};

  Change end(End how, std::chrono::seconds later = 1s) {
    now += later;
    return health.round_ended(how, now);
  }
};

TEST_F(Health, GoesDownAfterDeadAfterFailedRoundsInARow) {
  EXPECT_EQ(Change::kNone, end(End::kUnitFailed));
  EXPECT_EQ(Change::kNone, end(End::kUnitFailed));
  EXPECT_TRUE(health.due(now));
  EXPECT_EQ(Change::kDown, end(End::kUnitFailed));
  EXPECT_TRUE(health.down());
  EXPECT_FALSE(health.due(now + 29s));
  EXPECT_TRUE(health.due(now + 30s));
}

// Exception replies say the unit is alive; rounds failed for other
// reasons (the line could not be opened, the driver) say nothing.
TEST_F(Health, AnExceptionReplyStartsTheCountAgainAndOtherFailuresLeaveIt) {
  end(End::kUnitFailed);
  end(End::kUnitFailed);
  EXPECT_EQ(Change::kNone, end(End::kUnitAnswered));
  end(End::kUnitFailed);
  end(End::kUnitFailed);
  EXPECT_EQ(Change::kNone, end(End::kOther));
  EXPECT_FALSE(health.down());
  EXPECT_EQ(Change::kDown, end(End::kUnitFailed));
}

// Each try of a down unit puts the next one dead_retry_s after its end,
// whatever it ended in, until a round completes.
TEST_F(Health, ADownUnitIsTriedEveryRetryPeriodUntilARoundCompletes) {
  for (int i = 0; i < 3; ++i) end(End::kUnitFailed);
  ASSERT_TRUE(health.down());
  for (const End how : {End::kUnitFailed, End::kUnitAnswered, End::kOther}) {
    EXPECT_EQ(Change::kNone, end(how, 30s));
    EXPECT_TRUE(health.down());
    EXPECT_FALSE(health.due(now + 29s));
    EXPECT_TRUE(health.due(now + 30s));
  }
  EXPECT_EQ(Change::kUp, end(End::kCompleted, 30s));
  EXPECT_FALSE(health.down());
  EXPECT_TRUE(health.due(now));
  EXPECT_EQ(0, health.failed_in_a_row());
}

TEST(HealthOfOne, GoesDownAtItsFirstFailedRound) {
  UnitHealth health(1, 0.5);
  const UnitHealth::Clock::time_point now{};
  EXPECT_EQ(Change::kDown, health.round_ended(End::kUnitFailed, now));
  EXPECT_FALSE(health.due(now + 499ms));
  EXPECT_TRUE(health.due(now + 500ms));
}

}  // namespace
}  // namespace e2e
