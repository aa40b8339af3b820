// The process provides the C library's time() itself; the plug-in resolves
// to it, so both its local-time stamps and its report clock can be set by a
// test or a benchmark. Linked only into the processes that set it (see
// CMakeLists.txt): anywhere else time() is the C library's.
#pragma once

#include <ctime>

namespace fake_clock {

// UTC+8 without daylight saving, the zone the tests' local times are in.
constexpr const char* kTimeZone = "CST-8";
// Makes kTimeZone the process's local time zone.
void use_test_zone();

void set(std::time_t now);
void advance(std::time_t seconds);
// Back to the system clock.
void release();

// Seconds since the epoch of a local wall-clock time in the test zone.
std::time_t local(int year, int month, int day, int hour, int minute, int second);

}  // namespace fake_clock
