/*
 * Paces replies on a serial line by absolute deadlines on the monotonic clock. send_reply
 * remembers when its last slot ended and whether input was already waiting then; the start of the
 * next request and the gap before it are worked out from these two.
 */
#include "simulator/wire_clock.h"

#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace simulator {
namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;

void sleep_until_ns(std::int64_t deadline_ns) {
  const timespec deadline{static_cast<time_t>(deadline_ns / kNsPerSecond),
                          static_cast<long>(deadline_ns % kNsPerSecond)};
  // A signal (the stop's) ends the sleep early; the deadline stays.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace

WireClock::WireClock(int baud, const tmd::rtu::CharFormat& format, std::int64_t turnaround_ns)
    : char_ns_(static_cast<std::int64_t>(tmd::rtu::char_ns(format, baud))),
      silence_ns_(static_cast<std::int64_t>(tmd::rtu::silence_ns(format, baud))),
      turnaround_ns_(turnaround_ns) {
  // A character is 95 us at 115200 baud: the default 50 us slack of a
  // sleep would be half of it. The server's thread is the one that sleeps.
  prctl(PR_SET_TIMERSLACK, 1UL);
}

std::int64_t WireClock::now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

std::int64_t WireClock::take_request_start_ns(std::int64_t seen_ns) {
  const bool waiting = request_waiting_at_reply_end_;
  // Clearing the flag makes the earlier start apply to one request only; a second call returns
  // seen_ns as it is.
  request_waiting_at_reply_end_ = false;
  return waiting ? std::min(seen_ns, last_reply_end_ns_) : seen_ns;
}

std::int64_t WireClock::gap_after_reply_ns(std::int64_t first_byte_ns) const {
  return last_reply_end_ns_ < 0 ? -1 : first_byte_ns - last_reply_end_ns_;
}

bool WireClock::breaks_silence(std::int64_t first_byte_ns) const {
  const std::int64_t gap = gap_after_reply_ns(first_byte_ns);
  // Before any reply the gap is -1, which would pass for a short one, hence the first test.
  return last_reply_end_ns_ >= 0 && gap < silence_ns_;
}

bool WireClock::send_reply(int fd, const std::vector<std::uint8_t>& reply,
                           std::int64_t first_byte_ns, std::size_t request_bytes) {
  const std::int64_t request_end =
      first_byte_ns + static_cast<std::int64_t>(request_bytes) * char_ns_;
  // With characters of 1 ms, a silence of 4 ms and a turnaround of 2 ms, an 8-byte request begun
  // at 0 ends at 8 and its reply starts at 14, the first byte written at 15.
  const std::int64_t start = std::max(request_end + silence_ns_ + turnaround_ns_, now_ns());
  for (std::size_t i = 0; i < reply.size(); ++i) {
    const std::int64_t slot_end = start + static_cast<std::int64_t>(i + 1) * char_ns_;
    sleep_until_ns(slot_end);
    ssize_t written;
    do {
      written = write(fd, &reply[i], 1);
    } while (written < 0 && errno == EINTR);
    // The slot's planned end is recorded, not the moment of the write, and also when the write
    // fails.
    last_reply_end_ns_ = slot_end;
    if (written != 1) return false;
  }
  int waiting = 0;
  request_waiting_at_reply_end_ = ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
  return true;
}

}  // namespace simulator
