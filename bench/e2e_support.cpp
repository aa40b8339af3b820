/*
 * Starts collector runs, reads what they write, and turns the measurements into Json rows.
 * RoundFollower keeps its descriptor, an unfinished line and the rounds parsed so far between
 * calls, so wait_for can poll read cheaply. The CPU cost of a round comes from two whole runs
 * forked here, each timed by the kernel's accounting for the child. What cannot be read or run is
 * thrown through failure, while the host queries and median fall back to a plain value.
 */
#include "bench/e2e_support.h"

#include <fcntl.h>
#include <json/reader.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/support/text_files.h"

namespace bench::e2e {

using namespace std::chrono_literals;

// Port 0 leaves the choice of port to the system, so demo_config needs the port the simulator
// really got.
Simulator::Simulator(const std::string& log, const std::string& units)
    : harness::Simulator(TMD_SIMULATOR_BINARY,
                         {"--tcp", std::string(kHost) + ":0", "--unit", units}, log) {}

Json::Value read_json(const std::string& path) {
  Json::Value value;
  std::istringstream text(harness::read_file(path));
  std::string errors;
  if (!Json::parseFromStream(Json::CharReaderBuilder(), text, &value, &errors)) {
    throw failure(path + ": " + errors);
  }
  return value;
}

Json::Value demo_config(const std::string& dir, int port) {
  const std::string examples = TMD_EXAMPLES_DIR;
  std::filesystem::create_directories(dir + "/ini");
  harness::write_file(dir + "/ini/kestrel_tmd.yaml",
                      harness::read_file(examples + "/ini/kestrel_tmd.yaml"));
  Json::Value config = read_json(examples + "/demo.json");
  // A reference into config, so the edits below change the returned document; other entries of
  // "lines" stay as the demo has them.
  Json::Value& line = config["lines"][0];
  line["tcp"]["host"] = kHost;
  line["tcp"]["port"] = port;
  line["interval_s"] = kIntervalMs / 1000.0;
  return config;
}

RoundFollower::RoundFollower(std::string path) : path_(std::move(path)) {}

RoundFollower::~RoundFollower() {
  if (fd_ >= 0) close(fd_);
}

const std::vector<RoundEvent>& RoundFollower::read() {
  // Tried again on each call until the file exists; until then the caller gets the rounds so far,
  // at first none.
  if (fd_ < 0) fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return rounds_;
  char buffer[1 << 16];
  // The descriptor keeps its offset, so a later call picks up just the bytes appended since this
  // loop met the end of the file.
  for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
    partial_.append(buffer, static_cast<std::size_t>(got));
  }
  // Taken once per call, after the reading: rounds that arrive in one batch share the same time,
  // which is no earlier than their arrival.
  const auto seen = Clock::now();
  std::size_t start = 0;
  Json::CharReaderBuilder builder;
  for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = partial_.substr(start, end - start);
    // A cheap text test that spares parsing other events; it relies on the writer putting no space
    // after the colon.
    if (line.find("\"event\":\"round\"") == std::string::npos) continue;
    Json::Value event;
    std::istringstream text(line);
    if (!Json::parseFromStream(builder, text, &event, nullptr)) continue;
    rounds_.push_back({event["data_id"].asUInt(), event["completed"].asBool(),
                       event["to_hand_over_us"].asDouble(), event["duration_us"].asDouble(), seen});
  }
  // Drops the complete lines and keeps the tail after the last newline, which the next call's
  // bytes will finish.
  partial_.erase(0, start);
  return rounds_;
}

// The returned reference is to the follower's own list, which may hold more than count rounds and
// grows with later reads.
const std::vector<RoundEvent>& RoundFollower::wait_for(std::size_t count,
                                                       harness::Process& collector) {
  for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    if (read().size() >= count) return rounds_;
    if (collector.ended()) break;
    std::this_thread::sleep_for(500us);
  }
  throw failure("the collector logged " + std::to_string(read().size()) + " rounds, not " +
                std::to_string(count) + "; see " + path_);
}

std::chrono::nanoseconds cpu_time(pid_t pid) {
  clockid_t clock;
  timespec now{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &now) != 0) {
    throw failure("cannot read the CPU time of process " + std::to_string(pid));
  }
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

LockFigures read_lock_figures(const std::string& path) {
  const Json::Value document = read_json(path);
  LockFigures figures{document["completed_rounds"].asInt(), document["held_us"].asDouble(),
                      document["waited_us"].asDouble()};
  // The per-round figures divide by this count, so zero must not get through.
  if (figures.completed_rounds <= 0) throw failure(path + ": no completed round");
  return figures;
}

// Adds totals, so per-round figures of a sum are weighted by rounds: 100 us over 10 rounds plus 60
// us over 30 gives 160 / 40 = 4 us, not the mean of 10 and 2.
LockFigures& operator+=(LockFigures& sum, const LockFigures& more) {
  sum.completed_rounds += more.completed_rounds;
  sum.held_us += more.held_us;
  sum.waited_us += more.waited_us;
  return sum;
}

// Counts the affinity mask, which taskset or a cpuset can make smaller than the machine; the
// hardware count is just the fallback.
int available_cores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
    return static_cast<int>(std::thread::hardware_concurrency());
  }
  return CPU_COUNT(&cpus);
}

double load_average() {
  double load = 0;
  // -1 cannot be a real load, so it marks a figure the system did not give.
  return getloadavg(&load, 1) == 1 ? load : -1;
}

// Takes a copy because nth_element reorders it. For {4, 1, 3, 2} the element at index 2 is 3, the
// largest before it is 2, and the result is 2.5; an empty list gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<long>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  if (values.size() % 2 == 1) return *middle;
  return (*middle + *std::max_element(values.begin(), middle)) / 2;
}

Json::Value row(const std::string& section, const std::string& figure, double value,
                const std::string& unit) {
  Json::Value r;
  r["section"] = section;
  r["figure"] = figure;
  r["value"] = value;
  r["unit"] = unit;
  return r;
}

Json::Value row(const std::string& section, const std::string& figure, double value,
                const std::string& op, double bound) {
  return row(section, figure, value, "", op, bound);
}

Json::Value row(const std::string& section, const std::string& figure, double value,
                const std::string& unit, const std::string& op, double bound) {
  Json::Value r = row(section, figure, value, unit);
  r["target"]["op"] = op;
  r["target"]["bound"] = bound;
  return r;
}

double collector_run_cpu_us(const std::string& collector, const std::string& dir,
                            const std::string& name, int rounds,
                            const std::function<void(const std::atomic<bool>&)>& beside) {
  const pid_t child = fork();
  if (child == 0) {
    // The config and log names below are relative to dir, and so is a collector path that is not
    // absolute. Exit code 127 reaches the parent as a failed run.
    if (chdir(dir.c_str()) != 0) _exit(127);
    const std::string log = name + ".log";
    std::freopen(log.c_str(), "w", stdout);
    const std::string config = name + ".json";
    const std::string count = std::to_string(rounds);
    execl(collector.c_str(), collector.c_str(), "run", "--config", config.c_str(), "--rounds",
          count.c_str(), "--no-color", static_cast<char*>(nullptr));
    // Reached when execl fails; _exit leaves the stdio buffers and exit handlers copied from the
    // parent alone.
    _exit(127);
  }
  std::atomic<bool> ended_flag{false};
  std::thread beside_thread;
  if (child > 0 && beside) beside_thread = std::thread([&] { beside(ended_flag); });
  int status = 0;
  rusage usage{};
  const bool ended = child > 0 && wait4(child, &status, 0, &usage) == child;
  // Set before the join, and also when the fork or wait failed, since beside may return only once
  // it sees the flag. The join must come before the throw: destroying a joinable thread ends the
  // program.
  ended_flag = true;
  if (beside_thread.joinable()) beside_thread.join();
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw failure("the collector run " + name + " failed");
  }
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

double collector_cpu_per_round_us(const std::string& collector, const std::string& dir,
                                  const std::string& name, int rounds,
                                  const std::function<void(const std::atomic<bool>&)>& beside) {
  constexpr int kShort = 3;
  // With rounds = 100 this is a run of 103 less a run of 3, divided by 100. Both use the same
  // name, so they share a config and a log, and beside runs once in each; rounds must not be 0.
  return (collector_run_cpu_us(collector, dir, name, kShort + rounds, beside) -
          collector_run_cpu_us(collector, dir, name, kShort, beside)) /
         rounds;
}

}  // namespace bench::e2e
