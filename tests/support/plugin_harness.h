// Loads the built kestrel_tmd.so the way the collector does and drives its
// devices only through the framework's virtual operations.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>

#include <array>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/provider.h"
#include "host/sp_modbus.h"
#include "tests/support/recording_host.h"

namespace harness {

constexpr int kChannels = 16;
constexpr int kPoints = 10;
constexpr std::size_t kRecordSize = 331;

// The loaded library stays for the life of the process, as in the collector.
GetProvidersFn get_providers();
const std::string& plugin_path();

std::unique_ptr<SPModbus> create_device();

// Raw points of one round, indexed [channel - 1][point - 1].
using Readings = std::array<std::array<std::int16_t, kPoints>, kChannels>;
Readings distinct_readings(int seed = 0);

std::int16_t record_point(const std::vector<unsigned char>& record, int channel, int point);

// std::cout, where the plug-in writes its diagnostic lines, captured.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string take();

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

// A device of the loaded plug-in under the recording host, with the clock
// frozen at 2024-03-05 07:04:09 local time.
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
  // Code 801 with room for any view.
  std::string export_view();
  Json::Value export_view_json();

  void init_setting(const Json::Value& settings);
  void set_mode(int mode);

  std::vector<unsigned char> last_record(const std::string& op = "send_sp") const;

  RecordingBackend host;
  std::unique_ptr<SPModbus> device;
  std::unique_ptr<StdoutCapture> out;
};

std::vector<unsigned char> words_input(const std::vector<unsigned short>& words);

}  // namespace harness
