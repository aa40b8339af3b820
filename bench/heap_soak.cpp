// A soak of the driver: mode-1 rounds of one device mapping all 160 points,
// every point reported each round, with the heap the process holds
// (mallinfo2's bytes in use, the C library's own count, so under an
// emulator the guest's heap and not the emulator's memory) sampled every
// EVERY rounds. Prints the rows of ./tmd bench's table (the heap after the
// first sample, after the last, and what it grew by in between, held to 0)
// on standard output, and the samples as a table to the file TABLE.
//
// usage: tmd_heap_soak ROUNDS EVERY TABLE
#include <json/value.h>
#include <json/writer.h>
#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_host.h"

namespace {

struct Sample {
  long round;
  std::size_t in_use;
};

std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::vector<Sample> soak(long rounds, long every) {
  auto polled = bench::polled_device(880, bench::kModelFileMode, bench::kPoints);
  std::vector<Sample> samples;
  for (long round = 1; round <= rounds; ++round) {
    bench::advance_clock();
    bench::poll_round(*polled->device, bench::readings(static_cast<int>(round % 2)));
    if (round % every == 0) samples.push_back({round, heap_in_use()});
  }
  return samples;
}

#if defined(__arm__)
constexpr const char* kBuild = "armhf";
#else
constexpr const char* kBuild = "the workstation's";
#endif

Json::Value row(const std::string& figure, double value, const std::string& unit) {
  Json::Value r;
  r["section"] = std::string("Soak, ") + kBuild + " build: heap in use (mallinfo2)";
  r["figure"] = figure;
  r["value"] = value;
  r["unit"] = unit;
  return r;
}

Json::Value rows(const std::vector<Sample>& samples) {
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  std::size_t highest = first.in_use;
  for (const auto& sample : samples) highest = std::max(highest, sample.in_use);
  const std::string after = " rounds, 160 mapped points";
  Json::Value out(Json::arrayValue);
  out.append(row("heap in use after " + std::to_string(first.round) + after,
                 static_cast<double>(first.in_use), "B"));
  out.append(row("heap in use after " + std::to_string(last.round) + after,
                 static_cast<double>(last.in_use), "B"));
  Json::Value growth =
      row("highest sample after round " + std::to_string(first.round) + " less the sample there",
          static_cast<double>(highest - first.in_use), "B");
  growth["target"]["op"] = "<=";
  growth["target"]["bound"] = 0;
  out.append(growth);
  return out;
}

Json::Value table(const std::vector<Sample>& samples, const std::string& title) {
  Json::Value t;
  t["title"] = title;
  t["columns"].append("after round");
  t["columns"].append("heap in use (B)");
  t["columns"].append("change since the first sample (B)");
  for (const auto& sample : samples) {
    Json::Value cells(Json::arrayValue);
    cells.append(static_cast<Json::Int64>(sample.round));
    cells.append(static_cast<Json::UInt64>(sample.in_use));
    cells.append(static_cast<Json::Int64>(sample.in_use) -
                 static_cast<Json::Int64>(samples.front().in_use));
    t["rows"].append(cells);
  }
  return t;
}

long positive(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value > 0 ? value : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc == 4 ? positive(argv[1]) : 0;
  const long every = argc == 4 ? positive(argv[2]) : 0;
  if (rounds == 0 || every == 0 || rounds < every) {
    std::cerr << "usage: " << argv[0] << " ROUNDS EVERY TABLE (EVERY <= ROUNDS)\n";
    return 2;
  }
  bench::QuietHost host;
  const auto samples = soak(rounds, every);
  std::ofstream(argv[3]) << table(samples,
                                  std::string("Soak, ") + kBuild + " build: heap in use every " +
                                      std::to_string(every) + " of " + std::to_string(rounds) +
                                      " mode-1 rounds, 160 mapped points")
                                .toStyledString();
  host.real() << rows(samples).toStyledString();
  return 0;
}
