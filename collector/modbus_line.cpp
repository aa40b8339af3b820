#include "collector/modbus_line.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::duration<double> kFirstBackoff{0.2};

bool is_exception(int error) { return error > MODBUS_ENOBASE && error <= EMBXGTAR; }

// A late reply to an abandoned request must not pass for the next one's:
// after a time-out or a garbled frame the line is given one more time-out
// to fall quiet before it is flushed.
bool line_may_carry_late_reply(int error) {
  return error == ETIMEDOUT || error == EMBBADCRC || error == EMBBADDATA || error == EMBMDATA ||
         error == EMBBADSLAVE;
}

void put_word(std::vector<std::uint8_t>& frame, int word) {
  frame.push_back(static_cast<std::uint8_t>(word >> 8 & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

int word_at(const std::uint8_t* bytes) { return bytes[0] << 8 | bytes[1]; }

}  // namespace

ModbusLine::ModbusLine(const LineConfig& config)
    : config_(config), name_(config.describe()), backoff_(kFirstBackoff) {}

ModbusLine::~ModbusLine() { disconnect(); }

void ModbusLine::disconnect() {
  if (ctx_ == nullptr) return;
  modbus_close(ctx_);
  modbus_free(ctx_);
  ctx_ = nullptr;
  connected_ = false;
}

// Reconnection backs off from 0.2 s, doubling up to reconnect_max_s, so a
// dead line costs little; any success starts the back-off again.
bool ModbusLine::connect(std::string& error) {
  if (connected_) return true;
  const auto now = Clock::now();
  if (now < next_attempt_) {
    char text[64];
    std::snprintf(text, sizeof text, "line down, next connection attempt in %.1f s",
                  std::chrono::duration<double>(next_attempt_ - now).count());
    error = text + (" (" + last_connect_error_ + ")");
    return false;
  }
  if (config_.kind == LineConfig::Kind::kTcp) {
    ctx_ = modbus_new_tcp_pi(config_.host.c_str(), std::to_string(config_.port).c_str());
  } else {
    ctx_ = modbus_new_rtu(config_.device.c_str(), baud_, config_.parity, config_.data_bits,
                          config_.stop_bits);
  }
  if (ctx_ != nullptr) {
    const int ms = config_.timeout_ms;
    modbus_set_response_timeout(ctx_, ms / 1000, (ms % 1000) * 1000);
  }
  const char* failed_step =
      ctx_ == nullptr || modbus_connect(ctx_) != 0 ? "cannot connect" : nullptr;
  // The transmitter switching is set on the open port.
  if (failed_step == nullptr && config_.kind == LineConfig::Kind::kRtu && config_.rs485 &&
      modbus_rtu_set_serial_mode(ctx_, MODBUS_RTU_RS485) != 0) {
    failed_step = "cannot switch the port to RS-485";
  }
  if (failed_step != nullptr) {
    last_connect_error_ = std::string(failed_step) + ": " + modbus_strerror(errno);
    error = last_connect_error_;
    if (ctx_ != nullptr) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
    ctx_ = nullptr;
    next_attempt_ = now + std::chrono::duration_cast<Clock::duration>(backoff_);
    backoff_ = std::min(backoff_ * 2, std::chrono::duration<double>(config_.reconnect_max_s));
    return false;
  }
  connected_ = true;
  backoff_ = kFirstBackoff;
  modbus_flush(ctx_);
  return true;
}

void ModbusLine::flush() {
  if (connected_) modbus_flush(ctx_);
}

// A TCP connection in doubt is dropped and made again; a serial port stays
// open unless the port itself failed, since closing it loses nothing that a
// flush does not.
Reply ModbusLine::failed() {
  const int error = errno;
  Reply reply;
  reply.error = modbus_strerror(error);
  if (is_exception(error)) return reply;
  if (config_.kind == LineConfig::Kind::kTcp) {
    disconnect();
  } else if (line_may_carry_late_reply(error)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(config_.timeout_ms));
    modbus_flush(ctx_);
  } else {
    disconnect();
  }
  return reply;
}

Reply ModbusLine::read_registers(int unit, int address, int count) {
  Reply reply;
  if (!connect(reply.error)) return reply;
  modbus_set_slave(ctx_, unit);
  reply.words.resize(static_cast<std::size_t>(count));
  if (modbus_read_registers(ctx_, address, count, reply.words.data()) != count) {
    return failed();
  }
  reply.ok = true;
  return reply;
}

// libmodbus's own write calls compare the echo themselves and report a
// wrong one only as an error; sent raw, the echo reaches the driver as the
// instrument gave it, and the driver decides whether it confirms the write.
Reply ModbusLine::write_register(int unit, int address, std::uint16_t value) {
  std::vector<std::uint8_t> request{static_cast<std::uint8_t>(unit),
                                    MODBUS_FC_WRITE_SINGLE_REGISTER};
  put_word(request, address);
  put_word(request, value);
  return write_raw(unit, request);
}

Reply ModbusLine::write_registers(int unit, int address, const std::vector<std::uint16_t>& values) {
  std::vector<std::uint8_t> request{static_cast<std::uint8_t>(unit),
                                    MODBUS_FC_WRITE_MULTIPLE_REGISTERS};
  put_word(request, address);
  put_word(request, static_cast<int>(values.size()));
  request.push_back(static_cast<std::uint8_t>(2 * values.size()));
  for (const std::uint16_t value : values) put_word(request, value);
  return write_raw(unit, request);
}

Reply ModbusLine::write_raw(int unit, const std::vector<std::uint8_t>& request) {
  Reply reply;
  if (!connect(reply.error)) return reply;
  modbus_set_slave(ctx_, unit);
  if (modbus_send_raw_request(ctx_, request.data(), static_cast<int>(request.size())) < 0) {
    return failed();
  }
  std::uint8_t answer[MODBUS_MAX_ADU_LENGTH];
  const int length = modbus_receive_confirmation(ctx_, answer);
  if (length <= 0) {
    if (length == 0) errno = EMBBADSLAVE;
    return failed();
  }
  // The unit id is the header's last byte, in RTU and TCP framing alike.
  const int header = modbus_get_header_length(ctx_);
  if (answer[header - 1] != unit) {
    errno = EMBBADSLAVE;
    return failed();
  }
  const std::uint8_t function = answer[header];
  if (function == (request[1] | 0x80) && length > header + 1) {
    errno = MODBUS_ENOBASE + answer[header + 1];
    return failed();
  }
  if (function != request[1] || length < header + 5) {
    errno = EMBBADDATA;
    return failed();
  }
  // Single write: the echoed value. Multiple write: the function code, as
  // the driver checks it, then the echoed count.
  const int echoed = word_at(&answer[header + 3]);
  if (function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
    reply.words = {static_cast<std::uint16_t>(echoed)};
  } else {
    reply.words = {static_cast<std::uint16_t>(function), static_cast<std::uint16_t>(echoed)};
  }
  reply.ok = true;
  return reply;
}

}  // namespace collector
