// A stop request that a signal handler can make and that every waiting
// thread sees at once. Each wait of the collector (for a reply, a
// connection, the next poll cycle, a serial line to fall quiet) includes
// the stop's wake-up descriptor, an eventfd that turns readable for good
// when the stop is requested: libmodbus restarts its own waits after a
// signal, so a flag alone would be seen only when they end.
#pragma once

#include <atomic>
#include <chrono>

namespace collector {

class StopSignal {
 public:
  enum class Wait { kReady, kTimedOut, kStopped };

  // Throws std::system_error when the descriptor cannot be made. With
  // `whole`, the stop of a part (a line, stopped alone at a reload): its
  // waits end on its own stop and on the whole's.
  explicit StopSignal(const StopSignal* whole = nullptr);
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Safe in a signal handler. Returns whether a stop had been requested
  // before.
  bool request();
  bool requested() const { return requested_ || (whole_ != nullptr && whole_->requested()); }
  // The flag alone, for work that polls it (SQLite's progress handler); a
  // part's own.
  const std::atomic<bool>& flag() const { return requested_; }

  // Readable once this stop (not the whole's) was requested, for a wait
  // that polls other descriptors too.
  int fd() const { return wake_fd_; }
  // Waits until fd is ready for `events` (POLLIN, POLLOUT), at most timeout.
  Wait wait_for(int fd, short events, std::chrono::milliseconds timeout) const;
  // Sleeps until `when`, or for `duration`; false when a stop came first.
  bool sleep_until(std::chrono::steady_clock::time_point when) const;
  bool sleep_for(std::chrono::milliseconds duration) const;

 private:
  Wait wait_until(int fd, short events, std::chrono::steady_clock::time_point deadline) const;
  // The first poll waits first_timeout_ms, each after it what is left.
  Wait wait_until(int fd, short events, std::chrono::steady_clock::time_point deadline,
                  int first_timeout_ms) const;

  const StopSignal* whole_;
  std::atomic<bool> requested_{false};
  int wake_fd_ = -1;
};

}  // namespace collector
