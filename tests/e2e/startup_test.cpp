// A collector that cannot start says which device or key stops it, and
// exits with status 2 before polling anything.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

// One refusal to provoke. In a case the inner braces fill NamedCase and the rest fill these fields
// in order. model_file and message share a type, so swapping them still compiles and only the run
// shows it.
struct StartCase : NamedCase {
  // Written to config.json as it stands, so it need not be valid JSON: one case ends in a stray
  // brace, another is nothing but open brackets.
  std::string config;
  // The text of the model file, not its path. Empty means that neither the file nor the ini
  // directory is made.
  const char* model_file;
  // A part of the expected line, not the whole: the text for baud 9601 stops inside the list of
  // speeds, and the one for 8000000 right after "must be", which leaves the rest of the wording
  // free.
  const char* message;
};

// A configuration of one device on a line whose port nobody serves, with
// `device_keys` added to the device.
std::string one_device(const std::string& device_keys) {
  return R"({"lines": [{"tcp": {"host": "127.0.0.1", "port": 1},
                        "devices": [{"data_id": 701)" +
         device_keys + "}]}]}";
}

// ao_report's rules of one signal.
std::string report_rules(const std::string& rules) {
  // The leading comma and both objects are supplied here, so rules is only the inside of the inner
  // object, such as "abs_band": -0.5. The signal's key is repeated in the expected messages;
  // change them together.
  return one_device(R"(, "ao_report": {"0401001001": {)" + rules + "}}");
}

// CaseTest supplies what the body uses without declaring: c, the case being run, and dir, the
// directory it works in.
class Startup : public CaseTest<StartCase> {};

// Judges the collector from outside, by its exit status and output. The checks are EXPECT, not
// ASSERT, so one run shows each mismatch, with the whole output beside it.
TEST_P(Startup, RefusesWithTheReason) {
  write_file(dir.file("config.json"), c.config);
  if (*c.model_file != '\0') {
    // The directory must exist before the file can be written into it. The name 701 follows the
    // data_id in the configuration, and the expected message names ./ini/701.ini.
    mkdir(dir.file("ini").c_str(), 0755);
    write_file(dir.file("ini/701.ini"), c.model_file);
  }
  // The path is relative, and expected messages quote it as "config.json: ". The single round is a
  // bound for a configuration accepted by mistake: the run then ends and fails the checks below
  // instead of polling on.
  const auto run = run_collector(dir, {"run", "--config", "config.json", "--rounds", "1"});
  // Status 1 is what stop_test.cpp expects of a run that started but completed no round, so
  // insisting on 2 keeps a mere failure to reach port 1 from passing as a refusal.
  EXPECT_EQ(2, run.status) << run.output;
  // Exactly one line: a missing reason fails, and so does one reported twice.
  EXPECT_EQ(1u, count_lines_with(run.output, c.message)) << run.output;
  EXPECT_EQ(0u, count_lines_with(run.output, "rvSize is")) << run.output;
}

// Some values sit just past a limit or lean on a default. 4294967296 is one above the largest data
// id. UnitTwiceOnALine gives neither device a unit, so both get 1 and the second, devices[1], is
// the one named. The 100000 brackets exceed JsonCpp's nesting limit, and the message expected is
// the library's own. GoogleTest needs the case names to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, Startup,
    ::testing::Values(
        StartCase{{"MisspeltKey"},
                  R"({"lines": [{"tcp": {"host": "127.0.0.1", "port": 1}, "interval": 3,
                                 "devices": [{"data_id": 701}]}]})",
                  "",
                  "config.json: lines[0].interval: unknown key"},
        StartCase{{"UnitTwiceOnALine"},
                  R"({"lines": [{"tcp": {"host": "127.0.0.1", "port": 1},
                                 "devices": [{"data_id": 701}, {"data_id": 702}]}]})",
                  "",
                  "lines[0].devices[1].unit: two devices on one line share unit 1"},
        StartCase{{"EmptyHistoryPath"},
                  R"({"history_db": "", "lines": [{"tcp": {"host": "127.0.0.1", "port": 1},
                                                   "devices": [{"data_id": 701}]}]})",
                  "",
                  "config.json: history_db: must not be empty"},
        StartCase{{"HistoryKeptNoDays"},
                  R"({"history_keep_days": 0, "lines": [{"tcp": {"host": "127.0.0.1", "port": 1},
                                                        "devices": [{"data_id": 701}]}]})",
                  "",
                  "config.json: history_keep_days: must be a positive number of days"},
        StartCase{{"ModelFileTheDriverRefuses"},
                  R"({"lines": [{"tcp": {"host": "127.0.0.1", "port": 1},
                                 "devices": [{"data_id": 701}]}]})",
                  "[X]\na = 1\n",
                  "data id 701 (unit 1, tcp 127.0.0.1:1): the driver refused its settings (model "
                  "file ./ini/701.ini): No such node (AI)"},
        StartCase{{"LineSpeedNoPortTakes"},
                  R"({"lines": [{"rtu": {"device": "/dev/null", "baud": 9601},
                                 "devices": [{"data_id": 701}]}]})",
                  "",
                  "config.json: lines[0].rtu.baud: is not a speed a serial port takes (110, 300, "},
        StartCase{{"LineSpeedNotWhole"},
                  R"({"lines": [{"rtu": {"device": "/dev/null", "baud": 9600.5},
                                 "devices": [{"data_id": 701}]}]})",
                  "",
                  "config.json: lines[0].rtu.baud: must be a whole number"},
        StartCase{{"LineSpeedAboveTheFastest"},
                  R"({"lines": [{"rtu": {"device": "/dev/null", "baud": 8000000},
                                 "devices": [{"data_id": 701}]}]})",
                  "",
                  "config.json: lines[0].rtu.baud: must be"},
        StartCase{{"TextAfterTheDocument"},
                  one_device("") + "\n}",
                  "",
                  "config.json: line 3, column 1: Extra non-whitespace after JSON value."},
        StartCase{{"DuplicateKey"},
                  one_device(",\n \"unit\": 1, \"unit\": 2"),
                  "",
                  "config.json: lines[0].devices[0].unit: duplicate key"},
        StartCase{{"DuplicateTopLevelKey"},
                  R"({"history_db": "a.db", "history_db": "b.db"})",
                  "",
                  "config.json: history_db: duplicate key"},
        StartCase{{"NestedTooDeeply"},
                  std::string(100000, '['),
                  "",
                  "config.json: Exceeded stackLimit in readValue()"},
        StartCase{{"NegativeAbsoluteBand"},
                  report_rules(R"("abs_band": -0.5)"),
                  "",
                  "lines[0].devices[0].ao_report.0401001001.abs_band: must be 0 or more"},
        StartCase{{"NegativePercentageBand"},
                  report_rules(R"("pct_band": -5)"),
                  "",
                  "lines[0].devices[0].ao_report.0401001001.pct_band: must be 0 or more"},
        StartCase{{"NegativePeriod"},
                  report_rules(R"("period_minutes": -1)"),
                  "",
                  "lines[0].devices[0].ao_report.0401001001.period_minutes: must be 0 or more"},
        StartCase{{"NegativeTimeout"},
                  R"({"lines": [{"tcp": {"host": "127.0.0.1"}, "timeout_ms": -500,
                                 "devices": [{"data_id": 701}]}]})",
                  "",
                  "lines[0].timeout_ms: must be between 10 and 60000"},
        StartCase{{"HighThresholdBelowLow"},
                  one_device(R"(, "thresholds": {"0401001001": {"high": -30, "low": -20}})"),
                  "",
                  "lines[0].devices[0].thresholds.0401001001.high: is below low"},
        StartCase{{"DeadAfterNone"},
                  R"({"dead_after": 0, "lines": [{"tcp": {"host": "127.0.0.1", "port": 1},
                                                 "devices": [{"data_id": 701}]}]})",
                  "",
                  "config.json: dead_after: must be between 1 and 1000"},
        StartCase{{"DeadRetryNever"},
                  R"({"lines": [{"tcp": {"host": "127.0.0.1", "port": 1}, "dead_retry_s": 0,
                                 "devices": [{"data_id": 701}]}]})",
                  "",
                  "config.json: lines[0].dead_retry_s: must be more than 0"},
        StartCase{{"DeadAfterNotWhole"},
                  R"({"lines": [{"tcp": {"host": "127.0.0.1", "port": 1}, "dead_after": 2.5,
                                 "devices": [{"data_id": 701}]}]})",
                  "",
                  "config.json: lines[0].dead_after: must be a whole number"},
        StartCase{{"StatsIntervalNone"},
                  R"({"stats_interval_s": 0, "lines": [{"tcp": {"host": "127.0.0.1", "port": 1},
                                                       "devices": [{"data_id": 701}]}]})",
                  "",
                  "config.json: stats_interval_s: must be between 0.05 and 86400"},
        StartCase{{"EmptyStatusFile"},
                  R"({"status_file": "", "lines": [{"tcp": {"host": "127.0.0.1", "port": 1},
                                                   "devices": [{"data_id": 701}]}]})",
                  "",
                  "config.json: status_file: must not be empty"},
        // The system would end the name at its NUL, and write to "a".
        StartCase{{"NulInHistoryPath"},
                  R"({"history_db": "a\u0000b", "lines": [{"tcp": {"host": "127.0.0.1", "port": 1},
                                                        "devices": [{"data_id": 701}]}]})",
                  "",
                  "config.json: history_db: must hold no NUL"},
        StartCase{{"NulInExportPath"},
                  one_device(R"(, "export_json": "view\u0000.json")"),
                  "",
                  "config.json: lines[0].devices[0].export_json: must hold no NUL"},
        StartCase{{"NulInSerialDevice"},
                  R"({"lines": [{"rtu": {"device": "/dev/null\u0000x"},
                                 "devices": [{"data_id": 701}]}]})",
                  "",
                  "config.json: lines[0].rtu.device: must hold no NUL"},
        StartCase{{"EmptyExportPath"},
                  one_device(R"(, "export_json": "")"),
                  "",
                  "config.json: lines[0].devices[0].export_json: must not be empty"},
        StartCase{{"EmptyPluginPath"},
                  R"({"plugin": "", "lines": [{"tcp": {"host": "127.0.0.1", "port": 1},
                                             "devices": [{"data_id": 701}]}]})",
                  "",
                  "config.json: plugin: must not be empty"},
        // Whole numbers in full, not 4.29497e+09.
        StartCase{{"DataIdAboveTheLargest"},
                  R"({"lines": [{"tcp": {"host": "127.0.0.1", "port": 1},
                                 "devices": [{"data_id": 4294967296}]}]})",
                  "",
                  "config.json: lines[0].devices[0].data_id: must be between 0 and 4294967295"},
        StartCase{{"LevelNotWhole"},
                  one_device(R"(, "threshold_levels": {"k": {"level": 1.5, "value": -3}})"),
                  "",
                  "lines[0].devices[0].threshold_levels.k.level: must be a whole number"}),
    ByName());

}  // namespace
}  // namespace e2e
