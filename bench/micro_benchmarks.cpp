// Micro-benchmarks of the loaded plug-in, the floors its Json work is
// measured against (bare jsoncpp filling and writing an equal 161-member
// object), and the ratios between them, each measured in pairs.
#include <benchmark/benchmark.h>
#include <json/writer.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "bench/floors.h"
#include "bench/micro_figures.h"
#include "device/interface.h"
#include "device/kestrel_tmd.h"

namespace {

using bench::kPoints;
using bench::polled_device;
using bench::PolledDevice;
namespace micro = bench::micro;
constexpr int kExport = tmd::kExportJsonText;
constexpr int kExportAddress = tmd::kExportJsonAddress;

// Large enough for any view this driver builds.
constexpr std::size_t kExportCapacity = 1 << 16;

// An update time as long as a view's, for the floors that have no round.
constexpr const char* kFloorUpdateTime = "2024-3-5 7:4:10";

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

// A steady round with 160 mapped points and reports, then the same through
// the stream's formatter; the two sets a degree apart make every point
// report each round on both sides.
void mapped_to_stream(benchmark::State& state) {
  auto polled = polled_device(770, bench::kModelFileMode, kPoints);
  const bench::Readings sets[2] = {bench::readings(0), bench::readings(1)};
  int set = 0;
  const auto round = [&] {
    bench::advance_clock();
    bench::poll_round(*polled->device, sets[set]);
    set ^= 1;
  };
  paired(state, round, 1, [&] {
    const bench::StreamFormattedValues stream;
    round();
  });
}

// Each benchmark under its figure's name; returns the names.
std::vector<std::string> register_benchmarks() {
  std::vector<std::string> names;
  const auto add = [&names](const micro::Figure& figure, auto... function_and_arguments) {
    benchmark::RegisterBenchmark(figure.benchmark, function_and_arguments...);
    names.emplace_back(figure.benchmark);
  };
  add(micro::kReadReply, read_reply);
  add(micro::kRoundMode2, poll_round, 500, bench::kPlainMode, 0);
  add(micro::kRoundUnmapped, poll_round, 600, bench::kModelFileMode, 0);
  add(micro::kRound16Mapped, poll_round, 616, bench::kModelFileMode, 16);
  add(micro::kRound160Mapped, poll_round, 760, bench::kModelFileMode, kPoints);
  add(micro::kRefreshRebuild, json_refresh, true);
  add(micro::kRefreshSkip, json_refresh, false);
  add(micro::kExportText, export_text);
  add(micro::kExportAddress, export_address);
  add(micro::kYamlModelFile, model_file, true);
  add(micro::kIniModelFile, model_file, false);
  add(micro::kThresholdSettings, threshold_setting);
  add(micro::kFloorFill, floor_fill);
  add(micro::kFloorWriter, floor_writer);
  add(micro::kExportToWriter.figure, export_to_writer);
  add(micro::kSkipToRebuild.figure, skip_to_rebuild);
  add(micro::kRoundToFill.figure, round_to_fill);
  add(micro::kMappedToStream.figure, mapped_to_stream);
  return names;
}

std::vector<std::string> listed_benchmarks() {
  std::vector<std::string> names;
  for (const auto& figure : micro::kPluginFigures) names.emplace_back(figure.benchmark);
  for (const auto& figure : micro::kFloorFigures) names.emplace_back(figure.benchmark);
  for (const auto& ratio : micro::kRatios) names.emplace_back(ratio.figure.benchmark);
  return names;
}

std::vector<std::string> missing_from(std::vector<std::string> names,
                                      std::vector<std::string> among) {
  std::sort(names.begin(), names.end());
  std::sort(among.begin(), among.end());
  std::vector<std::string> missing;
  std::set_difference(names.begin(), names.end(), among.begin(), among.end(),
                      std::back_inserter(missing));
  return missing;
}

// A figure the table lists that no benchmark runs would read "not run"; a
// benchmark it does not list would go unseen.
bool table_lists_exactly(const std::vector<std::string>& registered) {
  const std::vector<std::string> listed = listed_benchmarks();
  const auto unregistered = missing_from(listed, registered);
  const auto unlisted = missing_from(registered, listed);
  for (const auto& name : unregistered) {
    std::cerr << "tmd_micro_bench: " << name
              << " is in the table (bench/micro_figures.h) but not registered\n";
  }
  for (const auto& name : unlisted) {
    std::cerr << "tmd_micro_bench: " << name
              << " is registered but not in the table (bench/micro_figures.h)\n";
  }
  return unregistered.empty() && unlisted.empty();
}

}  // namespace

int main(int argc, char** argv) {
  bench::start_clock();
  bench::NoopBackend host;
  host_runtime::install_backend(&host);
  bench::QuietStdout quiet;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!table_lists_exactly(register_benchmarks())) return 1;
  benchmark::ConsoleReporter console;
  console.SetOutputStream(&quiet.real());
  console.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&console);
  benchmark::Shutdown();
  host_runtime::install_backend(nullptr);
  return 0;
}
