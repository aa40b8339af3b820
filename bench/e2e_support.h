// What the end-to-end benchmarks share: the simulator on a free loopback
// port, the demo's configuration, the collector's round events followed as
// it writes them, a process's CPU time, the host lock's figures the collector writes, and the rows of
// bench_table.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/simulator.h"
#include "tests/support/text_files.h"

namespace bench::e2e {

using Clock = std::chrono::steady_clock;

// The smallest poll interval the collector accepts.
constexpr int kIntervalMs = 50;
constexpr const char* kHost = "127.0.0.1";

inline std::runtime_error failure(const std::string& what) { return std::runtime_error(what); }

using harness::write_json;

// tmd-simulator on a free loopback port, with the given units (a list as
// --unit takes it), asked to stop when this goes.
class Simulator : public harness::Simulator {
 public:
  Simulator(const std::string& log, const std::string& units);
  ~Simulator() { try_stop(); }
};

Json::Value read_json(const std::string& path);

// The demo's configuration (mode 1 with the demo's model file, copied to
// DIR/ini/, thresholds, change reports, the 801 export) on the simulator's
// port at the smallest interval.
Json::Value demo_config(const std::string& dir, int port);

// A collector's "round" event, and when this process saw it.
struct RoundEvent {
  std::uint32_t data_id = 0;
  bool completed = false;
  double to_hand_over_us = 0;
  double duration_us = 0;
  Clock::time_point seen;
};

// The round events of a collector's events file, read as it grows; a line
// not yet written whole is left for the next look.
class RoundFollower {
 public:
  explicit RoundFollower(std::string path);
  ~RoundFollower();
  RoundFollower(const RoundFollower&) = delete;
  RoundFollower& operator=(const RoundFollower&) = delete;

  // Looks every 0.5 ms until `count` rounds are in, the collector has
  // ended or 30 s have passed; throws in the last two cases.
  const std::vector<RoundEvent>& wait_for(std::size_t count, harness::Process& collector);
  // What is in the file now.
  const std::vector<RoundEvent>& read();

 private:
  std::string path_;
  int fd_ = -1;
  std::string partial_;
  std::vector<RoundEvent> rounds_;
};

// User and system time of a running process, all its threads, to the
// nanosecond (its CPU-time clock).
std::chrono::nanoseconds cpu_time(pid_t pid);

// User + system CPU time of a collector run, all its threads, from wait4
// once it has ended: `collector run --config NAME.json --rounds ROUNDS
// --no-color` in `dir`, its standard output to NAME.log. `beside`, when
// given, runs on a thread of its own while the collector runs, until the
// flag it is handed is set. Throws when the run fails.
double collector_run_cpu_us(const std::string& collector, const std::string& dir,
                            const std::string& name, int rounds,
                            const std::function<void(const std::atomic<bool>&)>& beside = {});
// The CPU of `rounds` more rounds: a long run less a short one, which
// leaves the start and the end out.
double collector_cpu_per_round_us(const std::string& collector, const std::string& dir,
                                  const std::string& name, int rounds,
                                  const std::function<void(const std::atomic<bool>&)>& beside = {});

// What the collector writes where TMD_COLLECTOR_LOCK_STATS names.
struct LockFigures {
  int completed_rounds = 0;
  double held_us = 0;
  double waited_us = 0;

  double held_per_round_us() const { return held_us / completed_rounds; }
  double waited_per_round_us() const { return waited_us / completed_rounds; }
};
LockFigures read_lock_figures(const std::string& path);
LockFigures& operator+=(LockFigures& sum, const LockFigures& more);

// The CPUs this process may run on.
int available_cores();
// The machine's load average over the last minute: what other work took
// of those CPUs as a run began.
double load_average();

double median(std::vector<double> values);

// Rows of bench_table: a figure, and a figure held to a target.
Json::Value row(const std::string& section, const std::string& figure, double value,
                const std::string& unit);
Json::Value row(const std::string& section, const std::string& figure, double value,
                const std::string& op, double bound);
Json::Value row(const std::string& section, const std::string& figure, double value,
                const std::string& unit, const std::string& op, double bound);

}  // namespace bench::e2e
