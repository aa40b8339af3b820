// Micro-benchmarks of the loaded plug-in, the floors its Json work is
// measured against (bare jsoncpp filling and writing an equal 161-member
// object), and the ratios between them, each measured in pairs.
#include <benchmark/benchmark.h>
#include <json/writer.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "bench/floors.h"
#include "device/interface.h"
#include "device/kestrel_tmd.h"

namespace {

using bench::kPoints;
constexpr int kExport = tmd::kExportJsonText;
constexpr int kExportAddress = tmd::kExportJsonAddress;

// Large enough for any view this driver builds.
constexpr std::size_t kExportCapacity = 1 << 16;

// An update time as long as a view's, for the floors that have no round.
constexpr const char* kFloorUpdateTime = "2024-3-5 7:4:10";

struct PolledDevice {
  bench::ModelDirectory models;
  std::unique_ptr<SPModbus> device;
};

// A device set to `mode`, mapping `mapped` points from its own model file,
// with report settings for all 160 signals, after its first round: the view
// and the maps already hold their members, as between rounds on a collector.
std::unique_ptr<PolledDevice> polled_device(std::uint32_t data_id, int mode, int mapped) {
  auto polled = std::make_unique<PolledDevice>();
  if (mapped > 0) polled->models.write_yaml(std::to_string(data_id), mapped);
  polled->device = bench::create_device(data_id);
  polled->device->InitSetting(bench::mode_settings(mode));
  bench::fill_report_settings(*polled->device, kPoints);
  bench::advance_clock();
  bench::poll_round(*polled->device, bench::readings(1));
  return polled;
}

void read_reply(benchmark::State& state) {
  auto device = bench::create_device(100);
  const auto block = bench::readings(0)[0];
  std::copy(block.begin(), block.end(), device->reply_regs_);
  for (auto _ : state) {
    device->tab_ = tmd::read_tag(1);
    benchmark::DoNotOptimize(device->process_payload(device->tab_, tmd::kPointsPerChannel));
  }
}

// RefreshStatus, 16 replies and the round end; the clock moves a second
// per round, so mode 1 rebuilds the view every time, and the readings
// alternate, so every mapped point is reported every time.
void poll_round(benchmark::State& state, std::uint32_t data_id, int mode, int mapped) {
  auto polled = polled_device(data_id, mode, mapped);
  const bench::Readings sets[2] = {bench::readings(0), bench::readings(1)};
  int set = 0;
  for (auto _ : state) {
    bench::advance_clock();
    bench::poll_round(*polled->device, sets[set]);
    set ^= 1;
  }
}

void json_refresh(benchmark::State& state, bool rebuild) {
  auto polled = polled_device(200, bench::kPlainMode, 0);
  SPModbus& device = *polled->device;
  KESTREL_TMD& driver = bench::as_driver(device);
  driver.GenJsonData();
  for (auto _ : state) {
    if (rebuild) device.last_update_ += boost::posix_time::seconds(1);
    driver.GenJsonData();
  }
}

// A polled device whose view has been exported once, beside the bare
// jsoncpp object that holds the same members.
struct ExportedView {
  explicit ExportedView(std::uint32_t data_id)
      : polled(polled_device(data_id, bench::kPlainMode, 0)), output(kExportCapacity) {
    export_once();
    bench::fill_floor(floor, bench::floor_input(bench::readings(1),
                                                bench::update_time_text(device().last_update_)));
  }

  SPModbus& device() { return *polled->device; }
  int export_once() {
    return device().DeviceIoControl(kExport, nullptr, 0, output.data(), kExportCapacity, length);
  }

  std::unique_ptr<PolledDevice> polled;
  std::vector<char> output;
  int length = 0;
  Json::Value floor;
};

// Between rounds, as a collector asks: the refresh finds nothing to do.
void export_text(benchmark::State& state) {
  ExportedView view(300);
  // The ratio to the bare writer holds only if both write the same text.
  if (Json::FastWriter().write(view.floor) != std::string(view.output.data(), view.length)) {
    state.SkipWithError("the floor object differs from the driver's view");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(view.export_once());
}

void export_address(benchmark::State& state) {
  auto polled = polled_device(400, bench::kPlainMode, 0);
  SPModbus& device = *polled->device;
  Json::Value* view = nullptr;
  int length = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(device.DeviceIoControl(kExportAddress, nullptr, 0, &view,
                                                    static_cast<int>(sizeof view), length));
  }
}

// InitSetting in mode 1: the search, the file read into the AI mapping and
// its listing of 160 lines.
void model_file(benchmark::State& state, bool yaml) {
  const std::uint32_t data_id = yaml ? 2160 : 3160;
  bench::ModelDirectory models;
  if (yaml) {
    models.write_yaml(std::to_string(data_id), kPoints);
  } else {
    models.write_ini(std::to_string(data_id), kPoints);
  }
  auto device = bench::create_device(data_id);
  const Json::Value settings = bench::mode_settings(bench::kModelFileMode);
  for (auto _ : state) device->InitSetting(settings);
}

void threshold_setting(benchmark::State& state) {
  auto device = bench::create_device(4160);
  const Json::Value settings = bench::threshold_settings(kPoints);
  for (auto _ : state) device->InitSetting(settings);
}

// Into an object that already holds the members, as the driver's refresh
// finds its view after the first round.
void floor_fill(benchmark::State& state) {
  const bench::FloorInput input = bench::floor_input(bench::readings(1), kFloorUpdateTime);
  Json::Value view;
  bench::fill_floor(view, input);
  for (auto _ : state) {
    bench::fill_floor(view, input);
    benchmark::ClobberMemory();
  }
}

void floor_writer(benchmark::State& state) {
  Json::Value view;
  bench::fill_floor(view, bench::floor_input(bench::readings(1), kFloorUpdateTime));
  for (auto _ : state) benchmark::DoNotOptimize(Json::FastWriter().write(view));
}

// Both sides of a ratio in one loop, taking turns, each timed on its own:
// a burst on a shared machine then falls on both sides, which two separate
// benchmarks cannot promise (their medians drift apart by several percent
// from run to run where these stay within one). The numerator runs `batch`
// times between two clock reads, so the clock's own cost stays out of a
// short operation. The "ratio" counter's median is the figure.
template <typename Numerator, typename Denominator>
void paired(benchmark::State& state, Numerator numerator, int batch, Denominator denominator) {
  using Clock = std::chrono::steady_clock;
  Clock::duration top{};
  Clock::duration bottom{};
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < batch; ++i) numerator();
    const auto middle = Clock::now();
    denominator();
    const auto end = Clock::now();
    top += middle - start;
    bottom += end - middle;
  }
  state.counters["ratio"] = static_cast<double>(top.count()) / batch / bottom.count();
}

void export_to_writer(benchmark::State& state) {
  ExportedView view(310);
  paired(
      state, [&] { benchmark::DoNotOptimize(view.export_once()); }, 1,
      [&] { benchmark::DoNotOptimize(Json::FastWriter().write(view.floor)); });
}

void skip_to_rebuild(benchmark::State& state) {
  auto polled = polled_device(210, bench::kPlainMode, 0);
  SPModbus& device = *polled->device;
  KESTREL_TMD& driver = bench::as_driver(device);
  driver.GenJsonData();
  constexpr int kSkipsPerRebuild = 1000;
  paired(
      state, [&] { driver.GenJsonData(); }, kSkipsPerRebuild,
      [&] {
        device.last_update_ += boost::posix_time::seconds(1);
        driver.GenJsonData();
      });
}

void round_to_fill(benchmark::State& state) {
  auto polled = polled_device(610, bench::kModelFileMode, 0);
  const bench::Readings sets[2] = {bench::readings(0), bench::readings(1)};
  int set = 0;
  const bench::FloorInput input = bench::floor_input(bench::readings(1), kFloorUpdateTime);
  Json::Value view;
  bench::fill_floor(view, input);
  paired(
      state,
      [&] {
        bench::advance_clock();
        bench::poll_round(*polled->device, sets[set]);
        set ^= 1;
      },
      1,
      [&] {
        bench::fill_floor(view, input);
        benchmark::ClobberMemory();
      });
}

void register_benchmarks() {
  using benchmark::RegisterBenchmark;
  RegisterBenchmark("read_reply", read_reply);
  RegisterBenchmark("round/mode2", poll_round, 500, bench::kPlainMode, 0);
  RegisterBenchmark("round/mode1/mapped:0", poll_round, 600, bench::kModelFileMode, 0);
  RegisterBenchmark("round/mode1/mapped:16", poll_round, 616, bench::kModelFileMode, 16);
  RegisterBenchmark("round/mode1/mapped:160", poll_round, 760, bench::kModelFileMode, kPoints);
  RegisterBenchmark("json_refresh/rebuild", json_refresh, true);
  RegisterBenchmark("json_refresh/skip", json_refresh, false);
  RegisterBenchmark("code801/export", export_text);
  RegisterBenchmark("code803/address", export_address);
  RegisterBenchmark("model_file/yaml:160", model_file, true);
  RegisterBenchmark("model_file/ini:160", model_file, false);
  RegisterBenchmark("settings/mode3:160", threshold_setting);
  RegisterBenchmark("floor/fill161", floor_fill);
  RegisterBenchmark("floor/fastwriter161", floor_writer);
  RegisterBenchmark("ratio/code801:fastwriter", export_to_writer);
  RegisterBenchmark("ratio/skip:rebuild", skip_to_rebuild);
  RegisterBenchmark("ratio/round:fill", round_to_fill);
}

}  // namespace

int main(int argc, char** argv) {
  bench::start_clock();
  bench::NoopBackend host;
  host_runtime::install_backend(&host);
  bench::QuietStdout quiet;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_benchmarks();
  benchmark::ConsoleReporter console;
  console.SetOutputStream(&quiet.real());
  console.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&console);
  benchmark::Shutdown();
  host_runtime::install_backend(nullptr);
  return 0;
}
