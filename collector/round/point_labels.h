// What the status page shows beside a point's value: the signal id and
// name its model file maps it to, read by the rules the driver reads them
// by, and the thresholds configured for the signal.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace collector {

struct PointLabel {
  std::string signal_id;
  std::string name;
  std::optional<double> high;
  std::optional<double> low;
};

// By (channel, point), both from 1; a point the model file does not map
// has none.
using PointLabels = std::map<std::pair<int, int>, PointLabel>;

// The model file the driver finds for the device, as it reads it; one it
// cannot read maps nothing (the driver said why when it refused it).
// `thresholds` are the device's, keyed by the id the threshold check
// receives: the signal's AO id.
PointLabels read_point_labels(std::uint32_t data_id, const std::string& device_type,
                              const Json::Value& thresholds);

}  // namespace collector
