// The collector's own lines on standard output, beside the driver's.
//
// One lock, the host lock, guards both the calls into the drivers and the
// collector's output: a driver prints its diagnostic lines to std::cout
// while it holds the host lock, so a collector line written under the same
// lock never lands in the middle of one of them.
//
// Where a stream is the journal's (JOURNAL_STREAM names its device and
// inode, as systemd sets it for a service), each of the collector's lines
// on it begins with its syslog priority, so that `journalctl -p warning`
// shows the faults without the rounds. The driver's lines stay as it
// writes them. Each line's priority is what it tells:
//
//   | priority | the line tells of                                          |
//   |----------|------------------------------------------------------------|
//   | error    | something lost or not done: records, events or messages    |
//   |          | not kept, a file not written, a refused start, write or    |
//   |          | reload                                                     |
//   | warning  | a fault the collector rides out: a failed request, a unit  |
//   |          | down, a broker away, a record the driver refused, an alarm |
//   | info     | everything else: starts, restores, rounds and their        |
//   |          | tables, reports, recoveries                                |
#pragma once

#include <ostream>
#include <string>

#include "collector/common/host_lock.h"

namespace collector {

enum class Priority { kError, kWarning, kInfo };

// Where the collector's own lines and tables go: standard output, also
// while the driver's lines go to a file of their own (see DriverLog).
std::ostream& collector_output();
// From here on the collector's lines go to `stream`; nullptr sends them to
// std::cout again.
void redirect_collector_output(std::ostream* stream);

// "tmd-collector: <text>", flushed. Called holding the host lock, or
// before the lines' threads start.
void log_line(Priority priority, const std::string& text);
// From a thread that does not hold the host lock.
void log_line_holding(HostLock& host_lock, Priority priority, const std::string& text);
// As log_line_holding, for a line that tells of a thread that may hang
// holding the lock: written without it once a second has passed, as a
// line cut into a driver's is less harm than one never written.
void log_line_unless_held(HostLock& host_lock, Priority priority, const std::string& text);
// Text made before (a table) in one flushed write, taking the host lock
// for it; each of its lines is information. Returns whether standard
// output could still be written.
bool write_output_holding(HostLock& host_lock, const std::string& text);

// "tmd-collector: <text>\n" for standard error, an error to the journal.
std::string error_line(const std::string& text);

}  // namespace collector
