/*
 * Subtracts two readings of a lock's running figures to get those of the span between, and writes
 * a set of figures as a JSON file, reporting on stderr when that fails.
 */
#include "collector/host_lock.h"

#include <json/writer.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

namespace collector {

// The later reading goes on the left: 120 holds less 100 leaves 20.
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
  // Fractional, so nothing below a microsecond is cut: 1500 ns gives 1.5.
  const auto microseconds = [](std::chrono::nanoseconds time) {
    return std::chrono::duration<double, std::micro>(time).count();
  };
  Json::Value document;
  document["completed_rounds"] = completed_rounds;
  document["holds"] = static_cast<Json::UInt64>(figures.holds);
  document["contended_holds"] = static_cast<Json::UInt64>(figures.contended);
  document["held_us"] = microseconds(figures.held);
  document["waited_us"] = microseconds(figures.waited);
  std::ofstream file(path, std::ios::trunc);
  if (file) file << Json::StyledWriter().write(document);
  // Closed before the test, since buffered bytes may fail only when flushed; a file that never
  // opened fails here too.
  file.close();
  if (file) return true;
  std::cerr << "tmd-collector: lock statistics " << path << ": " << std::strerror(errno)
            << std::endl;
  return false;
}

}  // namespace collector
