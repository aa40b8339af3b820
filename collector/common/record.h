// Reading the instrument's 331-byte record as the collector stores it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace collector {

using RecordBytes = std::vector<unsigned char>;

bool is_record(const RecordBytes& record);
// Raw point in hundredths of a degree; channel and point count from 1.
std::int16_t record_point(const RecordBytes& record, int channel, int point);
// "2024-03-05 07:04:09"
std::string record_time(const RecordBytes& record);
std::string hex(const RecordBytes& bytes);

}  // namespace collector
