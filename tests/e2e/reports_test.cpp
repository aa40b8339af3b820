// What the collector does with the driver's threshold requests and change
// reports: alarms against the configured limits, reports by the configured
// rules, and the host tables the driver reads in threshold-setting mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

float degrees(std::int16_t raw) { return static_cast<float>(raw) / 100.0f; }

float event_value(const Json::Value& event) {
  return static_cast<float>(event["value"].asDouble());
}

TEST(Reports, AlarmsAndChangeReportsFollowTheConfiguredRules) {
  TempDir dir;
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "51", "--hold"});
  const auto shown = simulator::InstrumentModel::after_sweeps(51, 0);
  const float joint_a = degrees(shown[0][0]);
  const float joint_b = degrees(shown[1][1]);
  ASSERT_GT(std::abs(joint_b), 0.5f);
  mkdir(dir.file("ini").c_str(), 0755);
  write_file(dir.file("ini/501.yaml"),
             "AI:\n  通道1温度1: 0401001001,Joint A\n  通道2温度2: 0401002002,Joint B\n");

  Json::Value device = device_config(501, 1);
  device["thresholds"]["0406001011"]["high"] = joint_a - 1;
  device["thresholds"]["0406002012"]["low"] = joint_b - 1;
  device["ao_report"]["0401002002"]["abs_band"] = 0.5;
  write_json(dir.file("config.json"), collector_config({tcp_line(instrument.port(), {device})}));
  const auto run = run_collector(dir, {"run", "--config", "config.json", "--rounds", "2",
                                       "--events", "events.jsonl", "--no-color"});
  ASSERT_EQ(0, run.status) << run.output;
  const std::string events = dir.file("events.jsonl");

  const auto requests = read_events(events, "threshold_request");
  ASSERT_EQ(4u, requests.size());
  EXPECT_EQ("0406001011", requests[0]["signal_id"].asString());
  EXPECT_EQ("Joint A", requests[0]["signal_name"].asString());
  EXPECT_EQ(joint_a, event_value(requests[0]));
  EXPECT_EQ("0406002012", requests[1]["signal_id"].asString());
  EXPECT_EQ(joint_b, event_value(requests[1]));

  // Joint A is above its limit in both rounds; Joint B stays above its low.
  const auto alarms = read_events(events, "alarm");
  ASSERT_EQ(2u, alarms.size());
  for (const auto& alarm : alarms) {
    EXPECT_EQ("0406001011", alarm["signal_id"].asString());
    EXPECT_EQ("high", alarm["limit"].asString());
    EXPECT_EQ(joint_a, event_value(alarm));
  }
  EXPECT_EQ(2u, count_lines_with(run.output, "alarm: 0406001011 (Joint A)"));

  // A value that holds still is reported once, when it first leaves the
  // band around the last report.
  const auto reports = read_events(events, "ao_report");
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ("0401002002", reports[0]["signal_id"].asString());
  EXPECT_EQ(joint_b, event_value(reports[0]));
}

TEST(Reports, ThresholdLevelsReachTheDriverBeforeItsSettings) {
  TempDir dir;
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0"});
  Json::Value device = device_config(502, 1);
  device["settings"]["appSetting"]["b_mode"] = 3;
  Json::Value& entry = device["settings"]["thresholdSetting"]["T1"];
  entry["SignalName"] = "Joint";
  entry["NMAlarmID"] = 1001;
  entry["ID"] = 2;
  entry["SignalNumber"] = 3;
  device["threshold_levels"]["T1"]["level"] = 2;
  device["threshold_levels"]["T1"]["value"] = 45.5;
  write_json(dir.file("config.json"), collector_config({tcp_line(instrument.port(), {device})}));
  const auto run = run_collector(dir, {"run", "--config", "config.json", "--rounds", "1"});
  ASSERT_EQ(0, run.status) << run.output;
  EXPECT_EQ(1u, count_lines_with(run.output, "mobile:T1:1001;2;3; level:2 value:45.5"))
      << run.output;
}

}  // namespace
}  // namespace e2e
