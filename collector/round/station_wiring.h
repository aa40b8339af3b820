// What the station drives: the plug-in, one Modbus line per configured line
// and on it one device per configured instrument, made by the plug-in and
// set up by its driver with the device's settings, at start and at each
// reload that adds or changes the line; and the restore of each device's
// newest stored record.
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
  // Throws std::runtime_error when the plug-in cannot be loaded.
  StationWiring(const std::string& plugin, CollectorBackend& backend, HostLock& host_lock);

  // The line and its devices (with only_data_id, that device alone), each
  // made by the plug-in and set up by its driver with Init and InitSetting
  // holding the host lock, while other lines may poll. Throws
  // std::runtime_error when a driver refuses its device's settings. The
  // line's waits end on its own stop and on run_stop.
  std::unique_ptr<Line> make_line(std::size_t id, const LineConfig& config,
                                  std::optional<std::uint32_t> only_data_id,
                                  const StopSignal& run_stop);
  // Once the line's thread has ended: its devices leave the backend and
  // are destroyed, holding the host lock.
  void retire(Line& line);

  // Hands each of the line's devices its newest stored record with
  // LoadFromCache, which completes a round with it.
  void restore_from_history(Line& line, HistoryWriter& history, RoundOutputs& outputs);

 private:
  void set_up_device(Line& line, const DeviceConfig& device);
  // Holding the host lock; leaves the table to show.
  DeferredOutputs restore(DeviceContext& context, const std::optional<HistoryRow>& row,
                          RoundOutputs& outputs);

  // The backend serves the devices from the first Init to their end; the
  // devices are destroyed before it is uninstalled.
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
};

}  // namespace collector
