// How Modbus RTU keeps a serial line busy: how long a character takes at a
// speed and framing, the silence that ends a frame, the frames of one poll
// round and the wire-time floor of that round. The simulator paces its
// replies by it, the collector leaves the silence by it and the benchmarks
// hold the collector's rounds against its floor.
#pragma once

#include "device/register_map.h"

namespace tmd::rtu {

// How the line frames a character: a start bit, the data bits, a parity
// bit unless the parity is N, the stop bits.
struct CharFormat {
  int data_bits;
  char parity;  // 'N', 'E' or 'O'
  int stop_bits;
};

// The instrument's line: 8 data bits, even parity, 1 stop bit.
inline constexpr CharFormat k8E1{8, 'E', 1};

constexpr int bits_per_char(const CharFormat& format) {
  return 1 + format.data_bits + (format.parity == 'N' ? 0 : 1) + format.stop_bits;
}

// 3.5 character times of silence end a frame; above 19200 baud the line
// keeps a fixed 1.75 ms instead.
inline constexpr double kSilenceChars = 3.5;
inline constexpr int kFixedSilenceAboveBaud = 19200;
inline constexpr double kFixedSilenceNs = 1.75e6;

constexpr double char_ns(const CharFormat& format, int baud) {
  return bits_per_char(format) * 1e9 / baud;
}

constexpr double silence_ns(const CharFormat& format, int baud) {
  return baud > kFixedSilenceAboveBaud ? kFixedSilenceNs : kSilenceChars * char_ns(format, baud);
}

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

// The wire-time floor of a round: each read's request and reply, the
// silence before each of them, and the instrument's turnaround between
// the request's silence and its reply.
constexpr double round_ns(const CharFormat& format, int baud, const RoundFrames& round,
                          double turnaround_ns) {
  const int chars = round.request_bytes + round.reply_bytes;
  return round.reads *
         (chars * char_ns(format, baud) + 2 * silence_ns(format, baud) + turnaround_ns);
}

namespace detail {
constexpr bool near(double value, double expected) {
  return value > expected * (1 - 1e-9) && value < expected * (1 + 1e-9);
}
}  // namespace detail

// At 9600 baud 8E1 a read is 8 + 25 characters and 2 x 3.5 of silence, 440
// bits; above 19200 the silence is 1.75 ms whatever the speed.
static_assert(kPollRound.reply_bytes == 25, "a block of 10 registers");
static_assert(bits_per_char(CharFormat{8, 'N', 1}) == 10 && bits_per_char(k8E1) == 11 &&
                  bits_per_char(CharFormat{8, 'N', 2}) == 11,
              "character framing");
static_assert(detail::near(round_ns(k8E1, 9600, kPollRound, 0), 16 * 440 / 9600.0 * 1e9),
              "9600 baud");
static_assert(detail::near(round_ns(k8E1, 115200, kPollRound, 2e6),
                           16 * (363 / 115200.0 * 1e9 + 3.5e6 + 2e6)),
              "115200 baud");

}  // namespace tmd::rtu
