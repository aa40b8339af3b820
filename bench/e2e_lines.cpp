// How the collector scales over lines, written as rows for bench_table
// (rows-21-e2e-lines.json): one tmd-collector polling 10 lines of 10 units
// against one polling 1 line of 10 units, each line on a simulator of its
// own, in mode 2 with history on, at the smallest interval; and beside it
// the machine's own ceiling, 10 bare libmodbus loops against 1, each on a
// simulator of its own.
//
// usage: tmd_e2e_lines WORK_DIR SECONDS PAIRS
//   Each of PAIRS pairs runs, in turns, the collector's 1 line and 10
//   lines, then 1 bare loop and 10; each set polls for SECONDS, the
//   collector's once every device has completed a round.
//
// A line of 10 units whose cycle is shorter than the interval waits for
// the next one, so its rounds per second of the run are the interval's.
// The figure held to its target is therefore each line's rounds over the
// time its rounds took (their "round" events' durations, from the start
// to the end of each, waits for the host lock included), summed over the
// lines: what the lines do while they poll. Beside it stand the rounds per
// second of the run and the share of it the lines spent polling; where
// every line polls all the time, the two rates are one.
//
// The bare loops poll back to back, and each commits every round's row to
// a history file of its own as the collector's history does (its schema,
// rollback journal, synchronous=FULL), since the collector's run keeps its
// history; their figure is likewise each loop's rounds over its reads'
// time, summed.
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
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e_support.h"
#include "tests/support/process.h"
#include "tests/support/text_files.h"

namespace {

using namespace bench::e2e;
using namespace std::chrono_literals;

constexpr int kUnitsPerLine = 10;
constexpr int kMostLines = 10;
// Below this many cores the target shrinks in proportion.
constexpr int kCoresForFullTarget = 8;
constexpr int kFullTarget = 5;
// The collector's 10 lines against 1, over what 10 bare loops reach
// against 1 in the same pair.
constexpr double kCeilingTarget = 0.9;
// At the interval's pace every line keeps every cycle, so 10 lines store
// 10 times one line's rounds; the counted window's two ends may each cut
// a cycle of some lines.
constexpr double kStoredScaleTarget = kMostLines - 0.1;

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

// A set of bare loops, each polling back to back on a simulator of its
// own.
struct BareRun {
  int loops = 0;
  int rounds = 0;
  // Summed over the loops: each loop's rounds over its reads' time.
  double polling_rate = 0;
};

// Each round's reads' time in a bare loop's output, its first (the one
// after connecting) left out.
std::vector<double> counted_read_times_us(const std::string& output) {
  std::vector<double> times;
  std::istringstream lines(harness::read_file(output));
  for (double read_us = 0, cpu_us = 0; lines >> read_us >> cpu_us;) times.push_back(read_us);
  if (times.size() < 2) throw failure(output + ": the bare loop polled no round after its first");
  times.erase(times.begin());
  return times;
}

BareRun run_bare_loops(const std::string& dir, const std::vector<int>& ports, double seconds) {
  std::filesystem::create_directories(dir);
  const auto name = [&dir](std::size_t loop) { return dir + "/loop-" + std::to_string(loop + 1); };
  std::vector<std::unique_ptr<harness::Process>> loops;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    loops.push_back(std::make_unique<harness::Process>(
        std::vector<std::string>{TMD_BARE_LOOP_BINARY, kHost, std::to_string(ports[i]), "0", "0",
                                 "0", name(i) + ".db"},
        name(i) + ".txt"));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  for (const auto& loop : loops) loop->send(SIGTERM);
  BareRun run;
  run.loops = static_cast<int>(ports.size());
  for (std::size_t i = 0; i < loops.size(); ++i) {
    const std::optional<int> status = loops[i]->wait(30s);
    if (status != 0) {
      throw failure("a bare loop " +
                    (status ? "ended with status " + std::to_string(*status) : "did not end") +
                    "; see " + name(i) + ".txt");
    }
    const std::vector<double> times = counted_read_times_us(name(i) + ".txt");
    double polling_us = 0;
    for (const double us : times) polling_us += us;
    run.rounds += static_cast<int>(times.size());
    run.polling_rate += times.size() / (polling_us / 1e6);
  }
  return run;
}

// One pair, in turns: the collector's 1 line and 10 lines, then 1 bare
// loop and 10.
struct Pair {
  double load = 0;
  LinesRun one, most;
  BareRun bare_one, bare_most;

  double collector_scale() const { return most.polling_rate / one.polling_rate; }
  double ceiling() const { return bare_most.polling_rate / bare_one.polling_rate; }
  double against_ceiling() const { return collector_scale() / ceiling(); }
  double stored_scale() const { return most.run_rate() / one.run_rate(); }
  double load_at_start() const { return load; }
};

Pair run_pair(const std::string& dir, const std::vector<int>& ports, double seconds) {
  Pair pair;
  pair.load = load_average();
  const std::vector<int> first{ports.front()};
  const std::string most = std::to_string(ports.size());
  pair.one = run_lines(dir + "/lines-1", first, seconds);
  pair.most = run_lines(dir + "/lines-" + most, ports, seconds);
  pair.bare_one = run_bare_loops(dir + "/bare-1", first, seconds);
  pair.bare_most = run_bare_loops(dir + "/bare-" + most, ports, seconds);
  return pair;
}

std::string tenths(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string hundredths(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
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

void add_bare_rows(Json::Value& rows, const BareRun& run) {
  const std::string loops =
      std::to_string(run.loops) + (run.loops == 1 ? " bare loop" : " bare loops");
  rows.append(row(kSection,
                  loops + ", back to back with their commits: rounds per second of their reads (" +
                      std::to_string(run.rounds) + " rounds)",
                  run.polling_rate, "/s"));
}

// Of a figure over the pairs: its median, and each pair's in turn.
std::pair<double, std::string> over_pairs(const std::vector<Pair>& pairs,
                                          double (Pair::*figure)() const) {
  std::vector<double> values;
  std::string listed;
  for (const Pair& pair : pairs) {
    values.push_back((pair.*figure)());
    listed += (listed.empty() ? "" : ", ") + hundredths(values.back());
  }
  return {median(values), listed};
}

// The pair whose ratio to the ceiling is the median's (the lower of the
// two middle ones for an even count) gives the rows of each set.
const Pair& middle_pair(const std::vector<Pair>& pairs) {
  std::vector<const Pair*> order;
  for (const Pair& pair : pairs) order.push_back(&pair);
  std::sort(order.begin(), order.end(), [](const Pair* a, const Pair* b) {
    return a->against_ceiling() < b->against_ceiling();
  });
  return *order[(order.size() - 1) / 2];
}

Json::Value measure(const std::string& dir, double seconds, int pair_count) {
  std::vector<std::unique_ptr<Simulator>> simulators;
  std::vector<int> ports;
  for (int line = 1; line <= kMostLines; ++line) {
    simulators.push_back(std::make_unique<Simulator>(
        dir + "/simulator-" + std::to_string(line) + ".log", unit_list()));
    ports.push_back(simulators.back()->port());
  }
  std::vector<Pair> pairs;
  for (int i = 1; i <= pair_count; ++i) {
    pairs.push_back(run_pair(dir + "/pair-" + std::to_string(i), ports, seconds));
  }

  const int cores = available_cores();
  const double target =
      static_cast<double>(kFullTarget) * std::min(cores, kCoresForFullTarget) / kCoresForFullTarget;
  const std::string full = std::to_string(kFullTarget);
  const std::string enough = std::to_string(kCoresForFullTarget);
  const std::string most = std::to_string(kMostLines);
  const std::string of_pairs = ", median of " + std::to_string(pairs.size()) + " pairs: ";
  const auto [loads_median, loads] = over_pairs(pairs, &Pair::load_at_start);
  const auto [scale, scales] = over_pairs(pairs, &Pair::collector_scale);
  const auto [ceiling, ceilings] = over_pairs(pairs, &Pair::ceiling);
  const auto [against, againsts] = over_pairs(pairs, &Pair::against_ceiling);
  const auto [stored, storeds] = over_pairs(pairs, &Pair::stored_scale);
  const Pair& middle = middle_pair(pairs);

  Json::Value rows(Json::arrayValue);
  rows.append(row(kSection, "CPU cores this run may use", cores, ""));
  rows.append(row(
      kSection, "  load average of the machine as each pair began (1 min" + of_pairs + loads + ")",
      loads_median, ""));
  add_run_rows(rows, middle.one);
  add_run_rows(rows, middle.most);
  add_bare_rows(rows, middle.bare_one);
  add_bare_rows(rows, middle.bare_most);
  rows.append(row(kSection,
                  most + " lines / 1 line, device rounds per second of the run (" + most +
                      " x the interval's" + of_pairs + storeds + ")",
                  stored, ">=", kStoredScaleTarget));
  rows.append(row(kSection,
                  most + " lines / 1 line, device rounds per second of polling (target " + full +
                      " with " + enough + " cores or more, " + full + " x cores / " + enough +
                      " with fewer" + of_pairs + scales + ")",
                  scale, ">=", target));
  rows.append(
      row(kSection,
          "  " + most + " bare loops / 1 bare loop, the machine's ceiling" + of_pairs + ceilings,
          ceiling, ""));
  rows.append(row(kSection,
                  "  the collector's " + most + " / 1 over the ceiling's" + of_pairs + againsts,
                  against, ">=", kCeilingTarget));
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc == 4 ? std::atof(argv[2]) : 0;
  const int pairs = argc == 4 ? std::atoi(argv[3]) : 0;
  if (argc != 4 || seconds <= 0 || pairs <= 0) {
    std::cerr << "usage: " << argv[0] << " WORK_DIR SECONDS PAIRS\n";
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  try {
    std::cout << Json::StyledWriter().write(measure(dir, seconds, pairs));
  } catch (const std::exception& error) {
    std::cerr << "tmd_e2e_lines: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
