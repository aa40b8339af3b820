// What the HTTP server renders from: the live status the rounds leave, each
// device's mapped points, and the settings that decide health and the
// page's pace. The server only reads them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "collector/config/config.h"
#include "collector/round/live_status.h"
#include "collector/round/point_labels.h"
#include "collector/round/status_file.h"

namespace collector {

struct HttpView {
  const LiveStatus& live;
  const std::map<std::uint32_t, PointLabels>& labels;
  HttpConfig config;
  // Whether "mqtt" is configured: the broker's figures and health count.
  bool mqtt = false;
  // How often the page asks again, in milliseconds.
  int refresh_ms = 1000;
};

// What a response is rendered at: the steady clock for the lines' and
// rounds' ages, the wall clock for the records' and the backlog's.
struct RenderTime {
  SteadyTime steady;
  std::int64_t wall = 0;

  static RenderTime now();
};

}  // namespace collector
