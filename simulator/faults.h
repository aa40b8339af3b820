// Fault switches of the simulated instrument. Requests are counted from 1
// over every unit the simulator serves; "every N" hits requests N, 2N, ...
#pragma once

namespace simulator {

struct FaultSwitches {
  int drop_every = 0;       // no reply at all
  int exception_every = 0;  // "server device busy" exception instead of the reply
  int corrupt_every = 0;    // RTU only: the reply's checksum is wrong
  int delay_every = 0;      // the reply waits delay_ms first
  int delay_ms = 0;
  bool wrong_echo = false;  // writes are echoed (and stored) one off
};

inline bool hits(int every, long request) { return every > 0 && request % every == 0; }

}  // namespace simulator
