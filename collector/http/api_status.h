// GET /api/status: what the status page shows, as Json: per line its
// counters and round times, per device its record with each mapped point's
// signal and thresholds, the history's state and the broker's.
#pragma once

#include <string>

#include "collector/http/view.h"

namespace collector {

std::string render_api_status(const LiveSnapshot& snapshot, const HttpView& view, RenderTime at);

}  // namespace collector
