#include "collector/common/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

namespace collector {

ServiceManager::ServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  listening_ = socket != nullptr && *socket != '\0';
  std::uint64_t usec = 0;
  if (listening_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdog_ = std::chrono::microseconds(usec);
  }
}

// What the manager cannot take (its socket gone) changes nothing of the
// run's.
void ServiceManager::notify(const std::string& state) const {
  if (listening_) sd_notify(0, state.c_str());
}

std::string extend_timeout(std::chrono::microseconds duration) {
  return "EXTEND_TIMEOUT_USEC=" + std::to_string(duration.count());
}

}  // namespace collector
