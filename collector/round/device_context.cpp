/*
 * Words a queued request and a device's identity for log lines: describe() picks its wording by
 * the request's kind, and log_device() puts context() before the text it is given.
 */
#include "collector/round/device_context.h"

#include "modbus/modbus_text.h"

namespace collector {

std::string Request::describe() const {
  switch (kind) {
    case Kind::kRead:
      return modbus_text::read(address, count);
    case Kind::kWriteSingle:
      // values.at(0) throws std::out_of_range when a single write carries no value.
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

void log_device(const DeviceContext& context, Priority priority, const std::string& text) {
  log_line(priority, context.context() + ": " + text);
}

}  // namespace collector
