// End to end on Modbus TCP over loopback, written as rows for bench_table
// (rows-20-e2e.json): tmd-collector polling tmd-simulator, beside a bare
// libmodbus loop sending the same 16 reads and committing the same history
// row a round, and mbpoll reading the same blocks, all against one
// simulator process.
//
// usage: tmd_e2e_rounds WORK_DIR BLOCKS ROUNDS MBPOLL_ROUNDS
//   Each of BLOCKS blocks runs the collector and the bare loop side by side
//   for ROUNDS counted rounds each, once in the demo's configuration and
//   once in mode 2 without the export, then MBPOLL_ROUNDS rounds of mbpoll.
//
// The collector's rounds are its own "round" events, from the round's
// start to the hand-over of its record, so neither its start-up nor its
// poll interval pads them; the bare loop runs at the same interval, its
// rounds between the collector's. The CPU time of each side is that of
// the same counted rounds: the collector's read from outside at the end
// of the round before the first and at the end of the last, the bare
// loop's its own per round. Nothing is pinned: on a machine shared with
// other work a pinned process waits for its CPU while others idle.
#include <json/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/e2e_support.h"
#include "device/register_map.h"
#include "tests/support/process.h"
#include "tests/support/text_files.h"

namespace {

using namespace bench::e2e;
using namespace std::chrono_literals;

constexpr const char* kSection = "End to end, Modbus TCP on loopback";
constexpr const char* kCpuSection = "End to end, CPU per device round (user + system)";

// A command to its end; one that overruns is killed, and fails the run.
int run_to_end(const std::vector<std::string>& argv, const std::string& output,
               std::chrono::milliseconds timeout, const std::vector<std::string>& env = {}) {
  const auto status = harness::run_to_end(argv, output, timeout, "", env);
  if (!status) throw failure(argv[0] + " did not finish in time or died; see " + output);
  return *status;
}

// A configuration of the collector's, run in a directory of its own.
struct Setup {
  std::string name;
  std::string dir;
};

// The same line and device in mode 2, which maps no point: no model file,
// no threshold requests or change reports, and no export file.
Json::Value plain_config(const std::string& dir, int port) {
  Json::Value config = demo_config(dir, port);
  Json::Value& device = config["lines"][0]["devices"][0];
  device["settings"]["appSetting"]["b_mode"] = 2;
  for (const char* key : {"export_json", "thresholds", "ao_report"}) device.removeMember(key);
  std::filesystem::remove_all(dir + "/ini");
  return config;
}

struct BareRound {
  double wall_us = 0;
  double cpu_us = 0;
};

std::vector<BareRound> bare_rounds(const std::string& output) {
  std::vector<BareRound> rounds;
  std::istringstream lines(harness::read_file(output));
  for (BareRound round; lines >> round.wall_us >> round.cpu_us;) rounds.push_back(round);
  return rounds;
}

// The bare loop's command: `rounds` rounds at the collector's interval,
// the first at `start`, each committing its row to `db`.
std::vector<std::string> bare_loop_command(int port, int rounds, std::chrono::nanoseconds start,
                                           const std::string& db) {
  return {TMD_BARE_LOOP_BINARY,
          kHost,
          std::to_string(port),
          std::to_string(rounds),
          std::to_string(kIntervalMs),
          std::to_string(start.count()),
          db};
}

// Rounds the collector runs beyond the counted ones, so that the bare loop
// can join it a few rounds late and the collector still runs when its CPU
// time is read after the last counted round.
constexpr int kSpareRounds = 3;

struct Block {
  std::vector<double> to_hand_over_us;
  std::vector<double> whole_us;
  std::vector<double> bare_us;
  std::vector<double> ratios;
  // Each block's CPU of the collector over the bare loop's.
  std::vector<double> cpu_ratios;
  double collector_cpu_us = 0;
  double bare_cpu_us = 0;
  int cpu_rounds = 0;
  LockFigures lock;

  void add(const Block& more) {
    const auto append = [](std::vector<double>& to, const std::vector<double>& from) {
      to.insert(to.end(), from.begin(), from.end());
    };
    append(to_hand_over_us, more.to_hand_over_us);
    append(whole_us, more.whole_us);
    append(bare_us, more.bare_us);
    append(ratios, more.ratios);
    append(cpu_ratios, more.cpu_ratios);
    collector_cpu_us += more.collector_cpu_us;
    bare_cpu_us += more.bare_cpu_us;
    cpu_rounds += more.cpu_rounds;
    lock += more.lock;
  }
};

// The collector's CPU time once it has logged `rounds` rounds, read before
// it starts the next: a look that came after the next round ended fails.
std::chrono::nanoseconds cpu_after(std::size_t rounds, RoundFollower& follower,
                                   harness::Process& collector) {
  follower.wait_for(rounds, collector);
  const auto cpu = cpu_time(collector.pid());
  if (follower.read().size() != rounds) throw failure("the collector's CPU time was read late");
  return cpu;
}

double microseconds(std::chrono::nanoseconds time) {
  return std::chrono::duration<double, std::micro>(time).count();
}

// When the collector's first poll round began: the moment its event
// appeared less the round's duration.
Clock::time_point first_round_start(RoundFollower& follower, harness::Process& collector) {
  const RoundEvent& first = follower.wait_for(1, collector).front();
  return first.seen - std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double, std::micro>(first.duration_us));
}

// The collector's rounds that go by before the bare loop's first, which
// falls half an interval after one of them: time enough for the bare loop
// to start and connect.
int rounds_before_bare(Clock::time_point first) {
  const auto interval = std::chrono::milliseconds(kIntervalMs);
  int rounds = 1;
  while (first + rounds * interval + interval / 2 < Clock::now() + 10ms) ++rounds;
  if (rounds >= kSpareRounds) throw failure("the collector's first round ended too late");
  return rounds;
}

// Each counted collector round beside the bare round that followed it.
Block pair_rounds(const std::vector<RoundEvent>& collected, const std::vector<BareRound>& bare,
                  int collector_first, int rounds) {
  Block paired;
  for (int j = 1; j <= rounds; ++j) {
    const RoundEvent& round = collected[static_cast<std::size_t>(collector_first + j)];
    if (!round.completed) throw failure("a collector round failed; see its events");
    const BareRound& beside = bare[static_cast<std::size_t>(j)];
    paired.to_hand_over_us.push_back(round.to_hand_over_us);
    paired.whole_us.push_back(round.duration_us);
    paired.bare_us.push_back(beside.wall_us);
    paired.ratios.push_back(round.to_hand_over_us / beside.wall_us);
    paired.bare_cpu_us += beside.cpu_us;
  }
  paired.cpu_rounds = rounds;
  return paired;
}

// The collector and the bare loop at once, each on its own connection, the
// bare loop's rounds half an interval after the collector's: each counted
// collector round is paired with the bare round that follows it, so that a
// busy moment of the machine falls on both. The first round of each side
// connects and is not counted.
Block paired_block(const Setup& setup, int block, int port, int rounds) {
  const std::string name = setup.dir + "/block-" + std::to_string(block);
  const std::string events = name + "-collector.jsonl";
  const std::string lock_figures = name + "-lock.json";
  std::remove(events.c_str());
  const auto timeout = std::chrono::milliseconds((rounds + kSpareRounds) * kIntervalMs * 4) + 30s;
  harness::Process collector(
      {TMD_COLLECTOR_BINARY, "run", "--config", "config.json", "--rounds",
       std::to_string(1 + rounds + kSpareRounds), "--events", events, "--no-color"},
      name + "-collector.log", setup.dir, {"TMD_COLLECTOR_LOCK_STATS=" + lock_figures});
  RoundFollower follower(events);
  const auto first = first_round_start(follower, collector);
  const int before_bare = rounds_before_bare(first);
  const auto interval = std::chrono::milliseconds(kIntervalMs);
  const auto bare_start = std::chrono::duration_cast<std::chrono::nanoseconds>(
      (first + before_bare * interval + interval / 2).time_since_epoch());
  const std::string bare_output = name + "-bare.txt";
  harness::Process bare(bare_loop_command(port, 1 + rounds, bare_start, name + "-bare.db"),
                        bare_output);
  // The counted rounds follow the first before_bare + 1.
  const auto uncounted = static_cast<std::size_t>(before_bare + 1);
  const auto cpu_start = cpu_after(uncounted, follower, collector);
  const auto cpu_end = cpu_after(uncounted + static_cast<std::size_t>(rounds), follower, collector);
  const auto bare_status = bare.wait(timeout);
  const auto collector_status = collector.wait(timeout);
  if (bare_status != 0) throw failure("the bare loop failed; see " + bare_output);
  if (collector_status != 0) throw failure("the collector failed; see " + name + "-collector.log");

  const auto& collected = follower.read();
  const auto bare_measured = bare_rounds(bare_output);
  if (collected.size() != static_cast<std::size_t>(1 + rounds + kSpareRounds) ||
      bare_measured.size() != static_cast<std::size_t>(1 + rounds)) {
    throw failure("rounds missing in " + events + " or " + bare_output);
  }
  Block measured = pair_rounds(collected, bare_measured, before_bare, rounds);
  measured.collector_cpu_us = microseconds(cpu_end - cpu_start);
  measured.cpu_ratios.push_back(measured.collector_cpu_us / measured.bare_cpu_us);
  measured.lock = read_lock_figures(lock_figures);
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

// The demo configuration's rounds against the bare loop's, in time.
void add_round_rows(Json::Value& rows, const Block& paired) {
  const double bare_us = median(paired.bare_us);
  const std::string n = std::to_string(paired.bare_us.size());
  rows.append(row(kSection,
                  "bare libmodbus loop, 16 reads of 10 registers (median of " + n + " rounds)",
                  bare_us, "µs"));
  rows.append(row(
      kSection, "tmd-collector, round start to the record's hand-over (median of " + n + " rounds)",
      median(paired.to_hand_over_us), "µs"));
  rows.append(row(kSection,
                  "  whole round: synchronous history row, 801 export file and table included",
                  median(paired.whole_us), "µs"));
  rows.append(row(kSection,
                  "tmd-collector to hand-over / bare loop (median of " + n + " paired rounds)",
                  median(paired.ratios), "<=", 1.10));
}

void add_mbpoll_rows(Json::Value& rows, const MbpollRounds& mbpoll, double bare_us) {
  rows.append(row(kSection,
                  "mbpoll, 16 invocations reading one block each (median of " +
                      std::to_string(mbpoll.round_us.size()) + " rounds)",
                  median(mbpoll.round_us) / 1e3, "ms"));
  rows.append(row(kSection,
                  "  one invocation: process start, connection, mbpoll's 20 ms pause, one read",
                  median(mbpoll.invocation_us) / 1e3, "ms"));
  rows.append(row(kSection, "  mbpoll round / bare loop", median(mbpoll.round_us) / bare_us, ""));
  const double read_us =
      (median(mbpoll.listed_reads_us) - median(mbpoll.one_read_us)) / (kListedReads - 1);
  rows.append(row(kSection,
                  "mbpoll's own 16 reads, start-up left out (one invocation of " +
                      std::to_string(kListedReads) +
                      " reads minus one of 1, per read x 16, its printing included)",
                  tmd::kChannels * read_us, "µs"));
  rows.append(
      row(kSection, "  mbpoll's 16 reads / bare loop", tmd::kChannels * read_us / bare_us, ""));
}

// A setup's CPU per device round against the bare loop's beside it, and
// the host lock's hold against that CPU; with targets for the one the
// collector is held to.
void add_cpu_rows(Json::Value& rows, const Setup& setup, const Block& measured, bool targets) {
  const double collector_us = measured.collector_cpu_us / measured.cpu_rounds;
  const double bare_us = measured.bare_cpu_us / measured.cpu_rounds;
  const double held_us = measured.lock.held_per_round_us();
  const auto ratio = [&](const std::string& figure, double value, double bound) {
    rows.append(targets ? row(kCpuSection, figure, value, "<=", bound)
                        : row(kCpuSection, figure, value, ""));
  };
  const auto at_floor = [&] {
    Json::Value& last = rows[rows.size() - 1];
    last["at_floor"]["figure"] = "cpu";
    last["at_floor"]["collector"] = collector_us;
    last["at_floor"]["floor"] = bare_us;
    last["at_floor"]["unit"] = "µs";
  };
  rows.append(
      row(kCpuSection,
          setup.name + ": tmd-collector (" + std::to_string(measured.cpu_rounds) + " rounds)",
          collector_us, "µs"));
  rows.append(row(kCpuSection,
                  "  bare libmodbus loop beside it with the same durable history row, the same "
                  "rounds",
                  bare_us, "µs"));
  ratio("  tmd-collector / bare loop with its commit (median of " +
            std::to_string(measured.cpu_ratios.size()) + " blocks, the two side by side)",
        median(measured.cpu_ratios), 1.10);
  if (targets) at_floor();
  rows.append(row(kCpuSection,
                  "  host lock held per device round (" +
                      std::to_string(measured.lock.completed_rounds) + " rounds)",
                  held_us, "µs"));
  ratio("  host lock held / tmd-collector's CPU", held_us / collector_us, 0.30);
}

// A bare loop of a commit-thread block, and its CPU per round over the
// rounds after its first once it has ended.
class BareSide {
 public:
  BareSide(const std::string& name, int port, int rounds, Clock::time_point start,
           bool commit_thread)
      : output_(name + ".txt"), rounds_(rounds) {
    std::remove((name + ".db").c_str());
    process_.emplace(bare_loop_command(port, 1 + rounds,
                                       std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           start.time_since_epoch()),
                                       name + ".db"),
                     output_, "",
                     std::vector<std::string>{std::string("TMD_BARE_COMMIT_THREAD=") +
                                              (commit_thread ? "1" : "0")});
  }

  double cpu_per_round_us() {
    const auto timeout = std::chrono::milliseconds((rounds_ + 1) * kIntervalMs * 4) + 30s;
    const auto status = process_->wait(timeout);
    const auto measured = bare_rounds(output_);
    if (status != 0 || measured.size() != static_cast<std::size_t>(1 + rounds_)) {
      throw failure("the bare loop failed; see " + output_);
    }
    double cpu_us = 0;
    for (std::size_t i = 1; i < measured.size(); ++i) cpu_us += measured[i].cpu_us;
    return cpu_us / rounds_;
  }

 private:
  std::string output_;
  int rounds_;
  std::optional<harness::Process> process_;
};

// The bare loop with its commit handed to a thread of its own, and the
// bare loop with its commit in the loop, side by side as the collector and
// the bare loop are, the second half an interval after the first: each
// one's CPU per round.
std::pair<double, double> commit_thread_block(const std::string& dir, int block, int port,
                                              int rounds) {
  const std::string name = dir + "/block-" + std::to_string(block);
  const auto first = Clock::now() + 200ms;
  BareSide on_thread(name + "-thread", port, rounds, first, true);
  BareSide in_loop(name + "-loop", port, rounds, first + std::chrono::milliseconds(kIntervalMs) / 2,
                   false);
  const double thread_us = on_thread.cpu_per_round_us();
  return {thread_us, in_loop.cpu_per_round_us()};
}

// What handing each round's row to a thread that commits it costs the
// bare loop, as the collector's history writer is such a thread.
void add_commit_thread_rows(Json::Value& rows, const std::string& dir, int port, int blocks,
                            int rounds) {
  std::filesystem::create_directories(dir);
  std::vector<double> on_thread;
  std::vector<double> in_loop;
  std::vector<double> ratios;
  for (int block = 0; block < blocks; ++block) {
    const auto [thread_us, loop_us] = commit_thread_block(dir, block, port, rounds);
    on_thread.push_back(thread_us);
    in_loop.push_back(loop_us);
    ratios.push_back(thread_us / loop_us);
  }
  const std::string n = std::to_string(blocks);
  rows.append(row(kCpuSection,
                  "bare loop with its commit on a thread of its own, as the collector's history "
                  "writer (" +
                      std::to_string(blocks * rounds) + " rounds)",
                  median(on_thread), "µs"));
  rows.append(row(kCpuSection, "  the bare loop with its commit in the loop beside it",
                  median(in_loop), "µs"));
  rows.append(row(kCpuSection,
                  "  commit on a thread / in the loop (median of " + n + " blocks side by side)",
                  median(ratios), ""));
}

Json::Value measure(const std::string& dir, int blocks, int rounds, int mbpoll_rounds) {
  Simulator simulator(dir + "/simulator.log", "1");
  const Setup demo{"demo configuration (mode 1, 801 export)", dir + "/demo"};
  const Setup plain{"mode 2, no export_json", dir + "/mode-2"};
  write_json(demo.dir + "/config.json", demo_config(demo.dir, simulator.port()));
  write_json(plain.dir + "/config.json", plain_config(plain.dir, simulator.port()));

  Block demo_rounds;
  Block plain_rounds;
  MbpollRounds mbpoll;
  for (int block = 0; block < blocks; ++block) {
    demo_rounds.add(paired_block(demo, block, simulator.port(), rounds));
    plain_rounds.add(paired_block(plain, block, simulator.port(), rounds));
    mbpoll_block(simulator.port(), mbpoll_rounds, mbpoll);
  }

  Json::Value rows(Json::arrayValue);
  add_round_rows(rows, demo_rounds);
  add_mbpoll_rows(rows, mbpoll, median(demo_rounds.bare_us));
  add_cpu_rows(rows, plain, plain_rounds, true);
  add_cpu_rows(rows, demo, demo_rounds, false);
  add_commit_thread_rows(rows, dir + "/commit-thread", simulator.port(), blocks, rounds);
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
    std::cerr << "tmd_e2e_rounds: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
