// One of the driver's calls repeated N times after a fixed set-up, for
// instruction counts taken from outside the process: the count of a run of
// 2N repetitions less that of N is N repetitions' own, since the process's
// start-up, the plug-in's loading and the set-up are the same in both.
// bench/run counts under qemu-arm (one line per executed instruction) for
// the board's build and under callgrind for the workstation's.
//
// usage: tmd_repeated_calls SCENARIO N
//        tmd_repeated_calls list    each scenario and its N, a line each
//   round/mode2, round/mode1/mapped:0, round/mode1/mapped:16,
//   round/mode1/mapped:160   a round (RefreshStatus, 16 replies, round end),
//                            the clock a second on and the readings the
//                            other set each time
//   code801/export           code 801 between rounds, its refresh skipped
//   model_file/yaml:160,
//   model_file/ini:160       InitSetting in mode 1 reading the model file
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "bench/micro_figures.h"
#include "device/interface.h"

namespace {

using bench::kPoints;
namespace micro = bench::micro;

using Repeated = std::function<void()>;

struct Scenario {
  const micro::Figure& figure;
  // Enough repetitions to stand well above nothing, few enough that the
  // count, at a log line per instruction, stays quick: the start-up is the
  // same in both runs and cancels whatever its size. Even for the rounds,
  // so that both reading sets take turns.
  int repetitions;
  // Sets up and returns the call to repeat; its state lives in the closure.
  std::function<Repeated()> set_up;
};

Repeated round(std::uint32_t data_id, int mode, int mapped) {
  std::shared_ptr<bench::PolledDevice> polled = bench::polled_device(data_id, mode, mapped);
  auto set = std::make_shared<int>(0);
  return [polled, set] {
    bench::advance_clock();
    bench::poll_round(*polled->device, bench::readings(*set));
    *set ^= 1;
  };
}

Repeated export_text() {
  std::shared_ptr<bench::PolledDevice> polled = bench::polled_device(300, bench::kPlainMode, 0);
  auto output = std::make_shared<std::vector<char>>(1 << 16);
  return [polled, output] {
    int length = 0;
    polled->device->DeviceIoControl(tmd::kExportJsonText, nullptr, 0, output->data(),
                                    static_cast<int>(output->size()), length);
  };
}

Repeated model_file(bool yaml) {
  const std::uint32_t data_id = yaml ? 2160 : 3160;
  auto models = std::make_shared<bench::ModelDirectory>();
  if (yaml) {
    models->write_yaml(std::to_string(data_id), kPoints);
  } else {
    models->write_ini(std::to_string(data_id), kPoints);
  }
  std::shared_ptr<SPModbus> device = bench::create_device(data_id);
  const Json::Value settings = bench::mode_settings(bench::kModelFileMode);
  return [models, device, settings] { device->InitSetting(settings); };
}

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> table{
      {micro::kRoundMode2, 40, [] { return round(500, bench::kPlainMode, 0); }},
      {micro::kRoundUnmapped, 8, [] { return round(600, bench::kModelFileMode, 0); }},
      {micro::kRound16Mapped, 4, [] { return round(616, bench::kModelFileMode, 16); }},
      {micro::kRound160Mapped, 2, [] { return round(760, bench::kModelFileMode, kPoints); }},
      {micro::kExportText, 2, [] { return export_text(); }},
      {micro::kYamlModelFile, 1, [] { return model_file(true); }},
      {micro::kIniModelFile, 1, [] { return model_file(false); }},
  };
  return table;
}

int usage(const char* program) {
  std::cerr << "usage: " << program << " SCENARIO N | list\nscenarios:";
  for (const auto& scenario : scenarios()) std::cerr << ' ' << scenario.figure.benchmark;
  std::cerr << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "list") {
    for (const auto& scenario : scenarios()) {
      std::cout << scenario.figure.benchmark << ' ' << scenario.repetitions << '\n';
    }
    return 0;
  }
  if (argc != 3) return usage(argv[0]);
  const std::string name = argv[1];
  char* end = nullptr;
  const long repetitions = std::strtol(argv[2], &end, 10);
  if (*end != '\0' || repetitions < 0) return usage(argv[0]);
  for (const auto& scenario : scenarios()) {
    if (name != scenario.figure.benchmark) continue;
    const bench::QuietHost host;
    const Repeated call = scenario.set_up();
    for (long i = 0; i < repetitions; ++i) call();
    return 0;
  }
  return usage(argv[0]);
}
