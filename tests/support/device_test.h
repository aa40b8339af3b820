// The unit tests' fixture: a device of the loaded plug-in driven only
// through the framework's virtual operations, under the recording host.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/sp_modbus.h"
#include "tests/support/plugin_loader.h"
#include "tests/support/record.h"
#include "tests/support/recording_host.h"
#include "tests/support/stdout_capture.h"

namespace harness {

// Raw points of one round, indexed [channel - 1][point - 1].
using Readings = Blocks;
Readings distinct_readings(int seed = 0);

// The clock frozen at 2024-03-05 07:04:09 local time, std::cout captured.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The transport's reply to the pending request: words into reply_regs_,
  // then process_payload.
  int reply(const std::vector<unsigned short>& words);
  // RefreshStatus, then every read answered with its channel's readings.
  void run_round(const Readings& readings);
  void run_round() { run_round(distinct_readings()); }
  void answer_reads(const Readings& readings);

  int io_control(int code, const std::vector<unsigned char>& input, int capacity,
                 std::vector<unsigned char>& output, int& output_length);
  // The last register write's result as a pass-on request (code 802)
  // reads it back from the front of its output.
  std::int32_t write_result();
  // Code 801 with room for any view.
  std::string export_view();
  Json::Value export_view_json();

  void init_setting(const Json::Value& settings);
  void set_mode(int mode);

  std::vector<unsigned char> last_record(CallKind kind = CallKind::kSendSp) const;
  // The kinds of the calls so far, less the poll's refreshes and reads: what
  // a round's end did.
  std::vector<CallKind> round_end_kinds() const;

  RecordingBackend host;
  std::unique_ptr<SPModbus> device;
  std::unique_ptr<StdoutCapture> out;
};

std::vector<unsigned char> words_input(const std::vector<unsigned short>& words);

}  // namespace harness
