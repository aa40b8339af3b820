// The change-report pass over the mapped points at each round end in
// model-file mode: threshold checks under the AO twin id, and the report
// rules of the framework's per-signal settings.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/device_test.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

using harness::DeviceTest;
using Setting = SMDVDevice::BAOSetting;

constexpr const char* kSignal = "ABCDEFGHIJ";
constexpr const char* kAoSignal = "ABC6EFGH1J";

// Runs each test in a temporary working directory that holds its model file, on a clock that
// starts at one fixed time. A test maps points, may plant report settings in the device, and then
// runs rounds; map_points has to come before the rounds, since it calls InitSetting and wipes the
// recorded calls.
class AoReport : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    fake_clock::set(fake_clock::local(2025, 1, 10, 8, 0, 0));
  }

  // Maps points to "signal id,name" values through a model file.
  void map_points(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string yaml = "AI:\n";
    for (const auto& [point, value] : entries) yaml += "  " + point + ": \"" + value + "\"\n";
    workdir_.write("ini/kestrel_tmd.yaml", yaml);
    device->InitSetting(Json::Value());
    // Output and calls from the set-up are dropped here, so the enable lines that tests expect
    // come from the round itself.
    out->take();
    host.clear();
  }

  // A round whose channel 1 point 1 reads value degrees.
  void round_with(float value) {
    fake_clock::advance(1);
    auto readings = harness::distinct_readings();
    // Readings are in hundredths of a degree. Rounding is needed because the float product can
    // fall just below the whole number, which a plain cast would cut to one less.
    readings[0][0] = static_cast<std::int16_t>(std::lround(value * 100.0f));
    run_round(readings);
  }

  std::size_t reports() const { return host.count(CallKind::kAoReport); }

  harness::TempDir workdir_{harness::Cwd::kEntered};
};

TEST_F(AoReport, MappedPointIsCheckedUnderItsAoId) {
  map_points({{"通道1温度1", std::string(kSignal) + ",N"}});
  round_with(23.45f);
  EXPECT_EQ(
      "before enable yaml\nafter enable yaml\nbefore test ao\n"
      "aoS:ABC6EFGH1J aoName:N value:23.45\nrvSize is 0\n",
      out->take());
  const auto checks = host.calls(CallKind::kCheckThreshold);
  ASSERT_EQ(1u, checks.size());
  EXPECT_EQ(kAoSignal, checks[0].signal_id);
  EXPECT_EQ("N", checks[0].signal_name);
  EXPECT_EQ(23.45f, checks[0].value);
  EXPECT_EQ(1, checks[0].level);
  EXPECT_EQ((std::vector<CallKind>{CallKind::kSendSp, CallKind::kReset, CallKind::kCheckThreshold,
                                   CallKind::kBatch, CallKind::kHistory}),
            round_end_kinds());
  EXPECT_EQ(0u, reports()) << "no report setting for either id";
  // Looking for a setting must not create one, as operator[] on the map would.
  EXPECT_TRUE(device->bao_settings_.empty());
}

TEST_F(AoReport, PointsTheViewLacksAddANullMemberAndNothingElse) {
  map_points({{"通道99温度1", std::string(kSignal) + ",N"}});
  round_with(20.0f);
  EXPECT_EQ("before enable yaml\nafter enable yaml\nbefore test ao\nrvSize is 0\n", out->take());
  EXPECT_EQ(0u, host.count(CallKind::kCheckThreshold));
  const Json::Value view = export_view_json();
  // The view has 161 members of its own and gains one; the second round finds the null member
  // there and adds no other.
  EXPECT_EQ(162u, view.size());
  ASSERT_TRUE(view.isMember("通道99温度1"));
  EXPECT_TRUE(view["通道99温度1"].isNull());
  round_with(21.0f);
  EXPECT_EQ(162u, export_view_json().size());
}

// Points the view has and points it lacks, mixed:
// each of the first is checked with its own value, each of the second adds
// its null member, and a view member that nothing maps is left alone.
TEST_F(AoReport, PointsTheViewHasAndLacksMixedEachMeetTheirOwnMember) {
  const std::string id = std::string(kSignal) + ",";
  // Two of the missing names extend real ones, 通道1温度1 by an x and 通道10温度1 by a 1, so a match by
  // prefix would hand them a neighbour's value.
  map_points({{"通道1温度1x", id + "lacks1"},
              {"通道1温度2", id + "c1p2"},
              {"通道10温度1", id + "c10p1"},
              {"通道10温度11", id + "lacks2"},
              {"通道16温度10", id + "c16p10"},
              {"通道2温度5", id + "c2p5"},
              {"通道99温度1", id + "lacks3"}});
  round_with(20.0f);
  // These are the round's values except for channel 1 point 1, which round_with replaced and which
  // is not expected below. A digit sorts before the first byte of 温, 0xE6, so channel 16 also
  // precedes channel 1.
  const auto readings = harness::distinct_readings();
  // The model file's map, like the view, is in byte order: 通道10 first.
  const std::vector<std::pair<std::string, float>> expected = {{"c10p1", readings[9][0] / 100.0f},
                                                               {"c16p10", readings[15][9] / 100.0f},
                                                               {"c1p2", readings[0][1] / 100.0f},
                                                               {"c2p5", readings[1][4] / 100.0f}};
  const auto checks = host.calls(CallKind::kCheckThreshold);
  ASSERT_EQ(expected.size(), checks.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].first, checks[i].signal_name);
    EXPECT_EQ(expected[i].second, checks[i].value) << expected[i].first;
  }
  const Json::Value view = export_view_json();
  EXPECT_EQ(164u, view.size());
  for (const char* lacking : {"通道1温度1x", "通道10温度11", "通道99温度1"}) {
    EXPECT_TRUE(view.isMember(lacking) && view[lacking].isNull()) << lacking;
  }
}

// Entries that cannot be checked are skipped with a line of their own; the
// rest of the pass and the round go on.
TEST_F(AoReport, EntriesWithoutAnAoIdOrANumberAreSkipped) {
  // The first entry has an id of five characters, the second is good, and the third names a member
  // of the view that holds no number.
  map_points({{"通道1温度1", "SHORT,N"},
              {"通道1温度2", std::string(kSignal) + ",M"},
              {"更新时间", std::string(kSignal) + ",T"}});
  host.batch_result = true;
  round_with(20.0f);
  // Point names in byte order: 更新时间 (E6 9B ..) comes before 通道 (E9 80 ..).
  const std::string expected_pass =
      "before test ao\nskip ao 更新时间: value is not a number\n"
      "before test ao\nskip ao 通道1温度1: signal id \"SHORT\" is shorter than 9 characters\n"
      "before test ao\naoS:ABC6EFGH1J aoName:M value:0.37\n";
  EXPECT_EQ("before enable yaml\nafter enable yaml\n" + expected_pass + "rvSize is 0\n",
            out->take());
  EXPECT_EQ(1u, host.count(CallKind::kCheckThreshold));
  EXPECT_EQ(1u, host.count(CallKind::kBatch));
  EXPECT_EQ(1u, host.count(CallKind::kHistory));
  EXPECT_TRUE(device->alarm_flag_);
}

TEST_F(AoReport, ThresholdCheckThatRaisesTheAlarmSurvivesTheBatch) {
  map_points({{"通道1温度1", std::string(kSignal) + ",N"}});
  host.on_check_threshold = [](SMDVDevice& device) { device.alarm_flag_ = true; };
  // The batch reports no alarm, and that must not clear the flag the check raised just before.
  host.batch_result = false;
  round_with(20.0f);
  EXPECT_TRUE(device->alarm_flag_);
}

TEST_F(AoReport, SettingKeptOnlyUnderTheAoIdIsAdoptedOnce) {
  map_points({{"通道1温度1", std::string(kSignal) + ",N"}});
  Setting twin;
  twin.abs_enable = true;
  twin.abs_band = 0.5f;
  twin.last_report_value = 20.0f;
  // A time that no round here could write, so a change to the twin's record would show.
  twin.last_report_time = 99;
  device->bao_settings_[kAoSignal] = twin;

  round_with(21.0f);
  ASSERT_EQ(1u, reports());
  EXPECT_EQ(kSignal, host.calls(CallKind::kAoReport)[0].signal_id);
  EXPECT_EQ(21.0f, host.calls(CallKind::kAoReport)[0].value);
  ASSERT_EQ(1u, device->bao_settings_.count(kSignal));
  EXPECT_EQ(21.0f, device->bao_settings_[kSignal].last_report_value);
  EXPECT_EQ(static_cast<std::uint32_t>(std::time(nullptr)),
            device->bao_settings_[kSignal].last_report_time);
  EXPECT_EQ(20.0f, device->bao_settings_[kAoSignal].last_report_value) << "the twin is untouched";
  EXPECT_EQ(99u, device->bao_settings_[kAoSignal].last_report_time);

  // From now on the signal's own copy decides.
  device->bao_settings_[kAoSignal].abs_band = 100.0f;
  // With the twin's band at 100 neither value would report. The adopted band of 0.5 around 21.0
  // holds 21.4, and 21.6 lies outside it.
  round_with(21.4f);
  EXPECT_EQ(1u, reports());
  round_with(21.6f);
  EXPECT_EQ(2u, reports());
}

// One value against one band. The rule abs takes the band in degrees; any other text selects the
// percentage, taken of the last reported value.
struct RuleCase {
  const char* rule;
  float last;
  float band;
  float value;
  bool reports;
};

// GoogleTest finds this overload by the argument's type and uses it to describe a failed case
// instead of printing raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << c.rule << " band " << c.band << " around " << c.last << ", value " << c.value;
}

class ReportRule : public AoReport, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(ReportRule, BoundsAreStrict) {
  const auto& c = GetParam();
  map_points({{"通道1温度1", std::string(kSignal) + ",N"}});
  Setting setting;
  setting.last_report_value = c.last;
  if (std::string(c.rule) == "abs") {
    setting.abs_enable = true;
    setting.abs_band = c.band;
  } else {
    setting.pct_enable = true;
    setting.pct_band = c.band;
  }
  device->bao_settings_[kSignal] = setting;
  round_with(c.value);
  EXPECT_EQ(c.reports ? 1u : 0u, reports());
  // The remembered value moves only with a report, so a slow drift adds up until it leaves the
  // band.
  const float kept = device->bao_settings_[kSignal].last_report_value;
  EXPECT_EQ(c.reports ? c.value : c.last, kept);
}

// Ten percent around 20 spans 18 to 22. Around 0 the band shrinks to nothing: 0 itself stays quiet
// and a hundredth, the smallest step of a reading, reports.
INSTANTIATE_TEST_SUITE_P(
    Bands, ReportRule,
    ::testing::Values(
        RuleCase{"abs", 20.0f, 0.5f, 20.5f, false}, RuleCase{"abs", 20.0f, 0.5f, 19.5f, false},
        RuleCase{"abs", 20.0f, 0.5f, 20.6f, true}, RuleCase{"abs", 20.0f, 0.5f, 19.4f, true},
        RuleCase{"pct", 20.0f, 10.0f, 22.0f, false}, RuleCase{"pct", 20.0f, 10.0f, 18.0f, false},
        RuleCase{"pct", 20.0f, 10.0f, 22.1f, true}, RuleCase{"pct", 20.0f, 10.0f, 17.9f, true},
        RuleCase{"pct", 0.0f, 10.0f, 0.0f, false}, RuleCase{"pct", 0.0f, 10.0f, 0.01f, true},
        RuleCase{"pct", 0.0f, 10.0f, -0.01f, true},
        // Around a negative value the bounds cross (upper -11,
        // lower -9): every value reports.
        RuleCase{"pct", -10.0f, 10.0f, -11.0f, true}, RuleCase{"pct", -10.0f, 10.0f, -10.0f, true},
        RuleCase{"pct", -10.0f, 10.0f, -10.99f, true},
        RuleCase{"pct", -10.0f, 10.0f, -12.0f, true}));

Setting both_bands(float abs_band, float pct_band, float last) {
  Setting setting;
  setting.abs_enable = setting.pct_enable = true;
  setting.abs_band = abs_band;
  setting.pct_band = pct_band;
  setting.last_report_value = last;
  return setting;
}

TEST_F(AoReport, TwoRulesHittingAtOnceMakeOneReport) {
  map_points({{"通道1温度1", std::string(kSignal) + ",N"}});
  device->bao_settings_[kSignal] = both_bands(0.5f, 1.0f, 20.0f);
  // 25 lies outside both 19.5 to 20.5 and 19.8 to 20.2, yet the two rules make a single report.
  round_with(25.0f);
  EXPECT_EQ(1u, reports());
}

TEST_F(AoReport, ValueThatStaysPutIsReportedOnceUnlessNegativeUnderAPercentage) {
  map_points({{"通道1温度1", std::string(kSignal) + ",N"}});
  device->bao_settings_[kSignal] = both_bands(0.5f, 5.0f, 10.0f);
  // The first 15 leaves the band of 9.5 to 10.5 and becomes the new centre, so the next two are
  // quiet.
  round_with(15.0f);
  round_with(15.0f);
  round_with(15.0f);
  EXPECT_EQ(1u, reports());

  // Five percent around -3 gives an upper bound of -3.15 and a lower one of -2.85; -3 is above the
  // first, so it reports each time, though the absolute band of 0.5 would hold it.
  round_with(-3.0f);
  round_with(-3.0f);
  round_with(-3.0f);
  EXPECT_EQ(4u, reports()) << "a negative value lies outside its own percentage band";
}

// The clock goes through single precision: at present-day times a float
// steps by 128 seconds, so a one-minute period is only seen to have passed
// once the clock rounds up to the next step.
TEST_F(AoReport, PeriodIsMeasuredOnTheSinglePrecisionClock) {
  map_points({{"通道1温度1", std::string(kSignal) + ",N"}});
  // Rounded down to a multiple of 128, the base is exact as a float. A time 63 s later rounds back
  // to it, so no time seems to have passed; 65 s rounds up to 128, more than the minute. The cases
  // avoid 64, the tie.
  const std::time_t base = (fake_clock::local(2025, 1, 10, 8, 0, 0) / 128) * 128;
  ASSERT_EQ(static_cast<float>(base), static_cast<float>(base + 63));
  struct Case {
    std::time_t after;
    bool reports;
  };
  for (const Case c : {Case{63, false}, Case{65, true}}) {
    host.clear();
    Setting setting;
    setting.period_enable = true;
    setting.period_minutes = 1.0f;
    setting.last_report_value = 20.0f;
    setting.last_report_time = static_cast<std::uint32_t>(base);
    device->bao_settings_[kSignal] = setting;
    // round_with advances the clock by the second taken off here.
    fake_clock::set(base + c.after - 1);
    round_with(20.0f);
    EXPECT_EQ(c.reports ? 1u : 0u, reports()) << c.after << " s after the last report";
    if (c.reports) {
      // The time kept is the whole-second clock, base plus 65, not the rounded base plus 128.
      EXPECT_EQ(static_cast<std::uint32_t>(base + c.after),
                device->bao_settings_[kSignal].last_report_time);
    }
  }
}

}  // namespace
