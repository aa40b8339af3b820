// Register map of the temperature monitor: 16 channels of 10 points, one
// signed 16-bit register per point in hundredths of a degree. Channel c's
// points are registers c*256+1 .. c*256+10; the registers between two
// channels' blocks are never read.
#pragma once

#include <cstddef>
#include <string>

namespace tmd {

constexpr int kChannels = 16;
constexpr int kPointsPerChannel = 10;
constexpr int kBlockBytes = kPointsPerChannel * 2;
constexpr std::size_t kRecordSize = 331;

// Tags of the poll sequence: while waiting for channel c's reply the device
// holds tag 10 + c.
constexpr int kFirstReadTag = 11;
constexpr int kLastReadTag = kFirstReadTag + kChannels - 1;
constexpr int kWriteSingleTag = 206;
constexpr int kWriteMultipleTag = 210;

constexpr int start_register(int channel) { return channel * 256 + 1; }
constexpr int read_tag(int channel) { return 10 + channel; }
constexpr int channel_of_tag(int tag) { return tag - 10; }
constexpr std::size_t block_offset(int channel) { return 4 + kBlockBytes * (channel - 1); }
constexpr bool is_read_tag(int tag) { return tag >= kFirstReadTag && tag <= kLastReadTag; }

// Name of point p of channel c in the Json view and in model files:
// 通道<c>温度<p>, both numbers in decimal without leading zeros.
inline std::string point_name(int channel, int point) {
  return "通道" + std::to_string(channel) + "温度" + std::to_string(point);
}

static_assert(start_register(1) == 0x0101 && start_register(16) == 0x1001, "register map");
static_assert(block_offset(16) == 304, "channel 16's block ends at 323");

}  // namespace tmd
