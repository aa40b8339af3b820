/*
 * Sends std::cout to an append-mode file while the collector's own output goes through a separate
 * stream on the original standard output buffer. open() does the switch for both the constructor
 * and rotate_if_full(), which also retries after an earlier open failed; the destructor puts the
 * original buffer back.
 */
#include "collector/round/driver_log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "collector/common/log.h"
#include "collector/common/regular_file.h"

namespace collector {
std::string rotated_driver_log(const std::string& path) { return path + ".1"; }

DriverLog::DriverLog(std::string path, std::uintmax_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes), standard_output_(std::cout.rdbuf()) {
  std::cout.flush();
  const std::string failure = open();
  if (!failure.empty()) {
    // The destructor does not run when the constructor throws, so standard output is restored
    // here.
    std::cout.rdbuf(standard_output_);
    throw std::runtime_error("driver log " + path_ + ": cannot open: " + failure);
  }
  collector_stream_ = std::make_unique<std::ostream>(standard_output_);
  redirect_collector_output(collector_stream_.get());
}

DriverLog::~DriverLog() {
  std::cout.flush();
  std::cout.rdbuf(standard_output_);
  std::cout.clear();
  redirect_collector_output(nullptr);
}

std::string DriverLog::open() {
  // Detached before file_ is destroyed, or std::cout would keep a pointer to a freed buffer.
  std::cout.rdbuf(nullptr);
  file_.reset();
  try {
    RegularFile file(path_, FileUse::kAppend);
    file_ =
        std::make_unique<__gnu_cxx::stdio_filebuf<char>>(file.fd(), std::ios::out | std::ios::app);
    if (!file_->is_open()) {
      file_.reset();
      return std::strerror(errno);
    }
    // The filebuf closes this descriptor itself, and two owners would close it twice.
    file.release();
  } catch (const FileRefused& refused) {
    return refused.what();
  }
  std::cout.rdbuf(file_.get());
  return {};
}

void DriverLog::rotate_if_full() {
  std::cout.flush();
  struct stat status {};
  const bool full = stat(path_.c_str(), &status) == 0 &&
                    static_cast<std::uintmax_t>(status.st_size) >= max_bytes_;
  std::string failure;
  if (full || file_ == nullptr) {
    if (full) std::rename(path_.c_str(), rotated_driver_log(path_).c_str());
    failure = open();
  }
  if (!failure.empty() && !reported_failure_) {
    log_line("driver log " + path_ + ": cannot open: " + failure +
             ": the driver's lines are lost until it can");
  }
  // A lasting failure is logged once; the flag falls when a file is open again, so a new failure
  // is logged anew.
  reported_failure_ = file_ == nullptr;
  std::cout.clear();
}

}  // namespace collector
