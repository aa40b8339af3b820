// How the collector scales over lines, written as rows for bench_table
// (rows-21-e2e-lines.json): one tmd-collector polling 10 lines of 10 units
// against one polling 1 line of 10 units, each line on a simulator of its
// own, in mode 2 with history on, at the smallest interval.
//
// usage: tmd_e2e_lines WORK_DIR SECONDS
//   Each set of lines runs for SECONDS once every device has completed a
//   round.
//
// A line of 10 units whose cycle is shorter than the interval waits for
// the next one, so its rounds per second of the run are the interval's.
// The figure held to its target is therefore each line's rounds over the
// time its rounds took (their "round" events' durations, from the start
// to the end of each, waits for the host lock included), summed over the
// lines: what the lines do while they poll. Beside it stand the rounds per
// second of the run and the share of it the lines spent polling; where
// every line polls all the time, the two rates are one.
#include <json/writer.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e_support.h"
#include "tests/support/process.h"

namespace {

using namespace bench::e2e;
using namespace std::chrono_literals;

constexpr int kUnitsPerLine = 10;
constexpr int kMostLines = 10;
// Below this many cores the target shrinks in proportion.
constexpr int kCoresForFullTarget = 8;
constexpr int kFullTarget = 5;

const std::string kSection = "End to end, " + std::to_string(kMostLines) + " lines x " +
                             std::to_string(kUnitsPerLine) + " units against 1 line (mode 2, " +
                             "history on, " + std::to_string(kIntervalMs) + " ms interval)";

// Line L's unit U has data id 100 L + U.
std::uint32_t data_id(int line, int unit) { return static_cast<std::uint32_t>(100 * line + unit); }
int line_of(std::uint32_t data_id) { return static_cast<int>(data_id / 100); }

std::string unit_list() {
  std::string units;
  for (int unit = 1; unit <= kUnitsPerLine; ++unit) {
    units += (units.empty() ? "" : ",") + std::to_string(unit);
  }
  return units;
}

Json::Value lines_config(const std::vector<int>& ports) {
  Json::Value config;
  config["history_db"] = "history.db";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    Json::Value line;
    line["tcp"]["host"] = kHost;
    line["tcp"]["port"] = ports[i];
    line["interval_s"] = kIntervalMs / 1000.0;
    for (int unit = 1; unit <= kUnitsPerLine; ++unit) {
      Json::Value device;
      device["data_id"] = data_id(static_cast<int>(i) + 1, unit);
      device["unit"] = unit;
      device["settings"]["appSetting"]["b_mode"] = 2;
      line["devices"].append(device);
    }
    config["lines"].append(line);
  }
  return config;
}

struct LinesRun {
  int lines = 0;
  double seconds = 0;
  int completed = 0;
  // Summed over the lines: each line's completed rounds over its rounds'
  // time.
  double polling_rate = 0;
  double polling_share = 0;
  LockFigures lock;

  double run_rate() const { return completed / seconds; }
};

// The rounds logged once every one of `devices` has completed a round,
// from the index of the first.
std::size_t every_device_polled(std::size_t devices, RoundFollower& follower,
                                harness::Process& collector) {
  std::set<std::uint32_t> polled;
  std::size_t seen = 0;
  while (polled.size() < devices) {
    const auto& rounds = follower.wait_for(seen + 1, collector);
    for (; seen < rounds.size(); ++seen) {
      if (rounds[seen].completed) polled.insert(rounds[seen].data_id);
    }
  }
  return seen;
}

// The rates of the rounds from `first` on, over `seconds` of the run.
LinesRun rates(const std::vector<RoundEvent>& rounds, std::size_t first, int lines,
               double seconds) {
  LinesRun run;
  run.lines = lines;
  run.seconds = seconds;
  std::map<int, int> completed;
  std::map<int, double> polling_us;
  for (std::size_t i = first; i < rounds.size(); ++i) {
    const int line = line_of(rounds[i].data_id);
    completed[line] += rounds[i].completed ? 1 : 0;
    polling_us[line] += rounds[i].duration_us;
  }
  for (const auto& [line, count] : completed) {
    const double polling_s = polling_us[line] / 1e6;
    run.completed += count;
    run.polling_rate += count / polling_s;
    run.polling_share += polling_s / seconds / lines;
  }
  return run;
}

// Once every device has completed a round, the rounds of `seconds`; then
// the collector is stopped.
LinesRun run_lines(const std::string& dir, const std::vector<int>& ports, double seconds) {
  std::filesystem::create_directories(dir);
  write_json(dir + "/config.json", lines_config(ports));
  const std::string events = dir + "/collector.jsonl";
  const std::string lock_figures = dir + "/lock.json";
  harness::Process collector(
      {TMD_COLLECTOR_BINARY, "run", "--config", "config.json", "--events", events, "--no-color"},
      dir + "/collector.log", dir, {"TMD_COLLECTOR_LOCK_STATS=" + lock_figures});
  RoundFollower follower(events);
  const std::size_t first = every_device_polled(ports.size() * kUnitsPerLine, follower, collector);
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // Read as it grows, so that the file is never read whole at the end.
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::min<Clock::duration>(100ms, end - Clock::now()));
    follower.read();
  }
  const std::vector<RoundEvent> rounds = follower.read();
  const auto stopped = Clock::now();
  collector.send(SIGTERM);
  if (collector.wait(30s) != 0)
    throw failure("the collector failed; see " + dir + "/collector.log");

  LinesRun run = rates(rounds, first, static_cast<int>(ports.size()),
                       std::chrono::duration<double>(stopped - start).count());
  run.lock = read_lock_figures(lock_figures);
  return run;
}

std::string tenths(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

void add_run_rows(Json::Value& rows, const LinesRun& run) {
  const std::string lines = std::to_string(run.lines) + (run.lines == 1 ? " line" : " lines");
  rows.append(
      row(kSection, lines + ": device rounds per second of polling", run.polling_rate, "/s"));
  rows.append(row(kSection,
                  "  device rounds per second of the run (" + std::to_string(run.completed) +
                      " rounds in " + tenths(run.seconds) + " s)",
                  run.run_rate(), "/s"));
  rows.append(
      row(kSection, "  share of the run the lines spent polling", 100 * run.polling_share, "%"));
  rows.append(
      row(kSection, "  host lock held per device round", run.lock.held_per_round_us(), "µs"));
  rows.append(row(kSection, "  waiting for the host lock per device round",
                  run.lock.waited_per_round_us(), "µs"));
}

Json::Value measure(const std::string& dir, double seconds) {
  const double load = load_average();
  std::vector<std::unique_ptr<Simulator>> simulators;
  std::vector<int> ports;
  for (int line = 1; line <= kMostLines; ++line) {
    simulators.push_back(std::make_unique<Simulator>(
        dir + "/simulator-" + std::to_string(line) + ".log", unit_list()));
    ports.push_back(simulators.back()->port());
  }
  const LinesRun one = run_lines(dir + "/lines-1", {ports.front()}, seconds);
  const LinesRun most = run_lines(dir + "/lines-" + std::to_string(kMostLines), ports, seconds);

  const int cores = available_cores();
  const double target =
      static_cast<double>(kFullTarget) * std::min(cores, kCoresForFullTarget) / kCoresForFullTarget;
  const std::string full = std::to_string(kFullTarget);
  const std::string enough = std::to_string(kCoresForFullTarget);
  Json::Value rows(Json::arrayValue);
  rows.append(row(kSection, "CPU cores this run may use", cores, ""));
  rows.append(row(kSection, "  load average of the machine as the run began (1 min)", load, ""));
  add_run_rows(rows, one);
  add_run_rows(rows, most);
  rows.append(row(kSection,
                  std::to_string(kMostLines) +
                      " lines / 1 line, device rounds per second of polling (target " + full +
                      " with " + enough + " cores or more, " + full + " x cores / " + enough +
                      " with fewer)",
                  most.polling_rate / one.polling_rate, ">=", target));
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc == 3 ? std::atof(argv[2]) : 0;
  if (argc != 3 || seconds <= 0) {
    std::cerr << "usage: " << argv[0] << " WORK_DIR SECONDS\n";
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  try {
    std::cout << Json::StyledWriter().write(measure(dir, seconds));
  } catch (const std::exception& error) {
    std::cerr << "tmd_e2e_lines: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
