// A request that a signal handler can make and one thread takes: SIGHUP's
// reload, or a line's thread telling the station it has ended. Unlike a
// stop it is taken: each take() answers for the requests made before it.
#pragma once

#include <atomic>

namespace collector {

class Wakeup {
 public:
  // Throws std::system_error when the descriptor cannot be made.
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Safe in a signal handler.
  void request();
  // Readable while a request waits, for a wait that polls it.
  int fd() const { return fd_; }
  // Whether a request came since the last take.
  bool take();

 private:
  std::atomic<bool> requested_{false};
  int fd_ = -1;
};

}  // namespace collector
