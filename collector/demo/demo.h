// The demo: the collector against a simulated instrument in-process, with
// the example configuration and model file written into a directory of its
// own.
#pragma once

#include <optional>
#include <string>

namespace collector {

// The broker the demo publishes to, when it is given one.
struct DemoBroker {
  std::string host;
  int port = 1883;
};

int demo_command(int rounds, bool colour, const std::optional<DemoBroker>& broker);

}  // namespace collector
