// How a Modbus line is reached: a TCP connection to an instrument or a
// gateway, or a serial port, and how long a request may take.
#pragma once

#include <optional>
#include <string>

namespace collector {

struct LinkConfig {
  enum class Kind { kTcp, kRtu };
  Kind kind = Kind::kTcp;
  std::string host;
  int port = 502;
  std::string device;
  char parity = 'N';
  int data_bits = 8;
  int stop_bits = 1;
  // rtu.baud: the line's speed in place of the one its first device's
  // driver sets.
  std::optional<int> baud;
  bool rs485 = false;
  int timeout_ms = 500;
  double reconnect_max_s = 30;

  // "tcp 127.0.0.1:1502", "rtu /dev/ttyS1 8N1"
  std::string describe() const {
    if (kind == Kind::kTcp) return "tcp " + host + ":" + std::to_string(port);
    return "rtu " + device + " " + std::to_string(data_bits) + parity + std::to_string(stop_bits);
  }
};

}  // namespace collector
