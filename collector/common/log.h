// The collector's own lines on standard output, beside the driver's.
//
// One lock, the host lock, guards both the calls into the drivers and the
// collector's output: a driver prints its diagnostic lines to std::cout
// while it holds the host lock, so a collector line written under the same
// lock never lands in the middle of one of them.
#pragma once

#include <ostream>
#include <string>

#include "collector/common/host_lock.h"

namespace collector {

// Where the collector's own lines and tables go: standard output, also
// while the driver's lines go to a file of their own (see DriverLog).
std::ostream& collector_output();
// From here on the collector's lines go to `stream`; nullptr sends them to
// std::cout again.
void redirect_collector_output(std::ostream* stream);

// "tmd-collector: <text>", flushed. Called holding the host lock, or
// before the lines' threads start.
void log_line(const std::string& text);
// From a thread that does not hold the host lock.
void log_line_holding(HostLock& host_lock, const std::string& text);
// Text made before (a table) in one flushed write, taking the host lock
// for it. Returns whether standard output could still be written.
bool write_output_holding(HostLock& host_lock, const std::string& text);

}  // namespace collector
