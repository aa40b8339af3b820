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
  std::string text;
  text.reserve(2 * bytes.size());
  for (const unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

}  // namespace collector
