// The test process provides the C library's time() itself; the plug-in
// resolves to it, so both its local-time stamps and its report clock can be
// set by a test. Tests run with TZ fixed to UTC+8 without daylight saving.
#pragma once

#include <ctime>

namespace fake_clock {

constexpr const char* kTimeZone = "CST-8";

void set(std::time_t now);
void advance(std::time_t seconds);
// Back to the system clock.
void release();

// Seconds since the epoch of a local wall-clock time in the test zone.
std::time_t local(int year, int month, int day, int hour, int minute, int second);

}  // namespace fake_clock
