// GET /health: failing, with its reasons, when a unit is down, a line is
// stalled (collector/line/line_pace.h), the history cannot be written, or
// with "mqtt" the oldest undelivered round is older than
// http.health_backlog_s.
#pragma once

#include <string>
#include <vector>

#include "collector/http/view.h"

namespace collector {

struct Health {
  std::vector<std::string> reasons;
  bool ok() const { return reasons.empty(); }
};

Health judge_health(const LiveSnapshot& snapshot, const HttpView& view, RenderTime at);
// {"status": "ok" | "failing", "reasons": [...]}
std::string health_json(const Health& health);

}  // namespace collector
