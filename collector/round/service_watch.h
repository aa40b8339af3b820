// While the run polls, under a service manager: its state (`3 lines, 12
// units, 1 down, broker connected`) whenever that changes, and WATCHDOG=1
// every half of the watchdog's interval as long as nothing holds the run
// up: no line is stalled (the health endpoint's rule) and the history's
// writer is not stuck. A line thread that hangs thus stops the pings, and
// the service manager restarts the collector.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/common/host_lock.h"
#include "collector/common/service_manager.h"

namespace collector {

class ServiceWatch {
 public:
  // The run's state, said in a few words.
  using State = std::function<std::string()>;
  // What holds the run up now; empty while nothing does.
  using Stalls = std::function<std::vector<std::string>()>;

  // Starts the thread; `told` is the state the manager was told last. Its
  // log lines take host_lock, unless a hung thread holds it.
  ServiceWatch(const ServiceManager& manager, State state, Stalls stalls, std::string told,
               HostLock& host_lock);
  // Ends the thread at once.
  ~ServiceWatch();
  ServiceWatch(const ServiceWatch&) = delete;
  ServiceWatch& operator=(const ServiceWatch&) = delete;

 private:
  void run();
  void tell_state();
  void ping_or_hold_back();

  const ServiceManager& manager_;
  State state_;
  Stalls stalls_;
  HostLock& host_lock_;
  std::string told_;
  // Whether the last ping was held back, so that it is logged once.
  bool holding_back_ = false;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace collector
