// What a dead unit costs the healthy units on its serial line, written as
// rows for bench_table (rows-23-e2e-dead-unit.json): the collector polling
// five units at 9600 baud 8E1, one of them answered by nobody, against the
// same line with that unit left out of the configuration, the simulator on
// the wire's clock.
//
// usage: tmd_e2e_dead_unit WORK_DIR PERIODS
//   With the dead unit, the healthy units' rounds are counted from the
//   moment it is down until it has been tried PERIODS times; without it,
//   over as long.
//
// The line polls without pause (the smallest interval), so its healthy
// units' rounds per second are what the line can do. Once down, the dead
// unit costs one try (a time-out and the line's quiet wait after it) per
// retry period instead of that every cycle. The time-out is 100 ms, ample
// for a 25-byte reply that has ended 45 ms after its request at 9600
// baud, and the retry period 8 s, short enough for a run of ten of them
// to take a few minutes; a site's 500 ms and 30 s cost a like share (1 s
// a try, one try in 30 s and a cycle).
#include <json/writer.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e_support.h"
#include "tests/support/process.h"
#include "tests/support/simulator.h"

namespace {

using namespace bench::e2e;
using namespace std::chrono_literals;

constexpr int kUnits = 5;
constexpr int kDeadUnit = 5;
constexpr int kDeadAfter = 3;
constexpr double kRetryS = 8;
constexpr int kTimeoutMs = 100;
constexpr double kTarget = 0.95;

const std::string kSection = "End to end, dead unit: 1 of " + std::to_string(kUnits) +
                             " units on a 9600 baud 8E1 line answered by nobody (retry every " +
                             std::to_string(static_cast<int>(kRetryS)) + " s, time-out " +
                             std::to_string(kTimeoutMs) + " ms)";

std::uint32_t data_id(int unit) { return static_cast<std::uint32_t>(500 + unit); }

// The simulator's options: a pty pair of its own, on the wire's clock at
// 9600 baud 8E1, serving the healthy units; the collector's end is linked
// at LINK.
std::vector<std::string> instrument(const std::string& link) {
  std::string units;
  for (int unit = 1; unit <= kUnits; ++unit) {
    if (unit != kDeadUnit) units += (units.empty() ? "" : ",") + std::to_string(unit);
  }
  return {"--rtu-pty", link, "--wire-timing", "--baud", "9600", "--parity", "E", "--unit", units};
}

Json::Value line_config(const std::string& device, bool with_dead_unit) {
  Json::Value config;
  config["history_db"] = "history.db";
  Json::Value line;
  line["rtu"]["device"] = device;
  line["rtu"]["parity"] = "E";
  line["interval_s"] = kIntervalMs / 1000.0;
  line["timeout_ms"] = kTimeoutMs;
  line["dead_after"] = kDeadAfter;
  line["dead_retry_s"] = kRetryS;
  for (int unit = 1; unit <= kUnits; ++unit) {
    if (unit == kDeadUnit && !with_dead_unit) continue;
    Json::Value device_config;
    device_config["data_id"] = data_id(unit);
    device_config["unit"] = unit;
    device_config["settings"]["appSetting"]["b_mode"] = 2;
    line["devices"].append(device_config);
  }
  config["lines"].append(line);
  return config;
}

std::string tenths(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

struct Measured {
  int healthy_rounds = 0;
  int tries = 0;
  double seconds = 0;

  double rate() const { return healthy_rounds / seconds; }
};

// Steady state: every healthy unit has completed a round, and the dead
// unit, if there is one, has failed dead_after rounds (it is down).
std::size_t steady_from(const std::vector<RoundEvent>& rounds, bool with_dead_unit) {
  std::set<std::uint32_t> polled;
  int dead_failures = 0;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    if (rounds[i].data_id == data_id(kDeadUnit)) {
      ++dead_failures;
    } else if (rounds[i].completed) {
      polled.insert(rounds[i].data_id);
    }
    const bool down = !with_dead_unit || dead_failures >= kDeadAfter;
    if (down && polled.size() == kUnits - 1) return i + 1;
  }
  return 0;
}

// The rounds from `first` on, seen by `until`.
Measured count(const std::vector<RoundEvent>& rounds, std::size_t first, Clock::time_point until) {
  Measured measured;
  for (std::size_t i = first; i < rounds.size() && rounds[i].seen <= until; ++i) {
    if (rounds[i].data_id == data_id(kDeadUnit)) {
      ++measured.tries;
    } else if (rounds[i].completed) {
      ++measured.healthy_rounds;
    }
  }
  measured.seconds = std::chrono::duration<double>(until - rounds[first - 1].seen).count();
  return measured;
}

// Counts the rounds from the steady state on until `done` holds for what
// was counted, then stops the collector and the simulator.
Measured run_line(const std::string& dir, bool with_dead_unit,
                  const std::function<bool(const Measured&)>& done) {
  std::filesystem::create_directories(dir);
  const std::string link = dir + "/line.tty";
  harness::Simulator simulator(TMD_SIMULATOR_BINARY, instrument(link), dir + "/simulator.log");
  write_json(dir + "/config.json", line_config(link, with_dead_unit));
  const std::string events = dir + "/collector.jsonl";
  harness::Process collector(
      {TMD_COLLECTOR_BINARY, "run", "--config", "config.json", "--events", events, "--no-color"},
      dir + "/collector.log", dir);
  RoundFollower follower(events);
  std::size_t first = 0;
  for (const auto deadline = Clock::now() + 60s; first == 0;
       first = steady_from(follower.read(), with_dead_unit)) {
    if (Clock::now() > deadline || collector.ended()) {
      throw failure("the line reached no steady state; see " + dir);
    }
    std::this_thread::sleep_for(1ms);
  }
  Measured measured;
  for (const auto deadline = Clock::now() + 600s; !done(measured);) {
    if (Clock::now() > deadline || collector.ended()) {
      throw failure("the measurement did not end; see " + dir);
    }
    std::this_thread::sleep_for(1ms);
    const auto& rounds = follower.read();
    measured = count(rounds, first, rounds.back().seen);
  }
  collector.send(SIGTERM);
  if (!collector.wait(30s)) throw failure("the collector did not stop; see " + dir);
  simulator.try_stop();
  return measured;
}

// With the dead unit: from the moment it is down to the end of its
// PERIODS-th try, so that the window holds as many tries as retry
// periods. Without it: as long.
Json::Value measure(const std::string& dir, int periods) {
  const Measured dead = run_line(dir + "/with-dead-unit", true,
                                 [periods](const Measured& m) { return m.tries >= periods; });
  const Measured without = run_line(
      dir + "/without", false, [&dead](const Measured& m) { return m.seconds >= dead.seconds; });
  Json::Value rows(Json::arrayValue);
  rows.append(row(kSection,
                  "healthy units' rounds per second, the dead unit down (" +
                      std::to_string(dead.healthy_rounds) + " rounds; " +
                      "tries of the dead unit: " + std::to_string(dead.tries) + ", in " +
                      tenths(dead.seconds) + " s)",
                  dead.rate(), "/s"));
  rows.append(row(kSection,
                  "healthy units' rounds per second, the dead unit left out (" +
                      std::to_string(without.healthy_rounds) + " rounds in " +
                      tenths(without.seconds) + " s)",
                  without.rate(), "/s"));
  rows.append(row(kSection, "with the dead unit / without it (target 0.95 or more)",
                  dead.rate() / without.rate(), ">=", kTarget));
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const int periods = argc == 3 ? std::atoi(argv[2]) : 0;
  if (argc != 3 || periods < 1) {
    std::cerr << "usage: " << argv[0] << " WORK_DIR PERIODS\n";
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  try {
    std::cout << Json::StyledWriter().write(measure(dir, periods));
  } catch (const std::exception& error) {
    std::cerr << "tmd_e2e_dead_unit: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
