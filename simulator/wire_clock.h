// The simulator's side of an RTU line on the wire's clock. A pty hands the
// master's request over at once and takes a reply as fast as it is
// written; a real line takes a character time for each byte. The clock
// takes a request to end its length in character times after its first
// byte arrived, waits the silence that ends a frame and the instrument's
// turnaround, and writes the reply byte by byte, each at the end of its
// slot. Deadlines are absolute (CLOCK_MONOTONIC), so that a late wake-up
// delays one byte and not every byte after it.
#pragma once

#include <cstdint>
#include <vector>

#include "modbus/rtu_line.h"

namespace simulator {

class WireClock {
 public:
  // Made on the thread that serves: it sleeps with the least timer slack.
  WireClock(int baud, const tmd::rtu::CharFormat& format, std::int64_t turnaround_ns);

  // Now on CLOCK_MONOTONIC, in nanoseconds.
  static std::int64_t now_ns();

  // When the request this process sees at `seen_ns` began: bytes already
  // waiting as the last reply's last byte went out began before it ended,
  // however late this process gets round to reading them. Once a request.
  std::int64_t take_request_start_ns(std::int64_t seen_ns);

  // How long after the end of the previous reply a request whose first
  // byte arrived at `first_byte_ns` began; negative before any reply.
  std::int64_t gap_after_reply_ns(std::int64_t first_byte_ns) const;
  // Whether that gap is shorter than the silence the line needs.
  bool breaks_silence(std::int64_t first_byte_ns) const;
  std::int64_t silence_ns() const { return silence_ns_; }

  // Writes `reply` to fd for a request of `request_bytes` whose first byte
  // arrived at `first_byte_ns`; a reply held back past its slot (a delay
  // fault) starts at once. False, with errno, when a write failed.
  bool send_reply(int fd, const std::vector<std::uint8_t>& reply, std::int64_t first_byte_ns,
                  std::size_t request_bytes);

 private:
  std::int64_t char_ns_;
  std::int64_t silence_ns_;
  std::int64_t turnaround_ns_;
  std::int64_t last_reply_end_ns_ = -1;
  bool request_waiting_at_reply_end_ = false;
};

}  // namespace simulator
