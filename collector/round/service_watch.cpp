/*
 * Runs one thread that asks two callbacks for the run's state and its stalls and passes the
 * answers to the service manager. Both are called with mutex_ released, since it guards only
 * ending_. The thread alone uses told_ and holding_back_ once it runs, so they need no lock.
 */
#include "collector/round/service_watch.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "collector/common/log.h"

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

// A state change is told within a second.
constexpr std::chrono::milliseconds kStateEvery{1000};

}  // namespace

// thread_ is the last member, so run() finds the others built. What the callbacks use must live
// until the destructor returns.
ServiceWatch::ServiceWatch(const ServiceManager& manager, State state, Stalls stalls,
                           std::string told, HostLock& host_lock)
    : manager_(manager),
      state_(std::move(state)),
      stalls_(std::move(stalls)),
      host_lock_(host_lock),
      told_(std::move(told)),
      thread_([this] { run(); }) {}

ServiceWatch::~ServiceWatch() {
  {
    // Set under the mutex, so that run() cannot miss it between its test and its wait.
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  woken_.notify_all();
  thread_.join();
}

// The state is looked at every second; the watchdog, where there is one,
// is pinged every half of its interval.
void ServiceWatch::run() {
  const auto watchdog = manager_.watchdog();
  const auto ping_every = watchdog ? std::chrono::duration_cast<Clock::duration>(*watchdog / 2)
                                   : Clock::duration::max();
  // A 30 s watchdog gives a ping every 15 s and a look every second; a 1 s one gives 0.5 s for
  // both.
  const auto tick = std::min<Clock::duration>(kStateEvery, ping_every);
  auto next_ping = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ending_) {
    lock.unlock();
    tell_state();
    if (watchdog && Clock::now() >= next_ping) {
      ping_or_hold_back();
      // Counted from the due time, not from now, so delays do not add up.
      next_ping += ping_every;
    }
    lock.lock();
    const auto wake = watchdog ? std::min(Clock::now() + tick, next_ping) : Clock::now() + tick;
    woken_.wait_until(lock, wake, [this] { return ending_; });
  }
}

void ServiceWatch::tell_state() {
  std::string state = state_();
  if (state == told_) return;
  manager_.notify("STATUS=" + state);
  told_ = std::move(state);
}

void ServiceWatch::ping_or_hold_back() {
  const std::vector<std::string> stalls = stalls_();
  if (stalls.empty()) {
    manager_.notify("WATCHDOG=1");
    if (holding_back_) {
      log_line_unless_held(host_lock_, Priority::kInfo, "watchdog: the run makes progress again");
    }
    holding_back_ = false;
    return;
  }
  // Only the first held-back ping is logged, even if the reasons change later.
  if (holding_back_) return;
  holding_back_ = true;
  std::string why;
  for (const std::string& stall : stalls) why += (why.empty() ? "" : "; ") + stall;
  log_line_unless_held(host_lock_, Priority::kError,
                       "watchdog: not telling the service manager the run is alive: " + why);
}

}  // namespace collector
