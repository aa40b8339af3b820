// The 331-byte record of one round, read back as the tests check it: data
// id, 16 blocks of 10 points, the update time.
//
// The tests keep their own literal numbers for the record's layout and for
// the control codes on purpose: they are an expectation of their own of what
// device/interface.h says, not a copy of it, so that a wrong number there
// fails here. The fuzz targets and the benchmarks, which check no layout,
// use device/interface.h and device/register_map.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace harness {

constexpr int kChannels = 16;
constexpr int kPoints = 10;
constexpr std::size_t kRecordSize = 331;

// Raw points, indexed [channel - 1][point - 1].
using Blocks = std::array<std::array<std::int16_t, kPoints>, kChannels>;

// Point `point` (from 1) of channel `channel` (from 1).
std::int16_t record_point(const std::vector<unsigned char>& record, int channel, int point);
// Every block; all zeros for a record that is not 331 bytes.
Blocks record_blocks(const std::vector<unsigned char>& record);
// 0 for a record shorter than its data id.
std::uint32_t record_data_id(const std::vector<unsigned char>& record);
// The update time's bytes: year (little-endian), month, day, hour, minute,
// second; empty for a record too short to hold them.
std::vector<unsigned char> record_stamp(const std::vector<unsigned char>& record);
// The update time as the view writes it: "2024-3-5 7:4:9".
std::string record_time_text(const std::vector<unsigned char>& record);

}  // namespace harness
