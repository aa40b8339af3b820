// Small types of the collector framework shared by its device classes.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <string>

// Threshold request queued by the framework's own operations during a round
// and evaluated in one batch when the round ends.
struct rule_value {
  std::string signal_id;
  std::string signal_name;
  float value = 0.0f;
  int level = 0;
};

enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

// Controller that owns a serial line; devices on the line hold a weak
// reference to it.
class SMDController;

#pragma pack(push, 1)
// Calendar form in which the framework stamps records: little-endian year,
// then one byte per field.
struct TTime {
  std::uint16_t year;
  std::uint8_t month;
  std::uint8_t day;
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
};
#pragma pack(pop)
static_assert(sizeof(TTime) == 7, "the calendar form is 7 bytes on the wire");

TTime get_ttime(boost::posix_time::ptime time);
