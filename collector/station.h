// The collector at work: the plug-in, one device per configured
// instrument, one Modbus line per configured line, the history and the
// events, and the poll loop that runs each line on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector/collector_backend.h"
#include "collector/config.h"
#include "collector/device_context.h"
#include "collector/event_log.h"
#include "collector/history_store.h"
#include "collector/modbus_line.h"
#include "collector/plugin_library.h"

namespace collector {

struct StationOptions {
  std::string events_path;
  bool colour = false;
  bool tables = true;
  // Poll cycles per line; 0 runs until stopped.
  int rounds = 0;
  // Only this device is set up (the write command).
  std::optional<std::uint32_t> only_data_id;
  bool keep_history = true;
};

// A register write through the driver's control codes.
struct RegisterWrite {
  int address = 0;
  std::vector<std::uint16_t> values;
  bool multiple = false;

  // 210 writes several registers at once, 206 one.
  int control_code() const;
};

class Station {
 public:
  Station(const Config& config, StationOptions options);
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Polls every line until the rounds are done or stop is set.
  void run(const std::atomic<bool>& stop);

  DeviceContext* find(std::uint32_t data_id);
  // Hands the write to the device's driver, performs the request the
  // driver queues for it, and returns the driver's write result (read back
  // with code 802): whether the instrument's echo confirmed the write.
  std::int32_t write_registers(DeviceContext& context, const RegisterWrite& write);

 private:
  struct Line {
    const LineConfig* config;
    std::unique_ptr<ModbusLine> modbus;
    std::vector<DeviceContext*> devices;
  };

  void set_up_device(Line& line, const DeviceConfig& device);
  void restore_from_history(DeviceContext& context);
  void poll_line(Line& line, const std::atomic<bool>& stop);
  void poll_round(DeviceContext& context);
  // Performs what the device's driver queued, one request at a time,
  // handing each reply back; false when a request failed.
  bool perform_pending(DeviceContext& context);
  Reply perform(DeviceContext& context, const Request& request);
  void hand_back(DeviceContext& context, const Reply& reply);
  void abandon_round(DeviceContext& context, const Request& request, const std::string& error);
  void export_json(DeviceContext& context);
  void print_table(const DeviceContext& context, bool round_failed);
  void write_round_event(const DeviceContext& context);

  // The backend serves the devices from the first Init to their end; the
  // devices are destroyed before it is uninstalled, also when the
  // constructor throws.
  class Installation {
   public:
    explicit Installation(CollectorBackend& backend);
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;
  };

  const Config& config_;
  StationOptions options_;
  // Every call into a device is made holding this.
  std::mutex host_mutex_;
  std::unique_ptr<HistoryStore> history_;
  EventLog events_;
  CollectorBackend backend_;
  Installation installation_;
  PluginLibrary plugin_;
  std::vector<std::unique_ptr<Line>> lines_;
  std::vector<std::unique_ptr<DeviceContext>> devices_;
};

}  // namespace collector
