#include "unidata/ao_report.h"

#include <ctime>

namespace unidata {

std::optional<std::string> ao_signal_id(const std::string& signal_id) {
  if (signal_id.size() < 9) return std::nullopt;
  std::string ao = signal_id;
  ao[3] = '6';
  ao[8] = '1';
  return ao;
}

namespace {

bool outside_absolute_band(const SMDVDevice::BAOSetting& s, float value) {
  return value > s.last_report_value + s.abs_band || value < s.last_report_value - s.abs_band;
}

// Multiplied first, divided second: the bounds must round as the
// collector's own do.
bool outside_percentage_band(const SMDVDevice::BAOSetting& s, float value) {
  const float upper = s.last_report_value * (s.pct_band + 100.0f) / 100.0f;
  const float lower = s.last_report_value * (100.0f - s.pct_band) / 100.0f;
  return value > upper || value < lower;
}

// The clock goes through single precision, which at present-day times holds
// whole multiples of 128 seconds: the period is resolved to that step.
bool period_elapsed(const SMDVDevice::BAOSetting& s) {
  const float now = static_cast<float>(std::time(nullptr));
  return now > static_cast<float>(s.last_report_time) + s.period_minutes * 60.0f;
}

}  // namespace

bool report_due(const SMDVDevice::BAOSetting& setting, float value) {
  bool hit = false;
  if (setting.abs_enable && outside_absolute_band(setting, value)) hit = true;
  if (setting.pct_enable && outside_percentage_band(setting, value)) hit = true;
  if (setting.period_enable && period_elapsed(setting)) hit = true;
  return hit;
}

}  // namespace unidata
