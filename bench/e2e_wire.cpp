// The collector's round on a serial line against its wire-time floor,
// written as rows for bench_table (rows-22-e2e-wire.json): tmd-simulator on
// a pty pair of its own with --wire-timing, at 9600 baud 8E1 (the driver's
// speed) and, through rtu.baud, at 19200 and 115200; the collector in mode
// 2 at the smallest interval, so that each round follows the last.
//
// usage: tmd_e2e_wire WORK_DIR ROUNDS
//   ROUNDS rounds are counted at each speed, after one that opens the line.
//
// The round is its "round" event's to_hand_over_us, from the start of the
// round to the hand-over of its record; its floor is 16 x (the request's
// and the reply's 33 characters, the 3.5-character silence before each and
// the simulator's turnaround). The simulator's count of requests that
// broke the silence after a reply is held to 0.
#include <json/writer.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "bench/e2e_support.h"
#include "modbus/rtu_line.h"
#include "tests/support/process.h"
#include "tests/support/simulator.h"
#include "tests/support/text_files.h"

namespace {

using namespace bench::e2e;
using namespace std::chrono_literals;

constexpr int kTurnaroundMs = 2;
constexpr int kTimeoutMs = 500;
constexpr std::uint32_t kDataId = 1;

struct Speed {
  int baud;
  double bound;       // of the round over its floor
  bool driver_speed;  // the driver's own: no rtu.baud
};
constexpr Speed kSpeeds[] = {{9600, 1.03, true}, {19200, 1.03, false}, {115200, 1.10, false}};

const std::string kSection =
    "Serial line on the wire's clock (8E1, " + std::to_string(kTurnaroundMs) + " ms turnaround)";

struct Run {
  std::vector<double> rounds_us;
  long silence_violations = -1;
};

Json::Value line_config(const std::string& link, const Speed& speed) {
  Json::Value config;
  config["history_db"] = "history.db";
  Json::Value line;
  line["rtu"]["device"] = link;
  line["rtu"]["parity"] = "E";
  if (!speed.driver_speed) line["rtu"]["baud"] = speed.baud;
  line["interval_s"] = kIntervalMs / 1000.0;
  line["timeout_ms"] = kTimeoutMs;
  Json::Value device;
  device["data_id"] = kDataId;
  device["settings"]["appSetting"]["b_mode"] = 2;
  line["devices"].append(device);
  config["lines"].append(line);
  return config;
}

long silence_violations(const std::string& log) {
  static const std::regex counted(R"(stopped after \d+ requests, (\d+) silence violations)");
  std::smatch found;
  const std::string text = harness::read_file(log);
  if (!std::regex_search(text, found, counted)) throw failure("no counters in " + log);
  return std::stol(found[1]);
}

Run run_at(const std::string& work, const Speed& speed, int rounds) {
  const std::string dir = work + "/" + std::to_string(speed.baud);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string link = dir + "/line.tty";
  const std::string simulator_log = dir + "/simulator.log";
  harness::Simulator simulator(
      TMD_SIMULATOR_BINARY,
      {"--rtu-pty", link, "--wire-timing", "--baud", std::to_string(speed.baud), "--parity", "E",
       "--turnaround-ms", std::to_string(kTurnaroundMs)},
      simulator_log);
  write_json(dir + "/config.json", line_config(link, speed));
  const auto status =
      harness::run_to_end({TMD_COLLECTOR_BINARY, "run", "--config", "config.json", "--rounds",
                           std::to_string(1 + rounds), "--events", "events.jsonl", "--no-color"},
                          dir + "/collector.log", 120s, dir);
  simulator.stop();
  if (status.value_or(-1) != 0) throw failure("the collector failed; see " + dir);

  Run run;
  run.silence_violations = silence_violations(simulator_log);
  RoundFollower follower(dir + "/events.jsonl");
  const auto& events = follower.read();
  for (std::size_t i = 1; i < events.size(); ++i) {
    if (!events[i].completed) throw failure("a round failed; see " + dir);
    run.rounds_us.push_back(events[i].to_hand_over_us);
  }
  if (run.rounds_us.size() != static_cast<std::size_t>(rounds)) {
    throw failure("rounds missing in " + dir + "/events.jsonl");
  }
  return run;
}

std::string ms(double ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ns / 1e6);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tmd_e2e_wire WORK_DIR ROUNDS\n";
    return 2;
  }
  try {
    const std::string work = argv[1];
    const int rounds = std::stoi(argv[2]);
    Json::Value rows(Json::arrayValue);
    for (const Speed& speed : kSpeeds) {
      const Run run = run_at(work, speed, rounds);
      const double floor =
          tmd::rtu::round_ns(tmd::rtu::k8E1, speed.baud, tmd::rtu::kPollRound, kTurnaroundMs * 1e6);
      const double round_ns = median(run.rounds_us) * 1e3;
      const std::string at = std::to_string(speed.baud) + " baud" +
                             (speed.driver_speed ? " (the driver's)" : " (rtu.baud)");
      rows.append(row(kSection,
                      "round at " + at + ", median of " + std::to_string(rounds) + ": " +
                          ms(round_ns) + " / floor " + ms(floor),
                      round_ns / floor, "<=", speed.bound));
      rows.append(row(kSection, "  silence violations the simulator counted at " + at,
                      static_cast<double>(run.silence_violations), "requests", "<=", 0));
    }
    std::cout << Json::StyledWriter().write(rows);
  } catch (const std::exception& error) {
    std::cerr << "tmd_e2e_wire: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
