#include "collector/common/stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

// Rounded up, so that a wait never wakes just before its deadline and
// polls again with nothing left to wait.
int poll_timeout_ms(Clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms <= 0 ? 0 : ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

StopSignal::StopSignal(const StopSignal* whole)
    : whole_(whole), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

StopSignal::~StopSignal() { close(wake_fd_); }

// The eventfd is never read: once written, it stays readable for every
// wait that follows.
bool StopSignal::request() {
  const bool before = requested_.exchange(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
  return before;
}

// The first poll waits the whole time-out: the clock is read again only
// when a signal cut it short.
StopSignal::Wait StopSignal::wait_for(int fd, short events,
                                      std::chrono::milliseconds timeout) const {
  return wait_until(fd, events, Clock::now() + timeout, poll_timeout_ms(timeout));
}

bool StopSignal::sleep_until(Clock::time_point when) const {
  return wait_until(-1, 0, when) != Wait::kStopped;
}

bool StopSignal::sleep_for(std::chrono::milliseconds duration) const {
  return sleep_until(Clock::now() + duration);
}

// poll ignores a negative descriptor, which leaves the stop's alone: a
// plain sleep. A signal (the stop's own among them) interrupts poll, which
// then waits for what is left.
StopSignal::Wait StopSignal::wait_until(int fd, short events, Clock::time_point deadline) const {
  return wait_until(fd, events, deadline, poll_timeout_ms(deadline - Clock::now()));
}

StopSignal::Wait StopSignal::wait_until(int fd, short events, Clock::time_point deadline,
                                        int first_timeout_ms) const {
  for (int timeout_ms = first_timeout_ms;; timeout_ms = poll_timeout_ms(deadline - Clock::now())) {
    if (requested()) return Wait::kStopped;
    pollfd waiting[] = {{wake_fd_, POLLIN, 0},
                        {fd, events, 0},
                        {whole_ != nullptr ? whole_->wake_fd_ : -1, POLLIN, 0}};
    const int ready = poll(waiting, 3, timeout_ms);
    if (ready < 0 && errno != EINTR) return Wait::kReady;
    if (waiting[0].revents != 0 || waiting[2].revents != 0) return Wait::kStopped;
    if (ready > 0) return Wait::kReady;
    if (ready == 0) return Wait::kTimedOut;
  }
}

}  // namespace collector
