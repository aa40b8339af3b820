#include "collector/common/log.h"

#include <iostream>
#include <mutex>

namespace collector {
namespace {

std::ostream* collector_stream = &std::cout;

}  // namespace

std::ostream& collector_output() { return *collector_stream; }

void redirect_collector_output(std::ostream* stream) {
  collector_stream = stream != nullptr ? stream : &std::cout;
}

void log_line(const std::string& text) {
  collector_output() << "tmd-collector: " << text << std::endl;
}

void log_line_holding(HostLock& host_lock, const std::string& text) {
  std::lock_guard<HostLock> lock(host_lock);
  log_line(text);
}

}  // namespace collector
