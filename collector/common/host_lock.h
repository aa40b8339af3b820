// The host lock, timed when asked: a mutex that sums on the steady clock how
// long it was held, from each acquisition to its release, and how long
// callers waited for it while another thread held it. A timed hold costs a
// pair of clock reads, a contended one one more each time it tries again:
// a round holds it seventeen times, and where a clock read is a system
// call (the board's build under qemu-arm, about 120 instructions a read)
// that was some 4,000 of a round's 127,000 instructions. So only the run
// command times it, and only when TMD_COLLECTOR_LOCK_STATS names a file
// for its figures; untimed, it counts its holds alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace collector {

struct HostLockFigures {
  std::uint64_t holds = 0;
  // Acquisitions that found the lock held by another thread.
  std::uint64_t contended = 0;
  std::chrono::nanoseconds held{0};
  std::chrono::nanoseconds waited{0};
};

// What happened between two readings.
HostLockFigures operator-(const HostLockFigures& later, const HostLockFigures& earlier);

// Meets BasicLockable, for std::lock_guard<HostLock>.
//
// The lines' threads take it many times a round, each hold a few
// microseconds; a thread that went to sleep on it took far longer to be
// woken and scheduled than the hold it waited for. So a caller that finds
// it held first retries for a short while, on a machine with more than one
// CPU, and sleeps only if it is still held then.
class HostLock {
 public:
  explicit HostLock(bool timed = true) : timed_(timed) {}

  void lock() {
    const bool contended = !mutex_.try_lock();
    Clock::time_point asked;
    if (contended) {
      asked = Clock::now();
      if (!acquired_retrying(asked)) mutex_.lock();
    }
    taken(contended, asked);
  }

  void unlock() {
    if (timed_) figures_.held += Clock::now() - acquired_;
    mutex_.unlock();
  }

  // Whether it was taken within `most`, trying every millisecond.
  bool try_lock_for(std::chrono::milliseconds most);

  // Taken holding the mutex, but not counted as a hold.
  HostLockFigures figures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return figures_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  bool acquired_retrying(Clock::time_point asked);
  // Holding the mutex just taken: the hold counted, and the wait since
  // `asked` when another thread held it.
  void taken(bool contended, Clock::time_point asked) {
    ++figures_.holds;
    if (contended) ++figures_.contended;
    if (!timed_) return;
    acquired_ = Clock::now();
    if (contended) figures_.waited += acquired_ - asked;
  }

  const bool timed_;
  std::mutex mutex_;
  // Written only by the thread that holds the mutex.
  Clock::time_point acquired_;
  HostLockFigures figures_;
};

// One Json object: the run's completed rounds and the lock's figures
// (holds, contended holds, held_us, waited_us). Says on standard error why
// the file could not be written, and returns false then.
bool write_lock_figures(const std::string& path, const HostLockFigures& figures,
                        int completed_rounds);

}  // namespace collector
