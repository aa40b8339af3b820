/*
 * Turns one Modbus request PDU into one reply PDU. answer() picks a handler by the function byte;
 * the handler checks the length and any register count first, then the address block, and only
 * then touches model_, so a refused request leaves the model as it was. A refusal is itself a
 * reply, built by exception_reply(). The wrong-echo switch matters to the two write handlers only.
 */
#include "simulator/simulated_unit.h"

#include "modbus/modbus_text.h"

namespace simulator {
namespace {

// Modbus puts 16-bit fields big-endian on the wire.
int word_at(const Pdu& pdu, std::size_t offset) { return pdu[offset] << 8 | pdu[offset + 1]; }

void append_word(Pdu& pdu, int word) {
  pdu.push_back(static_cast<std::uint8_t>(word >> 8 & 0xFF));
  pdu.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

// Limits of one request in the Modbus application protocol.
constexpr int kMaxReadCount = 125;
// At 123 registers a write request is 6 + 246 = 252 bytes, within the 253 a Modbus PDU may have.
constexpr int kMaxWriteCount = 123;

}  // namespace

// The top bit of the function byte marks a refusal: function 0x03 with code 0x02 becomes the two
// bytes 83 02.
Pdu exception_reply(std::uint8_t function, std::uint8_t code) {
  return {static_cast<std::uint8_t>(function | function::kExceptionFlag), code};
}

// Seeds lie 7919 apart: with seed 10, unit 3 gets 10 + 2 * 7919 = 15848. The sum is unsigned, so a
// large seed wraps round.
std::uint64_t unit_seed(std::uint64_t seed, int unit) {
  return seed + static_cast<std::uint64_t>(unit - 1) * 7919;
}

std::string describe_request(const Pdu& request) {
  // Five bytes hold the function and both words read below, so word_at() stays inside the request.
  if (request.size() < 5) return "short request";
  const int address = word_at(request, 1);
  switch (request[0]) {
    case function::kReadHoldingRegisters:
      return modbus_text::read(address, word_at(request, 3));
    case function::kWriteSingleRegister:
      return modbus_text::write_single(address, word_at(request, 3));
    case function::kWriteMultipleRegisters:
      return modbus_text::write_multiple(address, word_at(request, 3));
    default:
      return "function " + std::to_string(request[0]);
  }
}

SimulatedUnit::SimulatedUnit(int unit, std::uint64_t seed, bool drift, bool wrong_echo)
    : unit_(unit), model_(unit_seed(seed, unit), drift), wrong_echo_(wrong_echo) {}

Pdu SimulatedUnit::answer(const Pdu& request) {
  if (request.empty()) return exception_reply(0, exception_code::kIllegalFunction);
  switch (request[0]) {
    case function::kReadHoldingRegisters:
      return read_holding_registers(request);
    case function::kWriteSingleRegister:
      return write_single_register(request);
    case function::kWriteMultipleRegisters:
      return write_multiple_registers(request);
    default:
      return exception_reply(request[0], exception_code::kIllegalFunction);
  }
}

Pdu SimulatedUnit::read_holding_registers(const Pdu& request) {
  const std::uint8_t fc = request[0];
  if (request.size() != 5) return exception_reply(fc, exception_code::kIllegalDataValue);
  const int address = word_at(request, 1);
  const int count = word_at(request, 3);
  if (count < 1 || count > kMaxReadCount) {
    return exception_reply(fc, exception_code::kIllegalDataValue);
  }
  if (!tmd::inside_block(address, count)) {
    return exception_reply(fc, exception_code::kIllegalDataAddress);
  }
  // Comes after the checks, so that a refused read starts no sweep, and before the read that fills
  // this reply.
  if (InstrumentModel::starts_sweep(address)) model_.start_sweep();
  // The byte count fits its single byte because the count is at most 125, which gives 250.
  Pdu reply{fc, static_cast<std::uint8_t>(2 * count)};
  for (const std::uint16_t word : model_.read(address, count)) append_word(reply, word);
  return reply;
}

// A real device echoes the request; with the wrong-echo switch it echoes a
// value one off and stores that instead, like an instrument that clips or
// rounds what it is given.
Pdu SimulatedUnit::write_single_register(const Pdu& request) {
  const std::uint8_t fc = request[0];
  if (request.size() != 5) return exception_reply(fc, exception_code::kIllegalDataValue);
  const int address = word_at(request, 1);
  if (!tmd::inside_block(address, 1)) {
    return exception_reply(fc, exception_code::kIllegalDataAddress);
  }
  // The mask keeps the sum within a register: with the switch on, 0xFFFF is stored and echoed as
  // 0.
  const int stored = (word_at(request, 3) + (wrong_echo_ ? 1 : 0)) & 0xFFFF;
  model_.write(address, {static_cast<std::uint16_t>(stored)});
  Pdu reply{fc};
  append_word(reply, address);
  append_word(reply, stored);
  return reply;
}

Pdu SimulatedUnit::write_multiple_registers(const Pdu& request) {
  const std::uint8_t fc = request[0];
  if (request.size() < 6) return exception_reply(fc, exception_code::kIllegalDataValue);
  const int address = word_at(request, 1);
  const int count = word_at(request, 3);
  const std::size_t byte_count = request[5];
  // Two registers need a byte count of 4 and a request of 10 bytes. The loop below relies on this
  // agreement to stay inside the request.
  if (count < 1 || count > kMaxWriteCount || byte_count != 2u * count ||
      request.size() != 6 + byte_count) {
    return exception_reply(fc, exception_code::kIllegalDataValue);
  }
  if (!tmd::inside_block(address, count)) {
    return exception_reply(fc, exception_code::kIllegalDataAddress);
  }
  std::vector<std::uint16_t> values;
  for (int i = 0; i < count; ++i) {
    values.push_back(static_cast<std::uint16_t>(word_at(request, 6 + 2 * i)));
  }
  model_.write(address, values);
  Pdu reply{fc};
  append_word(reply, address);
  // Here the switch changes the reported count only, 2 registers being confirmed as 3; the values
  // were stored as sent.
  append_word(reply, count + (wrong_echo_ ? 1 : 0));
  return reply;
}

}  // namespace simulator
