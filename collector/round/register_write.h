// A register write through the driver's control codes (206 one register,
// 210 several), and what the driver's write result (read back with code
// 802) says of it: the `write` command and the writes asked for over MQTT
// carry theirs out alike, through Station::write_registers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace collector {

struct RegisterWrite {
  int address = 0;
  std::vector<std::uint16_t> values;
  bool multiple = false;

  // 210 writes several registers at once, 206 one.
  int control_code() const;
  // Code 206 and 210 take the first register's address and the values,
  // each a 16-bit word in the host's order.
  std::vector<unsigned char> control_input() const;
};

// Whether the instrument's echo confirmed the write.
bool write_confirmed(std::int32_t result);
// The same in words: "confirmed by the instrument", "NOT confirmed: ..."
std::string describe_write_result(std::int32_t result);
// Why the write is not confirmed, for a result that is not: "the
// instrument's reply did not echo the write".
std::string write_result_reason(std::int32_t result);

}  // namespace collector
