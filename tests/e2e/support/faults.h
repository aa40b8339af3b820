// Runs against a faulty instrument: the kinds of fault, what the
// simulator's request count makes of a run, what the simulator's own log
// says it did, and a collector killed in the middle of its work.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/e2e.h"

namespace e2e {

// A kind of instrument fault, as the simulator injects it on every Nth
// request. The fault tests run each kind at one rate, the fault figures
// some of them at rates of their own.
struct FaultKind : NamedCase {
  const char* label;  // in the figures: "dropped reply (TCP)"
  Wire wire;
  std::vector<std::string> switches;  // the rate follows the last one
  const char* note;                   // the simulator's log for the fault
  // The instrument answered the faulted request (late or garbled), so a
  // faulted read of channel 1 still began a sweep.
  bool answered;
  // The instrument sleeps on the reply past the collector's time-out: the
  // next round must wait until it is awake again.
  bool delays;
};
const std::vector<FaultKind>& fault_kinds();
// The kind of that name; throws std::out_of_range when there is none.
const FaultKind& fault_kind(const std::string& name);
// The simulator's switches for the kind at one fault every `every`
// requests.
std::vector<std::string> fault_switches(const FaultKind& kind, int every);

// Requests are counted from 1 over the run and every `every`th one is
// faulted. A round ends at its first faulted request, so each fault costs
// exactly its round and the next round starts at the following request. A
// read of channel 1 that the instrument answered (even late or garbled)
// started a new sweep.
struct ExpectedRun {
  std::vector<int> sweeps;  // of the rounds that completed, in order
  std::size_t lost = 0;
  long requests = 0;  // that reached the instrument
};
ExpectedRun expected_run(int rounds, int every, bool faulted_request_answered);

// What tmd-simulator --verbose logged: every request it took, the rounds
// begun (a round's first request reads channel 1) and the requests it
// faulted in the way its log calls `fault_note` ("no reply", "reply
// delayed", ...), in the order it faulted them.
struct InstrumentAccount {
  long requests = 0;
  std::size_t rounds_begun = 0;
  std::vector<std::string> faulted;  // "read 0x0501 x10"
};
InstrumentAccount account_of(const std::string& simulator_log, const std::string& fault_note);

// The collector (with ./config.json, in the test's directory) killed with
// SIGKILL once `ready` holds, then run again on the same files for a few
// rounds: what a kill leaves behind, and whether the history goes on after
// it. `after_kill`, when given, runs between the two, to read what else the
// kill left. The killed run logs to killed.log and its events go to
// killed.jsonl; the second run's events go to restarted.jsonl.
struct KilledRun {
  bool ready = false;                // `ready` held in time
  bool died_of_the_kill = false;     // and the collector had not stopped before
  std::vector<Json::Value> written;  // history events: writes that returned
  std::vector<StoredRow> rows;       // as the kill left them
  std::string integrity;             // SQLite's check of the file after the kill
  Finished restarted;
  std::vector<StoredRow> rows_after_restart;
};
KilledRun kill_and_restart(const TempDir& dir, const std::function<bool()>& ready,
                           int restart_rounds, const std::function<void()>& after_kill = {});

}  // namespace e2e
