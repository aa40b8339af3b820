/*
 * Runs a child process and learns its port and counters from the log its output goes to.
 * Construction polls that log until the port can be read; stopping sends a signal and waits for
 * the exit. The counters are logged at the end, so read them after a stop.
 */
#include "tests/support/simulator.h"

#include <signal.h>

#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "tests/support/text_files.h"

namespace harness {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> command(const std::string& binary, const std::vector<std::string>& args) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The port from the line it writes once it serves: a TCP address names
// one, a serial line's device does not (0).
std::optional<int> served_port(const std::string& log) {
  // The space after the address must match too, so a half-written port is not taken: ":1502 "
  // gives 1502.
  static const std::regex serving("serving unit [0-9,]+ on [^ ]*?(:([0-9]+))? ");
  std::smatch found;
  if (!std::regex_search(log, found, serving)) return std::nullopt;
  return found[2].matched ? std::stoi(found[2].str()) : 0;
}

}  // namespace

Simulator::Simulator(const std::string& binary, const std::vector<std::string>& args,
                     const std::string& log_path)
    : log_path_(log_path), process_(command(binary, args), log_path) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<int> port;
  // A port of 0 ends the loop as well, since the optional then holds a value.
  while (!(port = served_port(log()))) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("the simulator did not start: " + log());
    }
    std::this_thread::sleep_for(10ms);
  }
  port_ = *port;
}

std::string Simulator::log() const { return read_file(log_path_); }

bool Simulator::try_stop() {
  process_.send(SIGTERM);
  // Any exit status counts as stopped; death by a signal gives false, as a time-out does.
  return process_.wait(5s).has_value();
}

void Simulator::stop() {
  if (!try_stop()) throw std::runtime_error("the simulator did not stop; see " + log_path_);
}

std::string Simulator::counters() const {
  static const std::regex stopped("tmd-simulator: stopped after ([^\n]*)\n");
  const std::string text = log();
  std::smatch found;
  return std::regex_search(text, found, stopped) ? found[1].str() : "";
}

}  // namespace harness
