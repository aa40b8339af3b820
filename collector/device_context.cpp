/*
 * Gives requests and devices their wording for the log and writes the collector's log lines:
 * log_device puts the device's context in front and passes the text to log_line.
 */
#include "collector/device_context.h"

#include "collector/driver_log.h"
#include "simulator/modbus_text.h"

namespace collector {

std::string Request::describe() const {
  switch (kind) {
    case Kind::kRead:
      return modbus_text::read(address, count);
    case Kind::kWriteSingle:
      // at() throws if a single write was queued without a value, where [] would read past the
      // end.
      return modbus_text::write_single(address, values.at(0));
    case Kind::kWriteMultiple:
      return modbus_text::write_multiple(address, static_cast<int>(values.size()));
  }
  return {};
}

std::string DeviceContext::context() const {
  return "data id " + std::to_string(config.data_id) + " (unit " + std::to_string(config.unit) +
         ", " + line.name() + ")";
}

void log_line(const std::string& text) {
  // The stream is asked for anew each time, as a DriverLog may have switched it.
  collector_output() << "tmd-collector: " << text << std::endl;
}

void log_device(const DeviceContext& context, const std::string& text) {
  log_line(context.context() + ": " + text);
}

void log_line_holding(HostLock& output_lock, const std::string& text) {
  std::lock_guard<HostLock> lock(output_lock);
  log_line(text);
}

}  // namespace collector
