// How log lines show a Modbus request, in the collector and in the
// simulator alike: "read 0x0101 x10", "write 0x0105 = 1234",
// "write 0x0203 x3". Header only, so that either may include it.
#pragma once

#include <cstdio>
#include <string>

namespace modbus_text {

// "0x0105"
inline std::string address(int register_address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", register_address);
  return text;
}

inline std::string read(int register_address, int count) {
  return "read " + address(register_address) + " x" + std::to_string(count);
}

inline std::string write_single(int register_address, int value) {
  return "write " + address(register_address) + " = " + std::to_string(value);
}

inline std::string write_multiple(int register_address, int count) {
  return "write " + address(register_address) + " x" + std::to_string(count);
}

}  // namespace modbus_text
