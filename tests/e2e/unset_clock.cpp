// Preloaded (LD_PRELOAD) into a collector to give it the wall clock of a
// board without a real-time clock: 1970-01-01 00:00:00 UTC when the
// process starts, counting on from there. The steady clocks the collector
// times its rounds and waits by run on untouched. The system clock is never
// set: only this process's view of it moves, through the three calls that
// read it (time, gettimeofday, clock_gettime); the real time comes from the
// kernel directly, so that no call here reaches its own override.
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>

namespace {

bool is_wall_clock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

int real_time(clockid_t clock, timespec* now) {
  return static_cast<int>(syscall(SYS_clock_gettime, clock, now));
}

// Seconds since 1970 when the process first read its wall clock.
time_t boot_seconds() {
  static const time_t seconds = [] {
    timespec now{};
    real_time(CLOCK_REALTIME, &now);
    return now.tv_sec;
  }();
  return seconds;
}

timespec board_time() {
  const time_t boot = boot_seconds();
  timespec now{};
  real_time(CLOCK_REALTIME, &now);
  now.tv_sec -= boot;
  return now;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* now) noexcept {
  if (!is_wall_clock(clock)) return real_time(clock, now);
  *now = board_time();
  return 0;
}

int gettimeofday(timeval* now, void* /*zone*/) noexcept {
  const timespec board = board_time();
  now->tv_sec = board.tv_sec;
  now->tv_usec = board.tv_nsec / 1000;
  return 0;
}

time_t time(time_t* now) noexcept {
  const time_t seconds = board_time().tv_sec;
  if (now != nullptr) *now = seconds;
  return seconds;
}

}  // extern "C"
