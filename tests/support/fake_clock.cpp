/*
 * Replaces time() with one that reports either a set instant or the system clock, chosen by an
 * atomic flag on each call.
 */
#include "tests/support/fake_clock.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<bool> frozen{false};
std::atomic<std::time_t> frozen_at{0};

std::time_t system_now() {
  timespec ts{};
  // Calling time() here would re-enter the replacement below.
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

}  // namespace

extern "C" std::time_t time(std::time_t* out) noexcept {
  const std::time_t now = frozen.load() ? frozen_at.load() : system_now();
  if (out != nullptr) *out = now;
  return now;
}

namespace fake_clock {

void use_test_zone() {
  setenv("TZ", kTimeZone, 1);
  tzset();
}

void set(std::time_t now) {
  // Stored before the flag, so a thread that sees the clock newly frozen also sees its instant.
  frozen_at.store(now);
  frozen.store(true);
}

void advance(std::time_t seconds) { frozen_at.fetch_add(seconds); }

void release() { frozen.store(false); }

std::time_t local(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = 0;
  // mktime reads the process's zone, so use_test_zone has to run first.
  return std::mktime(&tm);
}

}  // namespace fake_clock
