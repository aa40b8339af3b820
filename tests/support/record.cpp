/*
 * Decodes a record's points and id in host byte order, with memcpy because offsets in a byte
 * vector need not be aligned for wider types, and turns its trailing time bytes into text.
 */
#include "tests/support/record.h"

#include <cstring>

namespace harness {
namespace {

// 4 bytes of id plus 16 blocks of 20 bytes make 324; the seven bytes after it end the record at
// 331.
constexpr std::size_t kStampOffset = 324;

std::size_t point_offset(int channel, int point) {
  // Channel 16, point 10 gives 4 + 300 + 18 = 322, the last two bytes before the stamp.
  return 4 + 20 * (channel - 1) + 2 * (point - 1);
}

}  // namespace

std::int16_t record_point(const std::vector<unsigned char>& record, int channel, int point) {
  std::int16_t value;
  std::memcpy(&value, record.data() + point_offset(channel, point), sizeof value);
  return value;
}

Blocks record_blocks(const std::vector<unsigned char>& record) {
  Blocks blocks{};
  if (record.size() != kRecordSize) return blocks;
  for (int c = 1; c <= kChannels; ++c) {
    for (int p = 1; p <= kPoints; ++p) blocks[c - 1][p - 1] = record_point(record, c, p);
  }
  return blocks;
}

std::uint32_t record_data_id(const std::vector<unsigned char>& record) {
  std::uint32_t id = 0;
  if (record.size() >= sizeof id) std::memcpy(&id, record.data(), sizeof id);
  return id;
}

std::vector<unsigned char> record_stamp(const std::vector<unsigned char>& record) {
  if (record.size() < kStampOffset) return {};
  return std::vector<unsigned char>(record.begin() + kStampOffset, record.end());
}

std::string record_time_text(const std::vector<unsigned char>& record) {
  const auto stamp = record_stamp(record);
  if (stamp.size() < 7) return {};
  // The bytes E8 07 give 232 + 7 * 256 = 2024.
  const unsigned year = stamp[0] | stamp[1] << 8;
  return std::to_string(year) + "-" + std::to_string(stamp[2]) + "-" + std::to_string(stamp[3]) +
         " " + std::to_string(stamp[4]) + ":" + std::to_string(stamp[5]) + ":" +
         std::to_string(stamp[6]);
}

}  // namespace harness
