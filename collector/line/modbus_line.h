// One Modbus line of the collector (a serial port, or a TCP connection to an
// instrument or gateway, each a transport of its own) on libmodbus.
// Requests run one at a time on the line's own thread; several units may
// share it. Every wait of the line ends at once on a stop request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/common/stop_signal.h"
#include "collector/line/line_stats.h"
#include "collector/line/link_config.h"

namespace collector {

class Transport;

// Why a request failed, as far as its unit is concerned.
enum class Fault {
  kNone,
  // The unit answered with an exception: it is alive.
  kException,
  // No reply in time, a reply with a wrong checksum, a garbled frame, or
  // the port failing under the request: the unit may be dead.
  kTimeout,
  kChecksum,
  kIo,
  // No request went out: the line could not be opened or is waiting to
  // try again.
  kNoLine,
};

struct Reply {
  bool ok = false;
  Fault fault = Fault::kNone;
  // The stop request cut the request short: no fault of the line's.
  bool stopped = false;
  // Register words for a read; for a write, what the instrument echoed:
  // the value of a single write, or 16 and the count of a multiple write.
  std::vector<std::uint16_t> words;
  std::string error;
};

class ModbusLine {
 public:
  ModbusLine(const LinkConfig& config, const StopSignal& stop);
  // On a transport of the caller's in place of the one of the link's kind.
  ModbusLine(const LinkConfig& config, std::unique_ptr<Transport> transport);
  ~ModbusLine();
  ModbusLine(const ModbusLine&) = delete;
  ModbusLine& operator=(const ModbusLine&) = delete;

  // The serial line runs at the instrument's speed, which the driver knows.
  void set_baud(int baud);
  const std::string& name() const { return name_; }

  Reply read_registers(int unit, int address, int count);
  Reply write_register(int unit, int address, std::uint16_t value);
  Reply write_registers(int unit, int address, const std::vector<std::uint16_t>& values);
  // Drops whatever a late or stray reply left in the line.
  void flush();
  // Kept by the line's own thread only.
  LineStats& stats() { return stats_; }
  // The wait before the next connection attempt, while the line is down;
  // 0 while it is connected. From the line's own thread.
  double backoff_s() const { return connected_ ? 0 : waiting_.count(); }

 private:
  using Frame = std::vector<std::uint8_t>;

  // The failed reply when the line cannot be used, else none.
  std::optional<Reply> connect();
  Reply line_down(const std::string& why, std::chrono::steady_clock::time_point attempted);
  void disconnect();

  // Sends the request (unit id, function code, data) and waits for its
  // reply; `answer` receives the reply from its function code on. The
  // failed reply, else none.
  std::optional<Reply> transact(const Frame& request, Frame& answer);
  std::optional<Reply> exchange(const Frame& request, Frame& answer);
  Reply write_raw(const Frame& request);
  Reply failed(int error);
  Reply exception_reply(int code);
  Counters& counters() { return stats_.unit(unit_).counters; }

  const LinkConfig& config_;
  std::string name_;
  std::unique_ptr<Transport> transport_;
  bool connected_ = false;
  bool ever_connected_ = false;
  // The unit of the request in hand, or of the last one.
  int unit_ = 0;
  LineStats stats_;
  std::chrono::steady_clock::time_point next_attempt_{};
  std::chrono::duration<double> backoff_;
  // The back-off the line is in since its last failed attempt.
  std::chrono::duration<double> waiting_{0};
  std::string last_connect_error_;
  // A read's request and every reply are framed in buffers kept from one
  // request to the next: a round's sixteen reads allocate for neither.
  Frame read_request_;
  Frame answer_;
};

}  // namespace collector
