/*
 * Builds the labels of a device's points by looking up each channel and point by name in the
 * device's model map, then adding the thresholds found under the signal's AO id. Without a usable
 * model file the result is empty.
 */
#include "collector/round/point_labels.h"

#include <exception>

#include "device/register_map.h"
#include "unidata/ao_report.h"
#include "unidata/model_file.h"

namespace collector {
namespace {

// An absent key stays nullopt, so that no limit is distinct from a limit of 0.
std::optional<double> bound(const Json::Value& threshold, const char* key) {
  if (!threshold.isMember(key)) return std::nullopt;
  return threshold[key].asDouble();
}

unidata::AiMap read_model(std::uint32_t data_id, const std::string& device_type) {
  unidata::AiMap map;
  const std::string path = unidata::find_model_file(data_id, device_type);
  if (path.empty()) return map;
  try {
    unidata::read_model(path, map);
  } catch (const std::exception&) {
    // A read that throws midway may have left entries behind; dropping them avoids labels from
    // half a file.
    map.clear();
  }
  return map;
}

}  // namespace

PointLabels read_point_labels(std::uint32_t data_id, const std::string& device_type,
                              const Json::Value& thresholds) {
  const unidata::AiMap map = read_model(data_id, device_type);
  PointLabels labels;
  for (int channel = 1; channel <= tmd::kChannels; ++channel) {
    for (int point = 1; point <= tmd::kPointsPerChannel; ++point) {
      const auto mapped = map.find(tmd::point_name(channel, point));
      if (mapped == map.end()) continue;
      PointLabel label{mapped->second.first, mapped->second.second, {}, {}};
      const auto ao_id = unidata::ao_signal_id(label.signal_id);
      // A signal with no AO id, or none configured under it, keeps its label with both limits
      // unset.
      if (ao_id && thresholds.isMember(*ao_id)) {
        label.high = bound(thresholds[*ao_id], "high");
        label.low = bound(thresholds[*ao_id], "low");
      }
      labels[{channel, point}] = std::move(label);
    }
  }
  return labels;
}

}  // namespace collector
