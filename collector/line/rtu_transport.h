// A Modbus line over a serial port (RS-232, or RS-485 with the port's
// transmitter switching). libmodbus frames the requests and reads the
// replies; the line keeps the silence between frames. A serial line has one
// master: the port is held with an flock while it is open, and a second
// collector (a run or a write) is refused it; TIOCEXCL would not stop root.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "collector/common/file_lock.h"
#include "collector/common/stop_signal.h"
#include "collector/line/libmodbus_context.h"
#include "collector/line/link_config.h"
#include "collector/line/transport.h"

namespace collector {

class RtuTransport final : public Transport {
 public:
  RtuTransport(const LinkConfig& config, const StopSignal& stop);

  void set_baud(int baud) override { baud_ = baud; }
  Step open(std::string& error) override;
  void close() override;

  bool wait_to_send() override;
  bool send(const Frame& request, int& error) override;
  Step receive(std::uint8_t& unit, Frame& pdu, int& error) override;
  void exchange_ended() override;

  long discard_pending() override { return ctx_.flush(); }
  bool settle_after(int error, long& discarded) override;

 private:
  // The silence that ends a frame at the line's speed and framing.
  std::chrono::nanoseconds silence() const;
  long drain();
  // One master per serial line: false, with the reason, when another
  // process holds the port.
  bool claim_port(std::string& error);

  const LinkConfig& config_;
  const StopSignal& stop_;
  int baud_ = 9600;
  // Held while the port is open, and let go after libmodbus closed it.
  FileLock port_;
  LibmodbusContext ctx_;
  // The line's silence after its last reply ends here.
  std::chrono::steady_clock::time_point quiet_from_{};
};

}  // namespace collector
