#include "collector/line/modbus_line.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "collector/line/rtu_transport.h"
#include "collector/line/tcp_transport.h"
#include "collector/line/transport.h"

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;
using Step = Transport::Step;

constexpr std::chrono::duration<double> kFirstBackoff{0.2};
// The one place that knows the transports by name.
std::unique_ptr<Transport> make_transport(const LinkConfig& config, const StopSignal& stop) {
  if (config.kind == LinkConfig::Kind::kTcp) return std::make_unique<TcpTransport>(config, stop);
  return std::make_unique<RtuTransport>(config, stop);
}

Reply cut_short() {
  Reply reply;
  reply.stopped = true;
  reply.error = "stopped";
  return reply;
}

Fault fault_of(int error) {
  if (error == ETIMEDOUT) return Fault::kTimeout;
  if (error == EMBBADCRC) return Fault::kChecksum;
  return Fault::kIo;
}

}  // namespace

ModbusLine::ModbusLine(const LinkConfig& config, const StopSignal& stop)
    : ModbusLine(config, make_transport(config, stop)) {}

ModbusLine::ModbusLine(const LinkConfig& config, std::unique_ptr<Transport> transport)
    : config_(config),
      name_(config.describe()),
      transport_(std::move(transport)),
      backoff_(kFirstBackoff) {}

ModbusLine::~ModbusLine() = default;

void ModbusLine::set_baud(int baud) { transport_->set_baud(baud); }

void ModbusLine::disconnect() {
  transport_->close();
  connected_ = false;
}

// Reconnection backs off from 0.2 s, doubling up to reconnect_max_s, so a
// dead line costs little; any success starts the back-off again.
std::optional<Reply> ModbusLine::connect() {
  if (connected_) return std::nullopt;
  const auto now = Clock::now();
  if (now < next_attempt_) {
    char text[64];
    std::snprintf(text, sizeof text, "line down, next connection attempt in %.1f s",
                  std::chrono::duration<double>(next_attempt_ - now).count());
    Reply reply;
    reply.fault = Fault::kNoLine;
    reply.error = text + (" (" + last_connect_error_ + ")");
    return reply;
  }
  std::string error;
  const Step step = transport_->open(error);
  if (step == Step::kStopped) return cut_short();
  if (step == Step::kFailed) return line_down(error, now);
  connected_ = true;
  if (ever_connected_) ++counters().reconnects;
  ever_connected_ = true;
  backoff_ = kFirstBackoff;
  return std::nullopt;
}

Reply ModbusLine::line_down(const std::string& why, Clock::time_point attempted) {
  last_connect_error_ = why;
  next_attempt_ = attempted + std::chrono::duration_cast<Clock::duration>(backoff_);
  waiting_ = backoff_;
  backoff_ = std::min(backoff_ * 2, std::chrono::duration<double>(config_.reconnect_max_s));
  Reply reply;
  reply.fault = Fault::kNoLine;
  reply.error = why;
  return reply;
}

// What the line held is counted against the last request's unit.
void ModbusLine::flush() {
  if (connected_) counters().late_bytes_discarded += transport_->discard_pending();
}

Reply ModbusLine::failed(int error) {
  Reply reply;
  reply.fault = fault_of(error);
  reply.error = modbus_strerror(error);
  if (reply.fault == Fault::kTimeout) ++counters().timeouts;
  if (reply.fault == Fault::kChecksum) ++counters().checksum_errors;
  long discarded = 0;
  if (transport_->settle_after(error, discarded)) {
    counters().late_bytes_discarded += discarded;
  } else {
    disconnect();
  }
  return reply;
}

std::optional<Reply> ModbusLine::transact(const Frame& request, Frame& answer) {
  if (!transport_->wait_to_send()) return cut_short();
  auto failure = exchange(request, answer);
  transport_->exchange_ended();
  return failure;
}

std::optional<Reply> ModbusLine::exchange(const Frame& request, Frame& answer) {
  const int unit = request[0];
  unit_ = unit;
  if (auto failure = connect()) return failure;
  ++counters().requests;
  int error = 0;
  if (!transport_->send(request, error)) return failed(error);
  std::uint8_t from = 0;
  switch (transport_->receive(from, answer, error)) {
    case Step::kStopped:
      return cut_short();
    case Step::kFailed:
      return failed(error);
    case Step::kDone:
      break;
  }
  if (from != unit) return failed(EMBBADSLAVE);
  const std::uint8_t function = answer[0];
  if (function == (request[1] | 0x80) && answer.size() > 1) return exception_reply(answer[1]);
  if (function != request[1]) return failed(EMBBADDATA);
  ++counters().replies;
  return std::nullopt;
}

// The unit is alive and the line in order: only the request failed.
Reply ModbusLine::exception_reply(int code) {
  ++counters().replies;
  ++counters().exceptions[code];
  Reply reply;
  reply.fault = Fault::kException;
  reply.error = modbus_strerror(MODBUS_ENOBASE + code);
  return reply;
}

Reply ModbusLine::read_registers(int unit, int address, int count) {
  if (count < 1 || count > MODBUS_MAX_READ_REGISTERS) return failed(EMBMDATA);
  Frame& request = read_request_;
  request.clear();
  request.push_back(static_cast<std::uint8_t>(unit));
  request.push_back(MODBUS_FC_READ_HOLDING_REGISTERS);
  put_word(request, address);
  put_word(request, count);
  const Frame& answer = answer_;
  if (auto failure = transact(request, answer_)) return *failure;
  // The function code, the byte count, the words.
  const auto bytes = static_cast<std::size_t>(2 * count);
  if (answer.size() != 2 + bytes || answer[1] != bytes) return failed(EMBBADDATA);
  Reply reply;
  reply.words.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < bytes; i += 2) {
    reply.words.push_back(static_cast<std::uint16_t>(word_at(&answer[2 + i])));
  }
  reply.ok = true;
  return reply;
}

// libmodbus's own write calls compare the echo themselves and report a
// wrong one only as an error; sent raw, the echo reaches the driver as the
// instrument gave it, and the driver decides whether it confirms the write.
Reply ModbusLine::write_register(int unit, int address, std::uint16_t value) {
  Frame request{static_cast<std::uint8_t>(unit), MODBUS_FC_WRITE_SINGLE_REGISTER};
  put_word(request, address);
  put_word(request, value);
  return write_raw(request);
}

Reply ModbusLine::write_registers(int unit, int address, const std::vector<std::uint16_t>& values) {
  Frame request{static_cast<std::uint8_t>(unit), MODBUS_FC_WRITE_MULTIPLE_REGISTERS};
  put_word(request, address);
  put_word(request, static_cast<int>(values.size()));
  request.push_back(static_cast<std::uint8_t>(2 * values.size()));
  for (const std::uint16_t value : values) put_word(request, value);
  return write_raw(request);
}

// Single write: the echoed value. Multiple write: the function code, as the
// driver checks it, then the echoed count.
Reply ModbusLine::write_raw(const Frame& request) {
  const Frame& answer = answer_;
  if (auto failure = transact(request, answer_)) return *failure;
  // The function code, the address, the value or count.
  if (answer.size() < 5) return failed(EMBBADDATA);
  const auto echoed = static_cast<std::uint16_t>(word_at(&answer[3]));
  const std::uint8_t function = answer[0];
  // The echo repeats the address and the value, or the count, as sent.
  if (!std::equal(request.begin() + 2, request.begin() + 6, answer.begin() + 1)) {
    ++counters().echoes_not_confirmed;
  }
  Reply reply;
  if (function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
    reply.words = {echoed};
  } else {
    reply.words = {function, echoed};
  }
  reply.ok = true;
  return reply;
}

}  // namespace collector
