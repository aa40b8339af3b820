// The collector as the benchmarks play it: the real kestrel_tmd.so loaded
// with dlopen, a backend that does nothing (so every figure is the driver's
// own cost), replies answered in place, model files in a scratch ./ini/ and
// a clock that moves one second per round so that each mode-1 round
// rebuilds the Json view.
#pragma once

#include <json/value.h>

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "device/register_map.h"
#include "host/sp_modbus.h"
#include "host_runtime/host_backend.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_dir.h"

class KESTREL_TMD;

namespace bench {

// Working modes of "appSetting"/"b_mode": model file, none of the driver's
// own, threshold setting.
constexpr int kModelFileMode = 1;
constexpr int kPlainMode = 2;
constexpr int kThresholdSettingMode = 3;

constexpr int kPoints = tmd::kPoints;

// Every framework operation accepted and dropped.
class NoopBackend final : public host_runtime::Backend {};

std::unique_ptr<SPModbus> create_device(std::uint32_t data_id);
// The driver's own virtual operations that the framework's classes do not
// declare (GenJsonData).
KESTREL_TMD& as_driver(SPModbus& device);

// Raw points of one round, indexed [channel - 1][point - 1].
using Readings = std::array<std::array<std::int16_t, tmd::kPointsPerChannel>, tmd::kChannels>;
// Two sets a whole degree apart at every point: alternating them makes every
// mapped point leave its absolute report band each round.
Readings readings(int set);

// RefreshStatus, then each read answered with its channel's block; the
// channel comes from the tag the device waits under.
void poll_round(SPModbus& device, const Readings& values);

// The clock the plug-in reads (time() of this process), frozen at a fixed
// local time; advance_clock() moves it one second.
void start_clock();
void advance_clock();

// Point p (1..10) of channel c (1..16) in the order the model files map
// them: channel by channel.
std::string point_name(int index);
std::string signal_id(int index);

// {"appSetting": {"b_mode": mode}}
Json::Value mode_settings(int mode);
// Mode 3 with a "thresholdSetting" of `entries` complete entries.
Json::Value threshold_settings(int entries);

// One report setting per mapped signal id, as the collector fills them: an
// absolute band of 0.5 degree and a 15-minute period.
void fill_report_settings(SPModbus& device, int signals);

// A scratch directory made the working directory, with ./ini/ in it; it
// and the files written into it are removed on destruction.
class ModelDirectory {
 public:
  ModelDirectory();

  // ./ini/<stem>.yaml or .ini mapping the first `points` points.
  void write_yaml(const std::string& stem, int points);
  void write_ini(const std::string& stem, int points);

 private:
  harness::TempDir directory_{harness::Cwd::kEntered, "tmd-bench"};
};

struct PolledDevice {
  ModelDirectory models;
  std::unique_ptr<SPModbus> device;
};

// A device set to `mode`, mapping `mapped` points from its own model file,
// with report settings for all 160 signals, after its first round: the view
// and the maps already hold their members, as between rounds on a collector.
std::unique_ptr<PolledDevice> polled_device(std::uint32_t data_id, int mode, int mapped);

// std::cout, where the driver writes its diagnostic lines, sent to
// /dev/null through a file buffer: every std::endl still costs the driver
// its flush, a write(2) as on the collector. real() is the standard output.
struct QuietStdout : harness::StdoutCapture {
  QuietStdout() : StdoutCapture(Sink::null_file) {}
};

// A benchmark process's set-up for the life of the object: the clock
// started, the do-nothing backend installed, std::cout quiet.
// While it lives, std::cout's format is not the default (boolalpha, which
// no line of the driver shows), so the driver writes its report values
// through the stream's formatter: the reference its own formatting is
// measured against.
class StreamFormattedValues {
 public:
  StreamFormattedValues() { std::cout.setf(std::ios::boolalpha); }
  ~StreamFormattedValues() { std::cout.unsetf(std::ios::boolalpha); }
  StreamFormattedValues(const StreamFormattedValues&) = delete;
  StreamFormattedValues& operator=(const StreamFormattedValues&) = delete;
};

class QuietHost {
 public:
  QuietHost();
  ~QuietHost();

  // The real standard output, for the benchmark's own report.
  std::ostream& real() { return quiet_.real(); }

 private:
  NoopBackend backend_;
  QuietStdout quiet_;
};

}  // namespace bench
