#include "collector/common/record.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "device/kestrel_tmd_data.h"

namespace collector {
namespace {

KESTREL_TMD_Data_t as_record(const RecordBytes& record) {
  KESTREL_TMD_Data_t data{};
  std::memcpy(&data, record.data(), sizeof data);
  return data;
}

}  // namespace

bool is_record(const RecordBytes& record) { return record.size() == sizeof(KESTREL_TMD_Data_t); }

// The point alone is copied out, not the record: a table reads 160 of them.
std::int16_t record_point(const RecordBytes& record, int channel, int point) {
  std::int16_t value = 0;
  const auto index = static_cast<std::size_t>(channel - 1) * tmd::kPointsPerChannel +
                     static_cast<std::size_t>(point - 1);
  std::memcpy(&value, record.data() + offsetof(KESTREL_TMD_Data_t, channel) + index * sizeof value,
              sizeof value);
  return value;
}

std::string record_time(const RecordBytes& record) {
  const TTime t = as_record(record).update_time;
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{t.year},
                unsigned{t.month}, unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute},
                unsigned{t.second});
  return text;
}

std::string hex(const RecordBytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  // Sized first: a round's record is 662 digits, each pushed a check of
  // its own.
  std::string text(2 * bytes.size(), '0');
  char* digit = text.data();
  for (const unsigned char byte : bytes) {
    *digit++ = kDigits[byte >> 4];
    *digit++ = kDigits[byte & 0xF];
  }
  return text;
}

}  // namespace collector
