// Scenarios for callgrind. Each measured call is a function of its own,
// and only those functions are collected (valgrind --toggle-collect=
// bench_ir_*), so a count is that call's alone, set-up and loading
// excluded, and the same on every run for the same build: a regression
// shows as a number even on a noisy machine.
//
// usage: tmd_callgrind_scenarios first|steady|ratios
//   first   the first mode-1 round of a device that maps all 160 points:
//           the view and the maps get their members
//   steady  a later round of that device, as every round after it
//   ratios  once each, the calls whose times the ratios compare: a mode-1
//           round with no mapping and the bare fill, a rebuilding and a
//           skipping refresh, code 801 and the bare FastWriter, a
//           mapped round and the same through the stream's formatter
#include <json/writer.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "bench/floors.h"
#include "device/interface.h"
#include "device/kestrel_tmd.h"

#define MEASURED extern "C" __attribute__((noinline))

MEASURED void bench_ir_round(SPModbus& device, const bench::Readings& values) {
  bench::poll_round(device, values);
}

MEASURED void bench_ir_mapped_round(SPModbus& device, const bench::Readings& values) {
  bench::poll_round(device, values);
}

MEASURED void bench_ir_mapped_round_stream(SPModbus& device, const bench::Readings& values) {
  bench::poll_round(device, values);
}

MEASURED void bench_ir_fill(Json::Value& view, const bench::FloorInput& input) {
  bench::fill_floor(view, input);
}

MEASURED void bench_ir_refresh_rebuild(SPModbus& device) {
  device.last_update_ += boost::posix_time::seconds(1);
  bench::as_driver(device).GenJsonData();
}

MEASURED void bench_ir_refresh_skip(SPModbus& device) { bench::as_driver(device).GenJsonData(); }

MEASURED int bench_ir_export(SPModbus& device, std::vector<char>& output) {
  int length = 0;
  return device.DeviceIoControl(tmd::kExportJsonText, nullptr, 0, output.data(),
                                static_cast<int>(output.size()), length);
}

MEASURED std::size_t bench_ir_writer(const Json::Value& view) {
  return Json::FastWriter().write(view).size();
}

namespace {

using bench::kPoints;

constexpr std::size_t kExportCapacity = 1 << 16;

std::unique_ptr<SPModbus> device_after_a_round(std::uint32_t data_id, int mode) {
  auto device = bench::create_device(data_id);
  device->InitSetting(bench::mode_settings(mode));
  bench::fill_report_settings(*device, kPoints);
  bench::advance_clock();
  bench::poll_round(*device, bench::readings(0));
  return device;
}

void mapped_round(bool steady) {
  bench::ModelDirectory models;
  models.write_yaml("1160", kPoints);
  auto device = bench::create_device(1160);
  device->InitSetting(bench::mode_settings(bench::kModelFileMode));
  bench::fill_report_settings(*device, kPoints);
  if (steady) {
    bench::advance_clock();
    bench::poll_round(*device, bench::readings(0));
  }
  bench::advance_clock();
  bench_ir_round(*device, bench::readings(1));
}

// A steady round of a device mapping all 160 points, its values written by
// the driver's own formatting, then one through the stream's.
void mapped_to_stream() {
  bench::ModelDirectory models;
  models.write_yaml("1161", kPoints);
  auto device = bench::create_device(1161);
  device->InitSetting(bench::mode_settings(bench::kModelFileMode));
  bench::fill_report_settings(*device, kPoints);
  bench::advance_clock();
  bench::poll_round(*device, bench::readings(0));
  bench::advance_clock();
  bench_ir_mapped_round(*device, bench::readings(1));
  const bench::StreamFormattedValues stream;
  bench::advance_clock();
  bench_ir_mapped_round_stream(*device, bench::readings(0));
}

void ratios() {
  mapped_to_stream();
  auto unmapped = device_after_a_round(600, bench::kModelFileMode);
  bench::advance_clock();
  bench_ir_round(*unmapped, bench::readings(1));

  auto plain = device_after_a_round(300, bench::kPlainMode);
  std::vector<char> output(kExportCapacity);
  bench::as_driver(*plain).GenJsonData();
  bench_ir_export(*plain, output);

  const bench::FloorInput input =
      bench::floor_input(bench::readings(0), bench::update_time_text(plain->last_update_));
  Json::Value view;
  bench::fill_floor(view, input);
  bench_ir_fill(view, input);
  bench_ir_writer(view);

  bench_ir_refresh_rebuild(*plain);
  bench_ir_refresh_skip(*plain);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc == 2 ? argv[1] : "";
  if (scenario != "first" && scenario != "steady" && scenario != "ratios") {
    std::cerr << "usage: " << argv[0] << " first|steady|ratios\n";
    return 2;
  }
  const bench::QuietHost host;
  if (scenario == "ratios") {
    ratios();
  } else {
    mapped_round(scenario == "steady");
  }
  return 0;
}
