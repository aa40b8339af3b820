// A run against a faulty instrument, seen from both sides: what the
// simulator's request count makes of it, and what the simulator's own log
// says it did.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace e2e {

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

}  // namespace e2e
