// One mode-1 round of a device that maps all 160 points, for callgrind.
// Only bench_measured_round is collected (valgrind --toggle-collect), so
// the count is the round's own, set-up and loading excluded, and the same
// on every run and machine for the same build.
//
// usage: tmd_callgrind_round first|steady
//   first   the device's first round: the view and the maps get their
//           members
//   steady  a round after that one, as every later round on a collector
#include <cstring>
#include <iostream>

#include "bench/bench_host.h"

extern "C" __attribute__((noinline)) void bench_measured_round(SPModbus& device,
                                                               const bench::Readings& values) {
  bench::poll_round(device, values);
}

namespace {

using bench::kPoints;
constexpr std::uint32_t kDataId = 1160;

}  // namespace

int main(int argc, char** argv) {
  const bool steady = argc == 2 && std::strcmp(argv[1], "steady") == 0;
  if (argc != 2 || (!steady && std::strcmp(argv[1], "first") != 0)) {
    std::cerr << "usage: " << argv[0] << " first|steady\n";
    return 2;
  }
  bench::start_clock();
  bench::NoopBackend host;
  host_runtime::install_backend(&host);
  {
    bench::QuietStdout quiet;
    bench::ModelDirectory models;
    models.write_yaml(std::to_string(kDataId), kPoints);
    auto device = bench::create_device(kDataId);
    device->InitSetting(bench::mode_settings(bench::kModelFileMode));
    bench::fill_report_settings(*device, kPoints);
    if (steady) {
      bench::advance_clock();
      bench::poll_round(*device, bench::readings(0));
    }
    bench::advance_clock();
    bench_measured_round(*device, bench::readings(1));
  }
  host_runtime::install_backend(nullptr);
  return 0;
}
