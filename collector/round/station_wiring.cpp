#include "collector/round/station_wiring.h"

#include <yaml-cpp/exceptions.h>

#include <boost/property_tree/exceptions.hpp>
#include <ios>
#include <stdexcept>
#include <utility>

#include "host_runtime/host_backend.h"
#include "unidata/model_file.h"

namespace collector {
namespace {

bool is_model_file_error(const std::exception& error) {
  return dynamic_cast<const YAML::Exception*>(&error) != nullptr ||
         dynamic_cast<const boost::property_tree::ptree_error*>(&error) != nullptr ||
         dynamic_cast<const std::ios_base::failure*>(&error) != nullptr;
}

// The errors the model-file readers let through InitSetting say what is
// wrong but not in which file; the driver read the first candidate that
// exists, so that is the one to name.
std::string settings_refusal(const SPModbus& device, const std::exception& error) {
  const std::string model = is_model_file_error(error)
                                ? unidata::find_model_file(device.data_id_, device.device_type_)
                                : std::string();
  return "the driver refused its settings" + (model.empty() ? "" : " (model file " + model + ")") +
         ": " + error.what();
}

}  // namespace

StationWiring::StationWiring(const std::string& plugin, CollectorBackend& backend,
                             HostLock& host_lock)
    : backend_(backend), host_lock_(host_lock), installation_(backend), plugin_(plugin) {}

// A line whose devices were set up in part is retired as it goes.
std::unique_ptr<Line> StationWiring::make_line(std::size_t id, const LineConfig& config,
                                               std::optional<std::uint32_t> only_data_id,
                                               const StopSignal& run_stop) {
  auto line = std::make_unique<Line>(id, config, run_stop);
  try {
    for (const auto& device : line->config.devices) {
      if (only_data_id && *only_data_id != device.data_id) continue;
      set_up_device(*line, device);
    }
  } catch (const std::exception&) {
    retire(*line);
    throw;
  }
  return line;
}

void StationWiring::retire(Line& line) {
  std::lock_guard<HostLock> lock(host_lock_);
  for (const auto& context : line.devices) {
    backend_.detach(*context);
    context->device.reset();
  }
  line.devices.clear();
}

StationWiring::Installation::Installation(CollectorBackend& backend) {
  host_runtime::install_backend(&backend);
}

StationWiring::Installation::~Installation() { host_runtime::install_backend(nullptr); }

// Owned by the line from the start: the backend knows it from here on.
void StationWiring::set_up_device(Line& line, const DeviceConfig& device) {
  std::lock_guard<HostLock> lock(host_lock_);
  DeviceContext* context =
      line.devices.emplace_back(std::make_unique<DeviceContext>(device, line.config, line.modbus))
          .get();
  context->device = plugin_.create();
  backend_.attach(*context);
  try {
    context->device->Init(std::weak_ptr<SMDController>(), device.data_id, device.settings);
    context->device->InitSetting(device.settings);
  } catch (const std::exception& error) {
    throw std::runtime_error(context->context() + ": " + settings_refusal(*context->device, error));
  }
  // The serial line runs at the speed of the driver of its first device,
  // unless the configuration sets it.
  const int baud = context->device->baud_rate_;
  if (line.devices.size() == 1) {
    line.modbus.set_baud(line.config.baud.value_or(baud));
  } else if (!line.config.baud && line.devices.front()->device->baud_rate_ != baud) {
    log_device(*context, Priority::kWarning,
               "its driver wants " + std::to_string(baud) +
                   " baud; the line runs at its first device's speed");
  }
}

// The stored record is read by the history's writer, not holding the host
// lock, and the table is shown once the lock is let go.
void StationWiring::restore_from_history(Line& line, HistoryWriter& history,
                                         RoundOutputs& outputs) {
  for (const auto& context : line.devices) {
    const std::uint32_t data_id = context->config.data_id;
    const auto row = history.call([data_id](HistoryStore& store) { return store.newest(data_id); });
    outputs.write_deferred(*context, restore(*context, row, outputs));
  }
}

DeferredOutputs StationWiring::restore(DeviceContext& context, const std::optional<HistoryRow>& row,
                                       RoundOutputs& outputs) {
  std::lock_guard<HostLock> lock(host_lock_);
  if (!row) {
    log_device(context, Priority::kInfo, "no stored record to restore");
    return {};
  }
  backend_.begin_round(context, RecordSource::kCache);
  int accepted = 0;
  try {
    accepted = context.device->LoadFromCache(std::string(row->record.begin(), row->record.end()));
  } catch (const std::exception& error) {
    log_device(context, Priority::kWarning,
               std::string("restoring the stored record failed: ") + error.what());
  }
  RoundOutcome outcome;
  outcome.kind = RoundOutcome::Kind::kRestored;
  outcome.handed = backend_.end_round(context);
  if (accepted == 1) {
    log_device(context, Priority::kInfo,
               "restored history row " + std::to_string(row->id) + " saved at " + row->saved_at +
                   " with LoadFromCache");
  } else {
    log_device(context, Priority::kWarning,
               "the driver refused history row " + std::to_string(row->id) + " (" +
                   std::to_string(row->record.size()) + " bytes)");
  }
  DeferredOutputs deferred = outputs.take_round(context, outcome);
  outputs.keep_round(context, outcome, deferred);
  return deferred;
}

}  // namespace collector
