// How long Modbus RTU keeps a serial line busy: the line's framing, the
// frames of one poll round, and the rule that times them. The instrument's
// own turnaround is not counted, so a real line is slower still.
#pragma once

#include "device/register_map.h"

namespace tmd::rtu {

// How the line frames characters and frames.
struct Framing {
  double bits_per_char;          // start, 8 data, parity (or a second stop), stop
  double silence_chars;          // character times of silence before each frame
  int fixed_silence_above_baud;  // faster lines keep a fixed silence instead
  double fixed_silence_ns;
};

inline constexpr Framing kFraming{11, 3.5, 19200, 1.75e6};

// A round's reads, each a request and its reply.
struct RoundFrames {
  int reads;
  int request_bytes;
  int reply_bytes;
};

// Reading holding registers: address, function, first register, count and
// CRC ask; address, function, byte count, the registers and CRC answer.
inline constexpr int kReadRequestBytes = 1 + 1 + 2 + 2 + 2;
constexpr int read_reply_bytes(int registers) { return 1 + 1 + 1 + 2 * registers + 2; }

// One read of each channel's block.
inline constexpr RoundFrames kPollRound{tmd::kChannels, kReadRequestBytes,
                                        read_reply_bytes(tmd::kPointsPerChannel)};

constexpr double char_ns(const Framing& line, int baud) { return line.bits_per_char / baud * 1e9; }

constexpr double silence_ns(const Framing& line, int baud) {
  return baud > line.fixed_silence_above_baud ? line.fixed_silence_ns
                                              : line.silence_chars * char_ns(line, baud);
}

// A frame's characters and the silence before it.
constexpr double frame_ns(const Framing& line, int baud, int bytes) {
  return bytes * char_ns(line, baud) + silence_ns(line, baud);
}

// The wire-time floor of a round.
constexpr double round_ns(const Framing& line, int baud, const RoundFrames& round) {
  return round.reads *
         (frame_ns(line, baud, round.request_bytes) + frame_ns(line, baud, round.reply_bytes));
}

namespace detail {
constexpr bool near(double value, double expected) {
  return value > expected * (1 - 1e-9) && value < expected * (1 + 1e-9);
}
}  // namespace detail

// At 9600 baud a read is 8 + 25 characters and 2 x 3.5 of silence, 440
// bits; above 19200 the silence is 1.75 ms whatever the speed.
static_assert(kPollRound.reply_bytes == 25, "a block of 10 registers");
static_assert(detail::near(round_ns(kFraming, 9600, kPollRound), 16 * 440 / 9600.0 * 1e9),
              "9600 baud");
static_assert(detail::near(round_ns(kFraming, 115200, kPollRound),
                           16 * (363 / 115200.0 * 1e9 + 3.5e6)),
              "115200 baud");

}  // namespace tmd::rtu
