#include "collector/common/record.h"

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

std::int16_t record_point(const RecordBytes& record, int channel, int point) {
  return as_record(record).channel[channel - 1][point - 1];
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
