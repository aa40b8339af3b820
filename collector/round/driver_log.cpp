#include "collector/round/driver_log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "collector/common/log.h"

namespace collector {
std::string rotated_driver_log(const std::string& path) { return path + ".1"; }

DriverLog::DriverLog(std::string path, std::uintmax_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes), standard_output_(std::cout.rdbuf()) {
  open();
  if (!file_.is_open()) {
    throw std::runtime_error("driver log " + path_ + ": cannot open: " + std::strerror(errno));
  }
  collector_stream_ = std::make_unique<std::ostream>(standard_output_);
  std::cout.flush();
  std::cout.rdbuf(&file_);
  redirect_collector_output(collector_stream_.get());
}

DriverLog::~DriverLog() {
  std::cout.flush();
  std::cout.rdbuf(standard_output_);
  std::cout.clear();
  redirect_collector_output(nullptr);
}

void DriverLog::open() { file_.open(path_, std::ios::out | std::ios::app); }

void DriverLog::rotate_if_full() {
  std::cout.flush();
  struct stat status {};
  const bool full = stat(path_.c_str(), &status) == 0 &&
                    static_cast<std::uintmax_t>(status.st_size) >= max_bytes_;
  if (full || !file_.is_open()) {
    file_.close();
    if (full) std::rename(path_.c_str(), rotated_driver_log(path_).c_str());
    open();
  }
  if (!file_.is_open() && !reported_failure_) {
    const std::string reason = std::strerror(errno);
    log_line("driver log " + path_ + ": cannot open: " + reason +
             ": the driver's lines are lost until it can");
  }
  reported_failure_ = !file_.is_open();
  std::cout.clear();
}

}  // namespace collector
