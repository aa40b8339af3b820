#include "collector/device_context.h"

#include <cstdio>
#include <iostream>

namespace collector {

std::string Request::describe() const {
  char address_text[16];
  std::snprintf(address_text, sizeof address_text, "0x%04X", address);
  switch (kind) {
    case Kind::kRead:
      return std::string("read ") + address_text + " x" + std::to_string(count);
    case Kind::kWriteSingle:
      return std::string("write ") + address_text + " = " + std::to_string(values.at(0));
    case Kind::kWriteMultiple:
      return std::string("write ") + address_text + " x" + std::to_string(values.size());
  }
  return {};
}

std::string DeviceContext::context() const {
  return "data id " + std::to_string(config.data_id) + " (unit " + std::to_string(config.unit) +
         ", " + line.name() + ")";
}

void log_line(const std::string& text) { std::cout << "tmd-collector: " << text << std::endl; }

void log_device(const DeviceContext& context, const std::string& text) {
  log_line(context.context() + ": " + text);
}

}  // namespace collector
