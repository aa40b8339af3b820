// The link under a Modbus line: a TCP connection or a serial port, each in
// a file of its own. The line keeps what both share (connecting and its
// back-off, the counters, what a reply means); a transport keeps its
// framing, its timing and what it remembers from one request to the next.
// Errors are libmodbus's error numbers, as modbus_strerror names them.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "collector/common/stop_signal.h"

namespace collector {

class Transport {
 public:
  using Frame = std::vector<std::uint8_t>;
  enum class Step { kDone, kFailed, kStopped };

  virtual ~Transport() = default;

  // The serial line runs at the instrument's speed, which the driver knows.
  virtual void set_baud(int baud) = 0;
  // On failure `error` says why, as the line's log shows it.
  virtual Step open(std::string& error) = 0;
  virtual void close() = 0;

  // Waits until the link may carry the next request: false when a stop came
  // first.
  virtual bool wait_to_send() = 0;
  // Frames and sends a request (unit id, function code, data).
  virtual bool send(const Frame& request, int& error) = 0;
  // Waits for the reply to the request sent last, and gives the unit it came
  // from and its PDU (from the function code on), its framing checked.
  virtual Step receive(std::uint8_t& unit, Frame& pdu, int& error) = 0;
  // The request's exchange is over, whatever its outcome.
  virtual void exchange_ended() = 0;

  // Drops what the link holds unread, and says how many bytes that was.
  virtual long discard_pending() = 0;
  // After a request failed with `error`: false when the link is to be
  // closed; else `discarded` counts the bytes dropped while it fell quiet.
  virtual bool settle_after(int error, long& discarded) = 0;
};

// A wait of the link, as the step it makes: one that timed out failed.
inline Transport::Step step_after(StopSignal::Wait wait, int& error) {
  switch (wait) {
    case StopSignal::Wait::kStopped:
      return Transport::Step::kStopped;
    case StopSignal::Wait::kTimedOut:
      error = ETIMEDOUT;
      return Transport::Step::kFailed;
    case StopSignal::Wait::kReady:
      break;
  }
  return Transport::Step::kDone;
}

// A Modbus word goes high byte first, in a frame's header and in its data.
inline void put_word(Transport::Frame& frame, int word) {
  frame.push_back(static_cast<std::uint8_t>(word >> 8 & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

inline int word_at(const std::uint8_t* bytes) { return bytes[0] << 8 | bytes[1]; }

}  // namespace collector
