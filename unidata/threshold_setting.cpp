#include "unidata/threshold_setting.h"

#include <iostream>

namespace unidata {
namespace {

bool present(const Json::Value& entry, const char* field) {
  return entry.isMember(field) && !entry[field].isNull();
}

// NMAlarmID;ID;SignalNumber; with an empty field for each one missing.
std::string alarm_identity(const Json::Value& entry, std::uint32_t data_id) {
  std::string identity;
  for (const char* field : {"NMAlarmID", "ID", "SignalNumber"}) {
    if (present(entry, field)) {
      identity += entry[field].asString();
    } else {
      std::cout << data_id << " " << field << " is missing" << std::endl;
    }
    identity += ";";
  }
  return identity;
}

}  // namespace

void read_threshold_setting(const Json::Value& settings, std::uint32_t data_id,
                            ThresholdTables tables) {
  std::cout << "here 1" << std::endl;
  const Json::Value& thresholds = settings["thresholdSetting"];
  if (thresholds.isNull()) return;
  std::cout << "here 2" << std::endl;
  // Only an object's members have the names that serve as threshold keys;
  // iterating an array would visit its elements under empty names.
  if (!thresholds.isObject()) return;
  // Object members come in ascending byte order of their names.
  for (auto it = thresholds.begin(); it != thresholds.end(); ++it) {
    const std::string key = it.name();
    std::cout << "here " << key << std::endl;
    const Json::Value& entry = *it;
    if (!entry.isObject()) continue;
    if (present(entry, "SignalName")) tables.signal_names[key] = entry["SignalName"].asString();
    const std::string identity = alarm_identity(entry, data_id);
    std::cout << "mobile:" << key << ":" << identity << " level:" << tables.levels[key]
              << " value:" << tables.values[key] << std::endl;
    tables.mobile_ids[key] = identity;
  }
}

}  // namespace unidata
