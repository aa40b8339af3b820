// End to end on Modbus TCP over loopback, written as rows for bench_table
// (rows-20-e2e.json): tmd-collector polling tmd-simulator as the demo
// configures it, beside a bare libmodbus loop sending the same 16 reads
// and mbpoll reading the same blocks, all against one simulator process.
//
// usage: tmd_e2e_rounds WORK_DIR BLOCKS ROUNDS MBPOLL_ROUNDS
//   Each of BLOCKS blocks runs the collector and the bare loop side by side
//   for ROUNDS counted rounds each, then MBPOLL_ROUNDS rounds of mbpoll.
//
// The collector's rounds are its own "round" events, from the round's
// start to the hand-over of its record, so neither its start-up nor its
// poll interval pads them; the bare loop runs at the same interval, its
// rounds between the collector's. Nothing is pinned: on a machine shared
// with other work a pinned process waits for its CPU while others idle.
#include <json/reader.h>
#include <json/writer.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device/register_map.h"
#include "tests/support/process.h"
#include "tests/support/text_files.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The smallest poll interval the collector accepts.
constexpr int kIntervalMs = 50;
constexpr const char* kHost = "127.0.0.1";
constexpr const char* kSection = "End to end, Modbus TCP on loopback";

std::runtime_error failure(const std::string& what) {
  return std::runtime_error("tmd_e2e_rounds: " + what);
}

// A command to its end; one that overruns is killed, and fails the run.
int run_to_end(const std::vector<std::string>& argv, const std::string& output,
               std::chrono::milliseconds timeout) {
  const auto status = harness::run_to_end(argv, output, timeout);
  if (!status) throw failure(argv[0] + " did not finish in time or died; see " + output);
  return *status;
}

// tmd-simulator on a free loopback port, stopped when this goes.
class Simulator {
 public:
  explicit Simulator(const std::string& dir)
      : log_(dir + "/simulator.log"),
        process_({TMD_SIMULATOR_BINARY, "--tcp", std::string(kHost) + ":0"}, log_) {
    static const std::regex serving(R"(serving unit 1 on [0-9.]+:(\d+))");
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      std::smatch found;
      const std::string text = harness::read_file(log_);
      if (std::regex_search(text, found, serving)) {
        port_ = std::stoi(found[1]);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    throw failure("the simulator did not start; see " + log_);
  }
  ~Simulator() {
    process_.send(SIGTERM);
    process_.wait(5s);
  }

  int port() const { return port_; }

 private:
  std::string log_;
  harness::Process process_;
  int port_ = 0;
};

// The demo's configuration, on the simulator's port at the smallest
// interval, with the demo's model file in ./ini/.
void write_collector_files(const std::string& dir, int port) {
  const std::string examples = TMD_EXAMPLES_DIR;
  std::filesystem::create_directories(dir + "/ini");
  harness::write_file(dir + "/ini/kestrel_tmd.yaml",
                      harness::read_file(examples + "/ini/kestrel_tmd.yaml"));
  Json::Value config;
  std::ifstream demo(examples + "/demo.json");
  Json::CharReaderBuilder reader;
  std::string errors;
  if (!Json::parseFromStream(reader, demo, &config, &errors)) {
    throw failure("examples/demo.json: " + errors);
  }
  Json::Value& line = config["lines"][0];
  line["tcp"]["host"] = kHost;
  line["tcp"]["port"] = port;
  line["interval_s"] = kIntervalMs / 1000.0;
  std::ofstream(dir + "/config.json") << Json::StyledWriter().write(config);
}

struct Round {
  bool completed = false;
  double to_hand_over_us = 0;
  double whole_us = 0;
};

// The collector's round events, in order; a partly written last line is
// left for later.
std::vector<Round> collector_rounds(const std::string& events) {
  std::vector<Round> rounds;
  for (const auto& event : harness::json_lines(harness::read_file(events))) {
    if (event["event"] != "round") continue;
    rounds.push_back({event["completed"].asBool(), event["to_hand_over_us"].asDouble(),
                      event["duration_us"].asDouble()});
  }
  return rounds;
}

// When the collector's first poll round began, from its event: the moment
// the event appeared less the round's duration.
Clock::time_point first_round_start(const std::string& events, harness::Process& collector) {
  for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    const auto rounds = collector_rounds(events);
    const auto seen = Clock::now();
    if (!rounds.empty()) {
      return seen - std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double, std::micro>(rounds.front().whole_us));
    }
    if (collector.ended()) break;
    std::this_thread::sleep_for(500us);
  }
  throw failure("the collector logged no round; see " + events);
}

std::vector<double> bare_rounds(const std::string& output) {
  std::vector<double> rounds_us;
  std::istringstream lines(harness::read_file(output));
  for (double us; lines >> us;) rounds_us.push_back(us);
  return rounds_us;
}

// Rounds the collector runs beyond the counted ones, so that the bare loop
// can join it a few rounds late.
constexpr int kSpareRounds = 3;

struct Block {
  std::vector<double> to_hand_over_us;
  std::vector<double> whole_us;
  std::vector<double> bare_us;
  std::vector<double> ratios;
};

// The collector and the bare loop at once, each on its own connection, the
// bare loop's rounds half an interval after the collector's: each counted
// collector round is paired with the bare round that follows it, so that a
// busy moment of the machine falls on both. The first round of each side
// connects and is not counted.
Block paired_block(const std::string& dir, int block, int port, int rounds) {
  const std::string name = dir + "/block-" + std::to_string(block);
  const std::string events = name + "-collector.jsonl";
  std::remove(events.c_str());
  const auto timeout = std::chrono::milliseconds((rounds + kSpareRounds) * kIntervalMs * 4) + 30s;
  harness::Process collector(
      {TMD_COLLECTOR_BINARY, "run", "--config", "config.json", "--rounds",
       std::to_string(1 + rounds + kSpareRounds), "--events", events, "--no-color"},
      name + "-collector.log", dir);
  const auto interval = std::chrono::milliseconds(kIntervalMs);
  const auto first = first_round_start(events, collector);
  // Time enough for the bare loop to start and connect before its first round.
  Clock::time_point bare_start;
  int rounds_before_bare = 0;
  do {
    ++rounds_before_bare;
    bare_start = first + rounds_before_bare * interval + interval / 2;
  } while (bare_start < Clock::now() + 10ms);
  if (rounds_before_bare > kSpareRounds)
    throw failure("the collector's first round ended too late");
  const std::string bare_output = name + "-bare.txt";
  const auto start_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(bare_start.time_since_epoch());
  harness::Process bare(
      {TMD_BARE_LOOP_BINARY, kHost, std::to_string(port), std::to_string(1 + rounds),
       std::to_string(kIntervalMs), std::to_string(start_ns.count())},
      bare_output);
  const auto bare_status = bare.wait(timeout);
  const auto collector_status = collector.wait(timeout);
  if (bare_status != 0) throw failure("the bare loop failed; see " + bare_output);
  if (collector_status != 0) throw failure("the collector failed; see " + name + "-collector.log");

  const auto collected = collector_rounds(events);
  const auto bare_us = bare_rounds(bare_output);
  if (collected.size() != static_cast<std::size_t>(1 + rounds + kSpareRounds) ||
      bare_us.size() != static_cast<std::size_t>(1 + rounds)) {
    throw failure("rounds missing in " + events + " or " + bare_output);
  }
  Block measured;
  for (int j = 1; j <= rounds; ++j) {
    const Round& round = collected[static_cast<std::size_t>(rounds_before_bare + j)];
    if (!round.completed) throw failure("a collector round failed; see " + events);
    measured.to_hand_over_us.push_back(round.to_hand_over_us);
    measured.whole_us.push_back(round.whole_us);
    measured.bare_us.push_back(bare_us[static_cast<std::size_t>(j)]);
    measured.ratios.push_back(round.to_hand_over_us / bare_us[static_cast<std::size_t>(j)]);
  }
  return measured;
}

// One mbpoll invocation reading a channel's block once from each unit of
// the list, timed from fork to exit.
double mbpoll_us(int port, int channel, const std::string& units) {
  const auto invoked = Clock::now();
  const int status = run_to_end({"mbpoll", "-m", "tcp", "-p", std::to_string(port), "-a", units,
                                 "-0", "-r", std::to_string(tmd::start_register(channel)), "-c",
                                 std::to_string(tmd::kPointsPerChannel), "-1", "-o", "0.5", kHost},
                                "/dev/null", 10s);
  if (status != 0) throw failure("mbpoll failed on channel " + std::to_string(channel));
  return std::chrono::duration<double, std::micro>(Clock::now() - invoked).count();
}

// An address list that names unit 1 again and again makes one invocation
// read the block back to back, without mbpoll's start-up in between.
constexpr int kListedReads = 160;

std::string unit_one_listed(int times) {
  std::string units = "1";
  for (int i = 1; i < times; ++i) units += ",1";
  return units;
}

struct MbpollRounds {
  std::vector<double> round_us;
  std::vector<double> invocation_us;
  std::vector<double> one_read_us;
  std::vector<double> listed_reads_us;
};

// Each round is 16 invocations, one read of a channel's block each; rounds
// start at the collector's interval. Then as many pairs of invocations
// reading channel 1 once and kListedReads times, whose difference is the
// cost of reads inside mbpoll.
void mbpoll_block(int port, int rounds, MbpollRounds& measured) {
  auto next = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    std::this_thread::sleep_until(next);
    const auto started = Clock::now();
    for (int channel = 1; channel <= tmd::kChannels; ++channel) {
      measured.invocation_us.push_back(mbpoll_us(port, channel, "1"));
    }
    const auto ended = Clock::now();
    measured.round_us.push_back(std::chrono::duration<double, std::micro>(ended - started).count());
    next = std::max(started + std::chrono::milliseconds(kIntervalMs), ended);
  }
  const std::string listed = unit_one_listed(kListedReads);
  for (int pair = 0; pair < rounds; ++pair) {
    measured.one_read_us.push_back(mbpoll_us(port, 1, "1"));
    measured.listed_reads_us.push_back(mbpoll_us(port, 1, listed));
  }
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<long>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  if (values.size() % 2 == 1) return *middle;
  return (*middle + *std::max_element(values.begin(), middle)) / 2;
}

void append(std::vector<double>& to, const std::vector<double>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

Json::Value row(const std::string& figure, double value, const std::string& unit) {
  Json::Value r;
  r["section"] = kSection;
  r["figure"] = figure;
  r["value"] = value;
  r["unit"] = unit;
  return r;
}

Json::Value row(const std::string& figure, double value, double bound) {
  Json::Value r = row(figure, value, "");
  r["target"]["op"] = "<=";
  r["target"]["bound"] = bound;
  return r;
}

Json::Value measure(const std::string& dir, int blocks, int rounds, int mbpoll_rounds) {
  Simulator simulator(dir);
  write_collector_files(dir, simulator.port());

  Block paired;
  MbpollRounds mbpoll;
  for (int block = 0; block < blocks; ++block) {
    const Block b = paired_block(dir, block, simulator.port(), rounds);
    append(paired.to_hand_over_us, b.to_hand_over_us);
    append(paired.whole_us, b.whole_us);
    append(paired.bare_us, b.bare_us);
    append(paired.ratios, b.ratios);
    mbpoll_block(simulator.port(), mbpoll_rounds, mbpoll);
  }

  const double bare_us = median(paired.bare_us);
  const std::string n = std::to_string(paired.bare_us.size());
  Json::Value rows(Json::arrayValue);
  rows.append(row("bare libmodbus loop, 16 reads of 10 registers (median of " + n + " rounds)",
                  bare_us, "µs"));
  rows.append(
      row("tmd-collector, round start to the record's hand-over (median of " + n + " rounds)",
          median(paired.to_hand_over_us), "µs"));
  rows.append(row("  whole round: synchronous history row, 801 export file and table included",
                  median(paired.whole_us), "µs"));
  rows.append(row("tmd-collector to hand-over / bare loop (median of " + n + " paired rounds)",
                  median(paired.ratios), 1.10));
  rows.append(row("mbpoll, 16 invocations reading one block each (median of " +
                      std::to_string(mbpoll.round_us.size()) + " rounds)",
                  median(mbpoll.round_us) / 1e3, "ms"));
  rows.append(row("  one invocation: process start, connection, mbpoll's 20 ms pause, one read",
                  median(mbpoll.invocation_us) / 1e3, "ms"));
  rows.append(row("  mbpoll round / bare loop", median(mbpoll.round_us) / bare_us, ""));
  const double read_us =
      (median(mbpoll.listed_reads_us) - median(mbpoll.one_read_us)) / (kListedReads - 1);
  rows.append(row("mbpoll's own 16 reads, start-up left out (one invocation of " +
                      std::to_string(kListedReads) +
                      " reads minus one of 1, per read x 16, its printing included)",
                  tmd::kChannels * read_us, "µs"));
  rows.append(row("  mbpoll's 16 reads / bare loop", tmd::kChannels * read_us / bare_us, ""));
  return rows;
}

int positive(const char* text) {
  const int value = std::atoi(text);
  return value > 0 ? value : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || positive(argv[2]) == 0 || positive(argv[3]) == 0 || positive(argv[4]) == 0) {
    std::cerr << "usage: " << argv[0] << " WORK_DIR BLOCKS ROUNDS MBPOLL_ROUNDS\n";
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  try {
    const Json::Value rows = measure(dir, positive(argv[2]), positive(argv[3]), positive(argv[4]));
    std::cout << Json::StyledWriter().write(rows);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
