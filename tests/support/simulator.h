// tmd-simulator as the end-to-end tests and the benchmarks start it: the
// caller's binary (each target has its own path to it) with the given
// options, waited for until it serves. One still running when this goes is
// killed, as any Process.
#pragma once

#include <boost/core/noncopyable.hpp>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace harness {

class Simulator : boost::noncopyable {
 public:
  // Throws, with what it wrote, when it does not serve within 10 s.
  Simulator(const std::string& binary, const std::vector<std::string>& args,
            const std::string& log_path);

  // Its TCP port; 0 on a serial line.
  int port() const { return port_; }
  const std::string& log_path() const { return log_path_; }
  std::string log() const;
  // Asks it to stop and gives it 5 s: whether it ended.
  bool try_stop();
  // The same, and throws when it did not end.
  void stop();
  // What it counted, from its last line once stopped: "48 requests, 0
  // silence violations".
  std::string counters() const;

 private:
  std::string log_path_;
  Process process_;
  int port_ = 0;
};

}  // namespace harness
