// Work another thread hands to a line, done on the line's own thread
// between two of its rounds, so that the line keeps one master: a register
// write asked for over MQTT never goes out while a round is on the wire.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "collector/common/wakeup.h"

namespace collector {

class LineErrands {
 public:
  // Called on the line's thread: with true between two rounds, with false
  // when the line ended before it came to the errand.
  using Errand = std::function<void(bool line_runs)>;

  // False, leaving the errand undone, once the line has ended.
  bool add(Errand errand);
  // Readable while errands wait, for the line's wait between its cycles.
  int fd() const { return waiting_.fd(); }
  // On the line's thread, while it waits for its next cycle.
  void run_waiting();
  // On the line's thread between two rounds: no system call unless an
  // errand waits.
  void run_if_any();
  // On the line's thread as it ends: every errand waiting is called with
  // false, and later ones are refused.
  void end();

 private:
  std::deque<Errand> take();

  std::mutex mutex_;
  std::deque<Errand> errands_;
  bool ended_ = false;
  Wakeup waiting_;
};

}  // namespace collector
