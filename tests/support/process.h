// A child process (the collector, the simulator, socat, mbpoll, the bare
// Modbus loop), bounded in time: one still running when its object goes is
// killed, so that no test or benchmark leaves one behind.
#pragma once

#include <sys/types.h>

#include <boost/core/noncopyable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace harness {

class Process : boost::noncopyable {
 public:
  // argv[0] is looked up on PATH unless it names a file. Standard output
  // and error go to output_path, truncated; cwd empty keeps ours; env
  // entries ("NAME=value") are added to ours.
  explicit Process(const std::vector<std::string>& argv,
                   const std::string& output_path = "/dev/null", const std::string& cwd = "",
                   const std::vector<std::string>& env = {});
  ~Process();

  pid_t pid() const { return pid_; }
  // The exit status, or nothing when it has not exited within `timeout` or
  // died of a signal. The wait ends at the exit itself, which keeps the
  // timing of short children honest.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Whether it has ended, without waiting; wait() then gives its status.
  bool ended();
  void send(int signal);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs a command to its end, at most `timeout`: its exit status, or nothing
// when it overran (and was killed) or died of a signal.
std::optional<int> run_to_end(const std::vector<std::string>& argv, const std::string& output_path,
                              std::chrono::milliseconds timeout, const std::string& cwd = "",
                              const std::vector<std::string>& env = {});

}  // namespace harness
