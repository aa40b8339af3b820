// GET /metrics: the live status in the Prometheus text exposition format,
// version 0.0.4. Every figure is the status file's own or what the history
// stored; nothing is counted here.
#pragma once

#include <string>

#include "collector/http/view.h"

namespace collector {

std::string render_metrics(const LiveSnapshot& snapshot, const HttpView& view, RenderTime at);

}  // namespace collector
