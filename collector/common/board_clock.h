// The wall clock of the board the collector runs on. A board without a
// real-time clock counts from 1970 at boot until its clock is set (by NTP
// or by hand), and the driver stamps its records from that clock; no time
// it reads before this collector's build day can be the true one.
#pragma once

#include <string>

namespace collector {

bool board_clock_unset();

// The build's day, "2025-06-01", as the build recorded it.
std::string build_date();

}  // namespace collector
