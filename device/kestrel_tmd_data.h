// The record of one poll round. It is handed to the collector, stored as
// history and restored from the cache byte for byte, so its layout is a file
// format: packed to 331 bytes, little-endian, no trailing alignment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/interface.h"
#include "host/host_types.h"

#pragma pack(push, 1)
struct KESTREL_TMD_Data_t {
  std::uint32_t data_id;
  std::int16_t channel[tmd::kChannels][tmd::kPointsPerChannel];
  TTime update_time;
};
#pragma pack(pop)

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "stored records are little-endian and are written in native order");
static_assert(sizeof(KESTREL_TMD_Data_t) == 331 && sizeof(KESTREL_TMD_Data_t) == tmd::kRecordSize,
              "records are exactly 331 bytes");
static_assert(offsetof(KESTREL_TMD_Data_t, data_id) == tmd::kDataIdOffset, "data_id at 0");
static_assert(offsetof(KESTREL_TMD_Data_t, channel) == tmd::block_offset(1), "channel 1 at 4");
static_assert(offsetof(KESTREL_TMD_Data_t, channel) + sizeof(std::int16_t) * 10 * 15 ==
                  tmd::block_offset(16),
              "channel 16 at 304");
static_assert(offsetof(KESTREL_TMD_Data_t, update_time) == 324 &&
                  offsetof(KESTREL_TMD_Data_t, update_time) == tmd::kUpdateTimeOffset,
              "update time at 324");
static_assert(offsetof(KESTREL_TMD_Data_t, update_time) + offsetof(TTime, month) == 326, "month");
static_assert(offsetof(KESTREL_TMD_Data_t, update_time) + offsetof(TTime, day) == 327, "day");
static_assert(offsetof(KESTREL_TMD_Data_t, update_time) + offsetof(TTime, hour) == 328, "hour");
static_assert(offsetof(KESTREL_TMD_Data_t, update_time) + offsetof(TTime, minute) == 329, "minute");
static_assert(offsetof(KESTREL_TMD_Data_t, update_time) + offsetof(TTime, second) == 330, "second");
