#include "collector/common/log.h"

#include <iostream>
#include <mutex>

namespace collector {
namespace {

std::ostream* collector_stream = &std::cout;

std::string line_of(const std::string& text) { return "tmd-collector: " + text + "\n"; }

bool write_flushed(const std::string& text) {
  collector_output().write(text.data(), static_cast<std::streamsize>(text.size()));
  collector_output().flush();
  return static_cast<bool>(collector_output());
}

}  // namespace

std::ostream& collector_output() { return *collector_stream; }

void redirect_collector_output(std::ostream* stream) {
  collector_stream = stream != nullptr ? stream : &std::cout;
}

void log_line(const std::string& text) { write_flushed(line_of(text)); }

// The line is made before the lock is taken.
void log_line_holding(HostLock& host_lock, const std::string& text) {
  write_output_holding(host_lock, line_of(text));
}

bool write_output_holding(HostLock& host_lock, const std::string& text) {
  std::lock_guard<HostLock> lock(host_lock);
  return write_flushed(text);
}

}  // namespace collector
