// Support of the end-to-end tests: real tmd-simulator and tmd-collector
// processes (and socat, mbpoll), each bounded in time, in a scratch
// directory of the test's own.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "simulator/instrument_model.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/record.h"
#include "tests/support/simulator.h"
#include "tests/support/test_dir.h"
#include "tests/support/text_files.h"

namespace e2e {

using namespace std::chrono_literals;

const std::string& collector_binary();
const std::string& simulator_binary();
const std::string& examples_dir();

// The scratch directory of a test, kept when the test failed.
using TempDir = harness::TestDir;
using harness::LoopbackPort;
using harness::Process;
using harness::read_file;
using harness::record_blocks;
using harness::record_data_id;
using harness::write_file;
using harness::write_json;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// tmd-simulator, its log in the test's directory.
class Simulator : public harness::Simulator {
 public:
  Simulator(const TempDir& dir, const std::vector<std::string>& args,
            const std::string& log_name = "simulator.log")
      : harness::Simulator(simulator_binary(), args, dir.file(log_name)) {}
};

// A pty pair from socat: the instrument opens one end, the collector the
// other, as if both sat on one serial line.
class PtyPair {
 public:
  explicit PtyPair(const TempDir& dir);
  std::string instrument_end() const { return instrument_; }
  std::string collector_end() const { return collector_; }

 private:
  std::string instrument_;
  std::string collector_;
  std::optional<Process> socat_;
};

// The line of the wire-timing tests: short rounds, 8E1 as the instrument's.
constexpr int kWireBaud = 115200;

// How the instrument is reached: loopback TCP, RTU behind socat's pty pair
// (bytes at once), or RTU on the simulator's own pty pair at kWireBaud on
// the wire's clock.
enum class Wire { kTcp, kRtu, kRtuTimed };

// An instrument on loopback TCP or, for RTU, behind a pty pair, and the
// collector's line to it; on the wire's clock at `wire_baud`.
struct Bench {
  Bench(const TempDir& dir, Wire wire, const std::vector<std::string>& simulator_args,
        const std::vector<Json::Value>& devices, double interval_s, int timeout_ms,
        int wire_baud = kWireBaud);
  Bench(const TempDir& dir, bool rtu, const std::vector<std::string>& simulator_args,
        const std::vector<Json::Value>& devices, double interval_s, int timeout_ms)
      : Bench(dir, rtu ? Wire::kRtu : Wire::kTcp, simulator_args, devices, interval_s, timeout_ms) {
  }
  std::optional<PtyPair> pty;
  std::optional<Simulator> instrument;
  Json::Value line;
};

struct Finished {
  int status = -1;
  std::string output;
};
// Runs a command to its end, at most `timeout`; a command that overruns is
// killed and reported with status -1.
Finished run(const TempDir& dir, const std::vector<std::string>& argv, const std::string& log_name,
             std::chrono::milliseconds timeout = 30s, const std::vector<std::string>& env = {});
Finished run_collector(const TempDir& dir, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout = 30s);

// The example model file in ini/ of the test's directory, where the
// driver looks for it: every point mapped, so that its lines come.
void install_example_model(const TempDir& dir);

// A collector configuration with one line and the given devices; history,
// export and model paths are relative to the test directory.
Json::Value device_config(std::uint32_t data_id, int unit);
Json::Value tcp_line(int port, const std::vector<Json::Value>& devices, double interval_s = 0.2,
                     int timeout_ms = 300);
Json::Value rtu_line(const std::string& device, const std::string& parity,
                     const std::vector<Json::Value>& devices, double interval_s = 0.2,
                     int timeout_ms = 300);
Json::Value collector_config(const std::vector<Json::Value>& lines);

struct StoredRow {
  std::int64_t id = 0;
  std::uint32_t data_id = 0;
  std::string saved_at;
  std::vector<unsigned char> record;
};
std::vector<StoredRow> read_history(const std::string& db_path,
                                    std::optional<std::uint32_t> data_id = {});
std::string integrity_check(const std::string& db_path);
// The rows `sql` gives, each column as text ("" for NULL).
std::vector<std::vector<std::string>> query_rows(const std::string& db_path,
                                                 const std::string& sql);

std::vector<Json::Value> read_events(const std::string& path, const std::string& kind = "");

std::vector<unsigned char> unhex(const std::string& text);
bool has_point_below_zero(const simulator::Temperatures& temperatures);
std::size_t count_lines_with(const std::string& text, const std::string& needle);

// mbpoll, a Modbus master nobody here wrote, reading holding registers.
std::vector<std::int16_t> mbpoll_read(const TempDir& dir, int port, int address, int count);

}  // namespace e2e
