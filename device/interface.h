// What the driver and the collector agree on by number: the control codes
// of DeviceIoControl, the write results, the record's layout, the data type
// id of its hand-over and the age at which data no longer passes for
// current. The collector, the simulator, the fuzzers and the benchmarks use
// these; the unit tests keep their own literals as an independent check.
#pragma once

#include <cstddef>

#include "device/register_map.h"

namespace tmd {

// Control codes. A register write's reply is awaited under its code.
constexpr int kWriteSingle = 206;
constexpr int kWriteMultiple = 210;
constexpr int kJsonRequest = 310;
// Like 310, but in model-file mode the text is not screened.
constexpr int kJsonRequestUnscreenedInModelMode = 320;
constexpr int kExportJsonText = 801;
constexpr int kExportJsonAddress = 803;
// Any code the device does not handle itself is passed on to the collector
// with the last write's result in front of the output; this is the one the
// collector uses to read it back.
constexpr int kReadBackWriteResult = 802;

// The result of the last register write, as the read-back gives it.
constexpr int kWriteNoResult = -1;
constexpr int kWriteConfirmed = 1;
constexpr int kWriteNotConfirmed = 3;

// The record of one round: data id, the channels' blocks, update time.
constexpr std::size_t kRecordSize = 331;
constexpr std::size_t kDataIdOffset = 0;
constexpr int kBlockBytes = kPointsPerChannel * 2;
constexpr std::size_t block_offset(int channel) { return 4 + kBlockBytes * (channel - 1); }
constexpr std::size_t point_offset(int channel, int point) {
  return block_offset(channel) + 2 * (point - 1);
}
constexpr std::size_t kUpdateTimeOffset = block_offset(kChannels + 1);

// The collector receives the record under this data type id.
constexpr int kDataTypeId = 5156;

// Data this old, or older, no longer passes for a current reading.
constexpr long kStaleAfterSeconds = 61;

static_assert(block_offset(16) == 304 && kUpdateTimeOffset == 324,
              "channel 16's block ends at 323");

}  // namespace tmd
