/*
 * Holds the host lock's slower paths and writes its figures to a file. When lock() finds the mutex
 * held, it first retries here for a bounded time and sleeps on the mutex only if that fails;
 * try_lock_for instead polls with sleeps between tries. Both ways of locking end in taken(), which
 * must run with the mutex held. Two readings of the sums can be subtracted to give the figures of
 * an interval.
 */
#include "collector/common/host_lock.h"

#include <json/writer.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "collector/common/log.h"
#include "collector/common/regular_file.h"

namespace collector {
namespace {

// Long enough for the holds of a few other lines before this one (each a
// reply handed to the driver or a line written, about 5 µs), far shorter
// than a round.
constexpr std::chrono::microseconds kRetryFor{200};

// hardware_concurrency may return 0 when the count is unknown; that reads as one CPU, and the
// caller then sleeps at once.
bool several_cpus() {
  static const bool several = std::thread::hardware_concurrency() > 1;
  return several;
}

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

// True means the mutex is now held and lock() must not take it again.
bool HostLock::acquired_retrying(Clock::time_point asked) {
  if (!several_cpus()) return false;
  const auto give_up = asked + kRetryFor;
  // The mutex is tried at least once, even if the time is already up, and the clock is read once
  // for 16 pauses and a try.
  do {
    for (int i = 0; i < 16; ++i) pause_briefly();
    if (mutex_.try_lock()) return true;
  } while (Clock::now() < give_up);
  return false;
}

// `later` must be the later reading of the same lock: the counts are unsigned and would wrap.
HostLockFigures operator-(const HostLockFigures& later, const HostLockFigures& earlier) {
  HostLockFigures difference;
  difference.holds = later.holds - earlier.holds;
  difference.contended = later.contended - earlier.contended;
  difference.held = later.held - earlier.held;
  difference.waited = later.waited - earlier.waited;
  return difference;
}

bool write_lock_figures(const std::string& path, const HostLockFigures& figures,
                        int completed_rounds) {
  const auto microseconds = [](std::chrono::nanoseconds time) {
    // A double keeps the fraction: 1,500 ns gives 1.5.
    return std::chrono::duration<double, std::micro>(time).count();
  };
  Json::Value document;
  document["completed_rounds"] = completed_rounds;
  document["holds"] = static_cast<Json::UInt64>(figures.holds);
  document["contended_holds"] = static_cast<Json::UInt64>(figures.contended);
  document["held_us"] = microseconds(figures.held);
  document["waited_us"] = microseconds(figures.waited);
  std::string failure;
  try {
    const RegularFile file(path, FileUse::kReplace);
    if (write_whole(file.fd(), Json::StyledWriter().write(document))) return true;
    // Read while `file` is still open, since the close in its destructor could change errno.
    failure = std::strerror(errno);
  } catch (const FileRefused& refused) {
    failure = refused.what();
  }
  std::cerr << error_line("lock statistics " + path + ": " + failure) << std::flush;
  return false;
}

bool HostLock::try_lock_for(std::chrono::milliseconds most) {
  const Clock::time_point asked = Clock::now();
  bool contended = false;
  // Tried before the time is checked, so a `most` of zero still takes a free lock.
  while (!mutex_.try_lock()) {
    contended = true;
    if (Clock::now() - asked >= most) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  taken(contended, asked);
  return true;
}

}  // namespace collector
