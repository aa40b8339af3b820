// Memory of mode-1 devices that map all 160 points, written as rows for
// bench_table (rows-*.json).
//
// usage: tmd_device_memory per-device
//          heap held by one device after its first round, and the heap
//          traffic of a later round
//        tmd_device_memory fleet N
//          peak resident set of one process creating and polling N devices
//
// The heap is counted by replacing malloc and its relatives in this
// process: the plug-in, jsoncpp (whose member names are malloc'd, not
// new'd), yaml-cpp and the C++ run time all resolve to them. Held bytes
// are the usable sizes of the live blocks.
#include <json/value.h>
#include <json/writer.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_host.h"

extern "C" {
// glibc's own entry points. The replacements below must forward to these, because a call to malloc
// by name from inside them would come straight back to the replacement.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

// Constant-initialised, so the counters are valid even for allocations made before static
// constructors run. live_bytes rises and falls, while allocations is a running total that a free
// does not lower.
std::atomic<long long> live_bytes{0};
std::atomic<long long> allocations{0};

// Adds the usable size, not the requested one, since count_out can read that same figure back from
// the block alone, with no table of sizes. A failed allocation counts as nothing.
void count_in(void* block) {
  if (block == nullptr) return;
  live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(block)),
                       std::memory_order_relaxed);
  allocations.fetch_add(1, std::memory_order_relaxed);
}

// Has to run while the block is still allocated, as malloc_usable_size reads the block itself.
void count_out(void* block) {
  if (block == nullptr) return;
  live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(block)),
                       std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  void* block = __libc_malloc(size);
  count_in(block);
  return block;
}

void* calloc(std::size_t count, std::size_t size) {
  void* block = __libc_calloc(count, size);
  count_in(block);
  return block;
}

void* realloc(void* block, std::size_t size) {
  // Taken off first, because the old block may be gone once the call returns. Growing a block from
  // 24 usable bytes to 40 gives -24 and +40, a net +16, and adds one to allocations.
  count_out(block);
  void* moved = __libc_realloc(block, size);
  // A failed realloc leaves the old block in place.
  count_in(moved != nullptr || size == 0 ? moved : block);
  return moved;
}

void* memalign(std::size_t alignment, std::size_t size) {
  void* block = __libc_memalign(alignment, size);
  count_in(block);
  return block;
}

// Counted once, inside memalign.
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* block = memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void free(void* block) {
  count_out(block);
  __libc_free(block);
}

}  // extern "C"

namespace {

using bench::kPoints;
constexpr double kKiB = 1024.0;

// A snapshot of both counters. Figures come from the difference of two snapshots, so whatever was
// live throughout cancels out.
struct Heap {
  long long bytes;
  long long allocations;
};

Heap heap_now() { return {live_bytes.load(), allocations.load()}; }

// A high-water mark, in KiB on Linux. It never falls, so a baseline has to be read before the
// memory it is compared with is used.
long long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

Json::Value row(const std::string& figure, double value, const std::string& unit) {
  Json::Value r;
  r["section"] = "Memory";
  r["figure"] = figure;
  r["value"] = value;
  r["unit"] = unit;
  return r;
}

// The same row with an upper limit attached: the value meets its target at or below the bound.
Json::Value row(const std::string& figure, double value, const std::string& unit, double bound) {
  Json::Value r = row(figure, value, unit);
  r["target"]["op"] = "<=";
  r["target"]["bound"] = bound;
  return r;
}

std::unique_ptr<SPModbus> mapped_device(std::uint32_t data_id) {
  auto device = bench::create_device(data_id);
  device->InitSetting(bench::mode_settings(bench::kModelFileMode));
  return device;
}

// Takes a snapshot after each stage of one device's life and reports the differences between
// neighbouring stages.
Json::Value per_device() {
  bench::ModelDirectory models;
  models.write_yaml("kestrel_tmd", kPoints);
  // The first device pays for the library's own first-use allocations
  // (locale facets, the stream buffers, yaml-cpp's tables); the second is
  // the one measured.
  auto warm_up = mapped_device(1);
  bench::fill_report_settings(*warm_up, kPoints);
  bench::advance_clock();
  bench::poll_round(*warm_up, bench::readings(0));

  // The warm-up device stays alive to the end of the function, so its blocks are in every snapshot
  // and drop out of the differences.
  const Heap before = heap_now();
  auto device = mapped_device(2);
  const Heap configured = heap_now();
  bench::fill_report_settings(*device, kPoints);
  const Heap reported = heap_now();
  bench::advance_clock();
  bench::poll_round(*device, bench::readings(0));
  const Heap polled = heap_now();
  bench::advance_clock();
  bench::poll_round(*device, bench::readings(1));
  const Heap again = heap_now();

  // All growth up to the first round, less the report settings. With snapshots of 1000, 21000,
  // 31000 and 51000 bytes this is 50000 - 10000 = 40000 bytes, or about 39.1 KiB.
  const double driver_bytes =
      static_cast<double>((polled.bytes - before.bytes) - (reported.bytes - configured.bytes));
  Json::Value rows(Json::arrayValue);
  rows.append(row("heap held per device after its first mode-1 round, 160 mapped (driver)",
                  driver_bytes / kKiB, "KiB", 64));
  rows.append(row("  of which after create + InitSetting (model file read)",
                  static_cast<double>(configured.bytes - before.bytes) / kKiB, "KiB"));
  rows.append(row("  collector's own report settings in bao_settings_ (160, not counted above)",
                  static_cast<double>(reported.bytes - configured.bytes) / kKiB, "KiB"));
  rows.append(
      row("heap growth over a later round", static_cast<double>(again.bytes - polled.bytes), "B"));
  // Blocks allocated and freed within the round count here, though they leave the growth in the
  // row above at zero.
  rows.append(row("heap allocations in a later round (the update-time text)",
                  static_cast<double>(again.allocations - polled.allocations), ""));
  return rows;
}

// Needs devices above zero, which main checks, since the growth is divided by it.
Json::Value fleet(int devices) {
  bench::ModelDirectory models;
  models.write_yaml("kestrel_tmd", kPoints);
  const long long baseline = peak_rss_kib();
  std::vector<std::unique_ptr<SPModbus>> fleet;
  fleet.reserve(devices);
  for (int i = 0; i < devices; ++i) {
    fleet.push_back(mapped_device(static_cast<std::uint32_t>(10000 + i)));
    bench::fill_report_settings(*fleet.back(), kPoints);
  }
  // The clock moves once per round, not once per device, so the whole fleet is polled at the same
  // step.
  for (int round = 0; round < 2; ++round) {
    bench::advance_clock();
    for (auto& device : fleet) bench::poll_round(*device, bench::readings(round));
  }
  const long long peak = peak_rss_kib();
  // Must be read before the fleet is cleared. It covers the whole process, with no baseline taken
  // off.
  const long long held = heap_now().bytes;
  fleet.clear();

  const std::string n = std::to_string(devices);
  Json::Value rows(Json::arrayValue);
  rows.append(row("peak RSS, one process creating and polling " + n + " devices",
                  static_cast<double>(peak) / kKiB, "MiB"));
  rows.append(row("  peak RSS of the same process before its first device",
                  static_cast<double>(baseline) / kKiB, "MiB"));
  // For example, a baseline of 20480 KiB and a peak of 84480 KiB over 1000 devices give 64 KiB
  // each.
  rows.append(row("  RSS added per device (collector's report settings included)",
                  static_cast<double>(peak - baseline) / devices, "KiB"));
  rows.append(row("  heap held with " + n + " devices polled",
                  static_cast<double>(held) / kKiB / kKiB, "MiB"));
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  // atoi turns text that is not a number into 0, which the check below rejects along with negative
  // counts.
  const int devices = argc == 3 ? std::atoi(argv[2]) : 0;
  if (!((mode == "per-device" && argc == 2) || (mode == "fleet" && devices > 0))) {
    std::cerr << "usage: " << argv[0] << " per-device | fleet N\n";
    return 2;
  }
  bench::QuietHost host;
  const Json::Value rows = mode == "fleet" ? fleet(devices) : per_device();
  host.real() << Json::StyledWriter().write(rows);
  return 0;
}
