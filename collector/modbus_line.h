// One Modbus line of the collector (a serial port, or a TCP connection to an
// instrument or gateway) on libmodbus. Requests run one at a time on the
// line's own thread; several units may share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "collector/config.h"

typedef struct _modbus modbus_t;

namespace collector {

struct Reply {
  bool ok = false;
  // Register words for a read; for a write, what the instrument echoed:
  // the value of a single write, or 16 and the count of a multiple write.
  std::vector<std::uint16_t> words;
  std::string error;
};

class ModbusLine {
 public:
  explicit ModbusLine(const LineConfig& config);
  ~ModbusLine();
  ModbusLine(const ModbusLine&) = delete;
  ModbusLine& operator=(const ModbusLine&) = delete;

  // The serial line runs at the instrument's speed, which the driver knows.
  void set_baud(int baud) { baud_ = baud; }
  const std::string& name() const { return name_; }

  Reply read_registers(int unit, int address, int count);
  Reply write_register(int unit, int address, std::uint16_t value);
  Reply write_registers(int unit, int address, const std::vector<std::uint16_t>& values);
  // Drops whatever a late or stray reply left in the line.
  void flush();

 private:
  bool connect(std::string& error);
  void disconnect();
  Reply failed();
  Reply write_raw(int unit, const std::vector<std::uint8_t>& request);

  const LineConfig& config_;
  std::string name_;
  int baud_ = 9600;
  modbus_t* ctx_ = nullptr;
  bool connected_ = false;
  std::chrono::steady_clock::time_point next_attempt_{};
  std::chrono::duration<double> backoff_;
  std::string last_connect_error_;
};

}  // namespace collector
