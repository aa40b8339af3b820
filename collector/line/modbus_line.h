// One Modbus line of the collector (a serial port, or a TCP connection to an
// instrument or gateway) on libmodbus. Requests run one at a time on the
// line's own thread; several units may share it. Every wait of the line
// ends at once on a stop request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collector/common/stop_signal.h"
#include "collector/line/line_stats.h"
#include "collector/line/link_config.h"

typedef struct _modbus modbus_t;

namespace tcp_address {
struct Endpoint;
}

namespace collector {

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
  // Kept by the line's own thread only.
  LineStats& stats() { return stats_; }

 private:
  using Frame = std::vector<std::uint8_t>;
  enum class Step { kDone, kFailed, kStopped };

  // The failed reply when the line cannot be used, else none.
  std::optional<Reply> connect();
  Step open_tcp(std::string& error);
  Step open_rtu(std::string& error);
  Step connect_socket(int fd, const tcp_address::Endpoint& endpoint, int& error);
  Reply line_down(const std::string& why, std::chrono::steady_clock::time_point attempted);
  void disconnect();

  // Sends the request (unit id, function code, data) and waits for its
  // reply; `answer` receives the reply from its function code on. The
  // failed reply, else none. On a serial line the request waits for the
  // silence after the line's last traffic.
  std::optional<Reply> transact(const Frame& request, Frame& answer);
  std::optional<Reply> exchange(const Frame& request, Frame& answer);
  // False when a stop came first.
  bool leave_silence() const;
  // The silence that ends an RTU frame at the line's speed and framing.
  std::chrono::nanoseconds silence() const;
  void drain();
  bool send_request(const Frame& request);
  Step receive_tcp_reply(std::uint8_t* frame, int& length, int& error);
  Step fill(std::uint8_t* frame, std::size_t& have, std::size_t want, int& error);
  bool answers_this_request(const std::uint8_t* frame) const;
  Reply write_raw(const Frame& request);
  Reply failed(int error);
  Reply exception_reply(int code);
  // Flushes the line, counting what it held against the last request's
  // unit.
  void discard_pending_bytes();
  Counters& counters() { return stats_.unit(unit_).counters; }

  const LinkConfig& config_;
  const StopSignal& stop_;
  std::string name_;
  int baud_ = 9600;
  modbus_t* ctx_ = nullptr;
  bool connected_ = false;
  bool ever_connected_ = false;
  // The unit of the request in hand, or of the last one.
  int unit_ = 0;
  LineStats stats_;
  std::uint16_t transaction_ = 0;
  // Received on the TCP connection beyond the last reply.
  Frame unread_;
  std::chrono::steady_clock::time_point next_attempt_{};
  // A serial line's silence after its last reply ends here.
  std::chrono::steady_clock::time_point quiet_from_{};
  std::chrono::duration<double> backoff_;
  std::string last_connect_error_;
};

}  // namespace collector
