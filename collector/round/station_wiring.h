// What the station drives, set up at start: the plug-in, one Modbus line
// per configured line and on it one device per configured instrument, made
// by the plug-in and set up by its driver with the device's settings; and
// the restore of each device's newest stored record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "collector/common/host_lock.h"
#include "collector/common/stop_signal.h"
#include "collector/config/config.h"
#include "collector/history/store.h"
#include "collector/round/collector_backend.h"
#include "collector/round/device_context.h"
#include "collector/round/plugin_library.h"
#include "collector/round/round_outputs.h"

namespace collector {

class StationWiring {
 public:
  // With only_data_id, that device alone is set up (the write command).
  // Throws std::runtime_error when the plug-in cannot be loaded or a driver
  // refuses its device's settings. Calls into the devices hold host_lock;
  // the lines' waits end on a stop.
  StationWiring(const Config& config, std::optional<std::uint32_t> only_data_id,
                CollectorBackend& backend, HostLock& host_lock, const StopSignal& stop);

  const std::vector<std::unique_ptr<Line>>& lines() const { return lines_; }
  DeviceContext* find(std::uint32_t data_id);

  // Hands every device its newest stored record with LoadFromCache, which
  // completes a round with it.
  void restore_from_history(HistoryWriter& history, RoundOutputs& outputs);

 private:
  void set_up_device(Line& line, const DeviceConfig& device);
  // Holding the host lock; leaves the table to show.
  DeferredOutputs restore(DeviceContext& context, const std::optional<HistoryRow>& row,
                          RoundOutputs& outputs);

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

  CollectorBackend& backend_;
  HostLock& host_lock_;
  Installation installation_;
  PluginLibrary plugin_;
  std::vector<std::unique_ptr<Line>> lines_;
  std::vector<std::unique_ptr<DeviceContext>> devices_;
};

}  // namespace collector
