/*
 * Takes the wall clock as unset while it reads before the build day.
 */
#include "collector/common/board_clock.h"

#include <ctime>

#include "tmd_build.h"

namespace collector {

bool board_clock_unset() { return std::time(nullptr) < tmd_build::kDayStart; }

std::string build_date() { return tmd_build::kDate; }

}  // namespace collector
