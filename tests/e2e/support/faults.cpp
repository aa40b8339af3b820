#include "tests/e2e/support/faults.h"

#include <map>
#include <regex>
#include <sstream>

namespace e2e {

ExpectedRun expected_run(int rounds, int every, bool faulted_request_answered) {
  ExpectedRun run;
  int sweeps = 0;
  for (int round = 1; round <= rounds; ++round) {
    for (int channel = 1; channel <= 16; ++channel) {
      const bool faulted = ++run.requests % every == 0;
      if (channel == 1 && (!faulted || faulted_request_answered)) ++sweeps;
      if (faulted) {
        ++run.lost;
        break;
      }
      if (channel == 16) run.sweeps.push_back(sweeps);
    }
  }
  return run;
}

// A request may have several lines: "answered" and then "reply delayed".
InstrumentAccount account_of(const std::string& simulator_log, const std::string& fault_note) {
  static const std::regex line(
      R"(^tmd-simulator: request ([0-9]+) for unit [0-9]+ \((.*)\): (.*)$)");
  std::map<long, std::string> requests;
  InstrumentAccount account;
  std::istringstream lines(simulator_log);
  for (std::string text; std::getline(lines, text);) {
    std::smatch found;
    if (!std::regex_match(text, found, line)) continue;
    const long number = std::stol(found[1].str());
    requests[number] = found[2].str();
    if (found[3].str() == fault_note) account.faulted.push_back(found[2].str());
  }
  account.requests = static_cast<long>(requests.size());
  for (const auto& request : requests) {
    if (request.second == "read 0x0101 x10") ++account.rounds_begun;
  }
  return account;
}

}  // namespace e2e
