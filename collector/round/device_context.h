// What the collector keeps for each configured device: its configuration,
// its line, the requests its driver has queued and what its last rounds
// left; and for each configured line, the devices on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector/common/event_log.h"
#include "collector/common/log.h"
#include "collector/common/record.h"
#include "collector/config/config.h"
#include "collector/line/modbus_line.h"
#include "collector/line/unit_health.h"
#include "collector/round/line_errands.h"
#include "host/sp_modbus.h"

namespace collector {

struct Request {
  enum class Kind { kRead, kWriteSingle, kWriteMultiple };
  Kind kind = Kind::kRead;
  int address = 0;
  int count = 0;
  std::vector<std::uint16_t> values;

  // "read 0x0101 x10", "write 0x0105 = 1234", "write 0x0105 x3"
  std::string describe() const;
};

struct DeviceContext {
  // line_config and modbus are its line's, which outlives it.
  DeviceContext(const DeviceConfig& device_config, const LineConfig& line_config,
                ModbusLine& modbus)
      : config(device_config),
        line_config(line_config),
        line(modbus),
        health(line_config.dead_after, line_config.dead_retry_s) {}

  // Its own: the configuration it came from goes at a reload.
  const DeviceConfig config;
  const LineConfig& line_config;
  ModbusLine& line;
  std::unique_ptr<SPModbus> device;
  // Kept by the line's thread: whether the unit is down.
  UnitHealth health;

  // Queued by the driver's Modbus calls, performed by the request pump.
  std::deque<Request> pending;
  // The events of the calls into the driver, written once the host lock is
  // let go (see Station).
  EventBatch events;

  // What the table shows: the last record handed over, and when the last
  // polled round completed (none while the record is the restored one).
  RecordBytes last_record;
  std::optional<std::chrono::steady_clock::time_point> last_polled_round;

  // "data id 101 (unit 1, tcp 127.0.0.1:1502)"
  std::string context() const;
};

// A configured Modbus line and the devices on it, polled one after the
// other. Lines start and stop on their own: a reload stops the ones it
// removes or changes and starts the new ones while the rest poll on.
struct Line {
  // Its waits end on its own stop and on the run's.
  Line(std::size_t line_id, const LineConfig& line_config, const StopSignal& run_stop)
      : id(line_id), config(line_config), stop(&run_stop), modbus(config, stop) {}

  // Unique in the run.
  const std::size_t id;
  // Its own, as its devices' are.
  const LineConfig config;
  StopSignal stop;
  ModbusLine modbus;
  // In the configuration's order, which is the order they are polled in.
  std::vector<std::unique_ptr<DeviceContext>> devices;
  // When the line's next line_stats event is due; none before its first
  // cycle ended.
  std::optional<std::chrono::steady_clock::time_point> next_stats_event;
  // Done by its thread between its rounds.
  LineErrands errands;
};

// A log line that names the device it is about.
void log_device(const DeviceContext& context, Priority priority, const std::string& text);

}  // namespace collector
