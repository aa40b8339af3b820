// "thresholdSetting" of a settings document: per threshold key, the signal
// name and the three-part alarm identity used by the threshold mode.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>

namespace unidata {

struct ThresholdTables {
  std::map<std::string, std::string>& mobile_ids;
  std::map<std::string, std::string>& signal_names;
  // The framework's own tables, only read here (a missing key reads as 0).
  std::map<std::string, int>& levels;
  std::map<std::string, float>& values;
};

// Json errors (a field that has no text form) pass to the caller; entries
// stored for earlier members stay.
void read_threshold_setting(const Json::Value& settings, std::uint32_t data_id,
                            ThresholdTables tables);

}  // namespace unidata
