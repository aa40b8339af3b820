// The service manager that started the collector, told through sd_notify
// (a unit of Type=notify): when it is ready, what it does, that it is alive
// and that it stops. Without NOTIFY_SOCKET in the environment nothing is
// sent and nothing else changes.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace collector {

class ServiceManager {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
  ServiceManager();

  // Whether a service manager listens.
  bool listening() const { return listening_; }
  // How often it wants WATCHDOG=1 at least: none without a watchdog, or
  // when WATCHDOG_PID names another process.
  std::optional<std::chrono::microseconds> watchdog() const { return watchdog_; }

  // Newline-separated assignments ("READY=1\nSTATUS=..."); nothing without
  // a listener.
  void notify(const std::string& state) const;

 private:
  bool listening_ = false;
  std::optional<std::chrono::microseconds> watchdog_;
};

// "EXTEND_TIMEOUT_USEC=N" for `duration`.
std::string extend_timeout(std::chrono::microseconds duration);

}  // namespace collector
