// One simulated instrument behind a Modbus unit id: it answers request PDUs
// the way the real monitor does, and holds the switches that make it answer
// wrongly on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "simulator/instrument_model.h"

namespace simulator {

using Pdu = std::vector<std::uint8_t>;

namespace function {
constexpr std::uint8_t kReadHoldingRegisters = 0x03;
constexpr std::uint8_t kWriteSingleRegister = 0x06;
constexpr std::uint8_t kWriteMultipleRegisters = 0x10;
constexpr std::uint8_t kExceptionFlag = 0x80;
}  // namespace function

namespace exception_code {
constexpr std::uint8_t kIllegalFunction = 0x01;
constexpr std::uint8_t kIllegalDataAddress = 0x02;
constexpr std::uint8_t kIllegalDataValue = 0x03;
constexpr std::uint8_t kServerDeviceBusy = 0x06;
}  // namespace exception_code

Pdu exception_reply(std::uint8_t function, std::uint8_t code);

// Unit 1 uses the seed as given, so that a test can recompute what it
// shows; further units on the same line get seeds of their own.
std::uint64_t unit_seed(std::uint64_t seed, int unit);

// "read 0x0101 x10", "write 0x0105 = 1234": what a request asks for, for
// log lines.
std::string describe_request(const Pdu& request);

class SimulatedUnit {
 public:
  SimulatedUnit(int unit, std::uint64_t seed, bool drift, bool wrong_echo);

  int unit() const { return unit_; }
  const InstrumentModel& model() const { return model_; }

  Pdu answer(const Pdu& request);

 private:
  Pdu read_holding_registers(const Pdu& request);
  Pdu write_single_register(const Pdu& request);
  Pdu write_multiple_registers(const Pdu& request);

  int unit_;
  InstrumentModel model_;
  bool wrong_echo_;
};

}  // namespace simulator
