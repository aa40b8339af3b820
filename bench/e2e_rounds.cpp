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
#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A child with its output in a file (or /dev/null) and its working
// directory.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output,
            const std::string& cwd) {
  const pid_t pid = fork();
  if (pid < 0) throw failure(std::string("fork: ") + std::strerror(errno));
  if (pid > 0) return pid;
  const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// The exit status, or nothing when the child outlived the time-out and was
// killed. Waiting on a pidfd wakes at the exit itself, which keeps the
// timing of short children honest; without pidfds (Linux before 5.3) the
// wait has no time-out.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd exited{pidfd, POLLIN, 0};
    const int ready = poll(&exited, 1, static_cast<int>(timeout.count()));
    close(pidfd);
    if (ready == 0) kill(pid, SIGKILL);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return std::nullopt;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_to_end(const std::vector<std::string>& argv, const std::string& output,
               const std::string& cwd, std::chrono::milliseconds timeout) {
  const auto status = wait_for(spawn(argv, output, cwd), timeout);
  if (!status) throw failure(argv[0] + " did not finish in time; see " + output);
  return *status;
}

// tmd-simulator on a free loopback port, stopped when this goes.
class Simulator {
 public:
  explicit Simulator(const std::string& dir) : log_(dir + "/simulator.log") {
    pid_ = spawn({TMD_SIMULATOR_BINARY, "--tcp", std::string(kHost) + ":0"}, log_, "");
    static const std::regex serving(R"(serving unit 1 on [0-9.]+:(\d+))");
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      std::smatch found;
      const std::string text = read_file(log_);
      if (std::regex_search(text, found, serving)) {
        port_ = std::stoi(found[1]);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    stop();
    throw failure("the simulator did not start; see " + log_);
  }
  ~Simulator() { stop(); }
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  int port() const { return port_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    wait_for(pid_, 5s);
    pid_ = -1;
  }

  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The demo's configuration, on the simulator's port at the smallest
// interval, with the demo's model file in ./ini/.
void write_collector_files(const std::string& dir, int port) {
  const std::string examples = TMD_EXAMPLES_DIR;
  mkdir((dir + "/ini").c_str(), 0755);
  std::ofstream(dir + "/ini/kestrel_tmd.yaml") << read_file(examples + "/ini/kestrel_tmd.yaml");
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
  std::istringstream lines(read_file(events));
  Json::CharReaderBuilder reader;
  for (std::string text; std::getline(lines, text);) {
    Json::Value event;
    std::string errors;
    std::istringstream line(text);
    if (!Json::parseFromStream(reader, line, &event, &errors) || event["event"] != "round") {
      continue;
    }
    rounds.push_back({event["completed"].asBool(), event["to_hand_over_us"].asDouble(),
                      event["duration_us"].asDouble()});
  }
  return rounds;
}

// When the collector's first poll round began, from its event: the moment
// the event appeared less the round's duration.
Clock::time_point first_round_start(const std::string& events, pid_t collector) {
  for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    const auto rounds = collector_rounds(events);
    const auto seen = Clock::now();
    if (!rounds.empty()) {
      return seen - std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double, std::micro>(rounds.front().whole_us));
    }
    siginfo_t exited{};
    // Not reaped here: the caller still owns the child.
    waitid(P_PID, static_cast<id_t>(collector), &exited, WEXITED | WNOHANG | WNOWAIT);
    if (exited.si_pid == collector) break;
    std::this_thread::sleep_for(500us);
  }
  throw failure("the collector logged no round; see " + events);
}

std::vector<double> bare_rounds(const std::string& output) {
  std::vector<double> rounds_us;
  std::istringstream lines(read_file(output));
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
  const pid_t collector =
      spawn({TMD_COLLECTOR_BINARY, "run", "--config", "config.json", "--rounds",
             std::to_string(1 + rounds + kSpareRounds), "--events", events, "--no-color"},
            name + "-collector.log", dir);
  const auto interval = std::chrono::milliseconds(kIntervalMs);
  Clock::time_point bare_start;
  int rounds_before_bare = 0;
  try {
    const auto first = first_round_start(events, collector);
    // Time enough for the bare loop to start and connect before its first round.
    do {
      ++rounds_before_bare;
      bare_start = first + rounds_before_bare * interval + interval / 2;
    } while (bare_start < Clock::now() + 10ms);
    if (rounds_before_bare > kSpareRounds) {
      throw failure("the collector's first round ended too late");
    }
  } catch (...) {
    kill(collector, SIGKILL);
    waitpid(collector, nullptr, 0);
    throw;
  }
  const std::string bare_output = name + "-bare.txt";
  const auto start_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(bare_start.time_since_epoch());
  const pid_t bare =
      spawn({TMD_BARE_LOOP_BINARY, kHost, std::to_string(port), std::to_string(1 + rounds),
             std::to_string(kIntervalMs), std::to_string(start_ns.count())},
            bare_output, "");
  const auto bare_status = wait_for(bare, timeout);
  const auto collector_status = wait_for(collector, timeout);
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
                                "/dev/null", "", 10s);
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
  mkdir(dir.c_str(), 0755);
  try {
    const Json::Value rows = measure(dir, positive(argv[2]), positive(argv[3]), positive(argv[4]));
    std::cout << Json::StyledWriter().write(rows);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
