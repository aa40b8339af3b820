/*
 * Describes the faults the simulator can inject, predicts what they cost a run and reads back what
 * the simulator logged. One rate ties these together: the `every` given to fault_switches has to
 * go to expected_run too, along with the kind's `answered`, and the kind's `note` is what
 * account_of looks for. kill_and_restart stands apart and follows one history file through a
 * SIGKILL and a second run.
 */
#include "tests/e2e/support/faults.h"

#include <signal.h>

#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace e2e {

// The delayed reply outlasts the time-out of either test; the instrument
// sleeps on it.
const std::vector<FaultKind>& fault_kinds() {
  // The switch that takes the rate comes last in each list, because fault_switches appends the
  // number: --delay-ms 400 --delay-every becomes --delay-ms 400 --delay-every 7. account_of
  // compares the whole note, so it must match the log text exactly.
  static const std::vector<FaultKind> kinds{
      {{"TcpDroppedReply"},
       "dropped reply (TCP)",
       Wire::kTcp,
       {"--drop-every"},
       "no reply",
       false,
       false},
      {{"TcpExceptionReply"},
       "exception reply (TCP)",
       Wire::kTcp,
       {"--exception-every"},
       "exception reply",
       false,
       false},
      {{"TcpReplyDelayedPastTheTimeOut"},
       "delayed past time-out (TCP)",
       Wire::kTcp,
       {"--delay-ms", "400", "--delay-every"},
       "reply delayed",
       true,
       true},
      {{"RtuDroppedReply"},
       "dropped reply (RTU)",
       Wire::kRtu,
       {"--drop-every"},
       "no reply",
       false,
       false},
      {{"RtuCorruptedChecksum"},
       "corrupted checksum (RTU)",
       Wire::kRtu,
       {"--corrupt-every"},
       "reply with a corrupted checksum",
       true,
       false},
      {{"RtuReplyDelayedPastTheTimeOut"},
       "delayed past time-out (RTU)",
       Wire::kRtu,
       {"--delay-ms", "400", "--delay-every"},
       "reply delayed",
       true,
       true},
      // Named for the ctest label that keeps it out of the sanitized runs.
      {{"RtuReplyDelayedPastTheTimeOutWireTiming"},
       "delayed past time-out (RTU, wire timing)",
       Wire::kRtuTimed,
       {"--delay-ms", "400", "--delay-every"},
       "reply delayed",
       true,
       true},
  };
  return kinds;
}

const FaultKind& fault_kind(const std::string& name) {
  for (const FaultKind& kind : fault_kinds()) {
    if (name == kind.name) return kind;
  }
  throw std::out_of_range("no fault kind " + name);
}

std::vector<std::string> fault_switches(const FaultKind& kind, int every) {
  std::vector<std::string> switches = kind.switches;
  switches.push_back(std::to_string(every));
  return switches;
}

// Each round adds either to `sweeps` or to `lost`, and `every` must not be zero. With 3 rounds and
// every 17, round 1 takes requests 1 to 16, request 17 loses round 2 on channel 1, and round 3
// ends at request 33. The completed sweeps are 1 and 2, or 1 and 3 when the faulted read was
// answered.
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
  // Keyed by request number, so a request with two lines counts once here and in rounds_begun.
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

KilledRun kill_and_restart(const TempDir& dir, const std::function<bool()>& ready,
                           int restart_rounds, const std::function<void()>& after_kill) {
  KilledRun run;
  {
    Process collector({collector_binary(), "run", "--config", "config.json", "--events",
                       "killed.jsonl", "--no-color"},
                      dir.file("killed.log"), dir.path());
    // A time-out is recorded and does not stop the sequence, so the caller has to check `ready`
    // before judging the rest.
    run.ready = wait_until(ready, 15s);
    collector.send(SIGKILL);
    run.died_of_the_kill = !collector.wait(5s).has_value();
  }
  // All this is read before the restart, which works on the same history. read_history rolls back
  // a hot journal if there is one, so the integrity check and `after_kill` see the file after that
  // recovery.
  run.written = read_events(dir.file("killed.jsonl"), "history");
  run.rows = read_history(dir.file("history.db"));
  run.integrity = integrity_check(dir.file("history.db"));
  if (after_kill) after_kill();
  run.restarted = run_collector(
      dir, {"run", "--config", "config.json", "--rounds", std::to_string(restart_rounds),
            "--events", "restarted.jsonl", "--no-color"});
  run.rows_after_restart = read_history(dir.file("history.db"));
  return run;
}

}  // namespace e2e
