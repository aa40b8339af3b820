// Register map of the temperature monitor: 16 channels of 10 points, one
// signed 16-bit register per point in hundredths of a degree. Channel c's
// points are registers c*256+1 .. c*256+10; the registers between two
// channels' blocks are never read.
#pragma once

#include <optional>
#include <string>

namespace tmd {

constexpr int kChannels = 16;
constexpr int kPointsPerChannel = 10;
constexpr int kPoints = kChannels * kPointsPerChannel;
constexpr int kChannelStride = 256;

// Tags of the poll sequence: while waiting for channel c's reply the device
// holds tag 10 + c. A register write waits under its control code.
constexpr int kFirstReadTag = 11;
constexpr int kLastReadTag = kFirstReadTag + kChannels - 1;

constexpr int start_register(int channel) { return channel * kChannelStride + 1; }
constexpr int point_register(int channel, int point) { return start_register(channel) + point - 1; }
constexpr int read_tag(int channel) { return 10 + channel; }
constexpr int channel_of_tag(int tag) { return tag - 10; }
constexpr bool is_read_tag(int tag) { return tag >= kFirstReadTag && tag <= kLastReadTag; }

// The reverse rule: the channel and point (both from 1) of a register, when
// it is one of the 160.
struct PointAddress {
  int channel;
  int point;
};
constexpr std::optional<PointAddress> point_at(int address) {
  const int channel = address / kChannelStride;
  const int point = address % kChannelStride;
  if (channel < 1 || channel > kChannels || point < 1 || point > kPointsPerChannel) return {};
  return PointAddress{channel, point};
}

// True when [address, address + count) lies inside one channel's block.
constexpr bool inside_block(int address, int count) {
  const auto first = point_at(address);
  return count >= 1 && first && first->point + count - 1 <= kPointsPerChannel;
}

// Name of point p of channel c in the Json view and in model files:
// 通道<c>温度<p>, both numbers in decimal without leading zeros.
inline std::string point_name(int channel, int point) {
  return "通道" + std::to_string(channel) + "温度" + std::to_string(point);
}

static_assert(start_register(1) == 0x0101 && start_register(16) == 0x1001, "register map");
static_assert(point_register(16, 10) == 0x100A, "channel 16's last point");
static_assert(point_at(0x0A05)->channel == 10 && point_at(0x0A05)->point == 5, "reverse rule");
static_assert(!point_at(0x0100) && !point_at(0x010B) && !point_at(0x1101), "between the blocks");
static_assert(inside_block(0x0101, 10) && !inside_block(0x0102, 10), "one block at a time");

}  // namespace tmd
