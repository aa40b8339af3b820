// The collector's zone offset, seconds east of UTC, kept with each history
// row so that its local times can be given with their offset later.
#pragma once

#include <string>

namespace collector {

long utc_offset_now();
// At a local time of the history's form (2024-03-05 07:04:09), for rows
// stored before the history kept the offset; 0 for another form.
long utc_offset_at(const std::string& local);

}  // namespace collector
