// The Json view: 160 point members and the update time, rebuilt only when
// a round has completed since the last build.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/device_test.h"
#include "tests/support/fake_clock.h"

namespace {

using harness::DeviceTest;

// Drives rounds with known readings through a device and compares the exported Json view with
// them, member by member. The fake clock matters as much as the readings: it supplies the update
// time, and a second round shows in the view only once the clock has moved on. The tests therefore
// advance it between rounds whenever they expect new values. One test also writes into the live
// view through its address, to see what a refresh does with members it did not make.
std::string point_name(int channel, int point) {
  return "通道" + std::to_string(channel) + "温度" + std::to_string(point);
}

using JsonView = DeviceTest;

TEST_F(JsonView, FirstRefreshHolds160PointsAndTheUpdateTime) {
  const auto readings = harness::distinct_readings();
  run_round(readings);
  const Json::Value view = export_view_json();
  ASSERT_TRUE(view.isObject());
  // 16 channels of 10 points make 160 members, and the update time is the last one.
  EXPECT_EQ(161u, view.size());
  for (int c = 1; c <= 16; ++c) {
    for (int p = 1; p <= 10; ++p) {
      const Json::Value& member = view[point_name(c, p)];
      ASSERT_TRUE(member.isDouble()) << point_name(c, p);
      // The division has to be done in float, as in the view: the comparison is exact, and a
      // quotient computed in double would differ for most readings.
      const float scaled = static_cast<float>(readings[c - 1][p - 1]) / 100.0f;
      EXPECT_EQ(static_cast<double>(scaled), member.asDouble()) << point_name(c, p);
    }
  }
  EXPECT_EQ("2024-3-5 7:4:9", view["更新时间"].asString());
}

// Values go through single precision before they are widened to double.
TEST_F(JsonView, PointValuesKeepTheSinglePrecisionQuotient) {
  struct Case {
    std::int16_t raw;
    double stored;
  };
  // Only quotients that float holds exactly come out round: 2500 gives 25.0, while 2345 gives
  // 23.450000762939453 instead of 23.45.
  const Case cases[] = {
      {2345, 23.450000762939453},
      {-1234, -12.340000152587891},
      {2500, 25.0},
      {10, 0.10000000149011612},
      {32767, 327.67001342773438},
      {-32768, -327.67999267578125},
      {0, 0.0},
  };
  auto readings = harness::distinct_readings();
  // Case i becomes point 1 of channel i + 1, so the seven cases fill channels 1 to 7. The very
  // last point gets the lowest 16-bit value separately.
  for (std::size_t i = 0; i < std::size(cases); ++i) readings[i][0] = cases[i].raw;
  readings[15][9] = -32768;
  run_round(readings);
  const std::string text = export_view();
  const Json::Value view = export_view_json();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = point_name(static_cast<int>(i) + 1, 1);
    EXPECT_EQ(cases[i].stored, view[name].asDouble()) << name;
  }
  EXPECT_EQ(-327.67999267578125, view["通道16温度10"].asDouble());
  // The exported text must carry enough digits to show the widened float, not a shortened 23.45.
  EXPECT_NE(std::string::npos, text.find(":23.450000762939453,")) << text;
}

TEST_F(JsonView, UpdateTimeHasNoLeadingZeros) {
  fake_clock::set(fake_clock::local(2024, 12, 31, 23, 59, 5));
  run_round();
  EXPECT_EQ("2024-12-31 23:59:5", export_view_json()["更新时间"].asString());
}

TEST_F(JsonView, RoundsInTheSameSecondDoNotRebuildIt) {
  auto readings = harness::distinct_readings();
  run_round(readings);
  const std::string first = export_view();
  // Index [4][4] is channel 5, point 5. Its 4444 must stay out of the view until the clock has
  // moved by a second, then read 44.44 in single precision.
  readings[4][4] = 4444;
  run_round(readings);
  EXPECT_EQ(first, export_view());

  fake_clock::advance(1);
  run_round(readings);
  EXPECT_EQ(44.439998626708984, export_view_json()[point_name(5, 5)].asDouble());
  EXPECT_EQ("2024-3-5 7:4:10", export_view_json()["更新时间"].asString());
}

TEST_F(JsonView, NoCompletedRoundMeansNoRebuildEvenIfTheRecordChanged) {
  run_round();
  const std::string first = export_view();
  // The reply is fed in directly instead of through run_round, so new words arrive without a round
  // completing.
  device->tab_ = 11;
  reply({9999, 9999, 9999, 9999, 9999, 9999, 9999, 9999, 9999, 9999});
  EXPECT_EQ(first, export_view());
}

// Members a holder of the view's address adds sort among the refresh's own
// (around them, between them, as their prefixes and extensions): they stay
// as they are, and the next refresh still rewrites all 161.
TEST_F(JsonView, MembersAddedAmongThePointsStayAndEveryPointIsRewritten) {
  run_round();
  std::vector<unsigned char> output;
  int length = 0;
  // Code 803 hands out the address of the view itself, as raw bytes. What is added through the
  // pointer below lands in the view that later refreshes update.
  ASSERT_EQ(0, io_control(803, {}, sizeof(Json::Value*), output, length));
  Json::Value* view = nullptr;
  std::memcpy(&view, output.data(), sizeof view);
  const std::vector<std::string> added = {"",
                                          "a",
                                          "更新",
                                          "更新时间x",
                                          "通道",
                                          "通道1温度",
                                          "通道1温度1x",
                                          "通道1温度10",
                                          "通道10",
                                          "通道16温度9",
                                          std::string("通道16温度9") + '\0' + "x",
                                          "通道9温度99",
                                          "龙"};
  for (const std::string& name : added) (*view)[name] = "kept " + name;

  // Without this step the second round would fall in the same second and leave the view as it was.
  fake_clock::advance(1);
  const auto readings = harness::distinct_readings(7);
  run_round(readings);
  const Json::Value exported = export_view_json();
  // 161 + 13 - 2 = 172: channel 1 point 10 and channel 16 point 9 already exist, so adding them
  // only overwrites their values.
  EXPECT_EQ(161u + added.size() - 2, exported.size()) << "two of them are points";
  for (int c = 1; c <= 16; ++c) {
    for (int p = 1; p <= 10; ++p) {
      const float scaled = static_cast<float>(readings[c - 1][p - 1]) / 100.0f;
      EXPECT_EQ(static_cast<double>(scaled), exported[point_name(c, p)].asDouble())
          << point_name(c, p);
    }
  }
  EXPECT_EQ("2024-3-5 7:4:10", exported["更新时间"].asString());
  for (const std::string& name : added) {
    // These two are real points, so the refresh has replaced their text with readings, which the
    // loop above has checked.
    if (name == "通道1温度10" || name == "通道16温度9") continue;
    EXPECT_EQ("kept " + name, exported[name].asString()) << name;
  }
}

}  // namespace
