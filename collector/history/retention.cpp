/*
 * Deletes rows older than keep_days from a background thread. Each pass fixes one cutoff and asks
 * the history writer for batches until one comes back short. Every wait goes through pause, which
 * also tells the loops when to end, by the shared stop_ or by finished_, which the destructor
 * sets.
 */
#include "collector/history/retention.h"

#include <sstream>

#include "collector/common/event_log.h"
#include "collector/common/log.h"

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kBetweenPasses = std::chrono::hours(1);
// About 18 pages of rows: a commit of a few milliseconds, and the rounds
// that wait for it hardly notice.
constexpr int kBatchRows = 200;
constexpr auto kBetweenBatches = std::chrono::milliseconds(100);
// Bounds how long a sleeping thread takes to notice that it should end.
constexpr auto kLongestSleep = std::chrono::milliseconds(100);

std::string cutoff_for(double keep_days) {
  // Fractions of a day count: 0.5 is 43200 seconds.
  const auto kept = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double, std::ratio<86400>>(keep_days));
  return local_time(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - kept));
}

std::string days_text(double days) {
  std::ostringstream text;
  text << days;
  return text.str();
}

}  // namespace

// thread_ is the last member, so run() starts when the others, finished_ among them, are
// initialised.
HistoryRetention::HistoryRetention(HistoryWriter& history, HostLock& host_lock, double keep_days,
                                   RemovableRows removable, const std::atomic<bool>& stop)
    : history_(history),
      host_lock_(host_lock),
      keep_days_(keep_days),
      removable_(removable),
      stop_(stop),
      thread_([this] { run(); }) {}

HistoryRetention::~HistoryRetention() {
  // Set before the join, which could otherwise wait for passes that go on without end.
  finished_ = true;
  thread_.join();
}

void HistoryRetention::run() {
  do {
    pass();
  } while (pause(kBetweenPasses));
}

void HistoryRetention::pass() {
  const std::string cutoff = cutoff_for(keep_days_);
  int removed = 0;
  try {
    // 450 old rows go as 200, 200 and 50, and the short batch ends the pass.
    for (int batch = kBatchRows; batch == kBatchRows && pause(kBetweenBatches);) {
      batch = remove_batch(cutoff);
      removed += batch;
    }
  } catch (const HistoryError& error) {
    // Caught here because an exception leaving the thread would end the process. Batches removed
    // before the failure are still logged below.
    log_line_holding(host_lock_, Priority::kWarning,
                     std::string(error.what()) + ": older rows stay until the next pass");
  }
  if (removed > 0) {
    log_line_holding(
        host_lock_, Priority::kInfo,
        history_message(history_.path(), "removed " + std::to_string(removed) +
                                             " rows saved before " + cutoff +
                                             " (history_keep_days " + days_text(keep_days_) + ")"));
  }
}

int HistoryRetention::remove_batch(const std::string& cutoff) {
  return history_.call([this, &cutoff](HistoryStore& history) {
    return history.remove_oldest(cutoff, kBatchRows, removable_);
  });
}

bool HistoryRetention::pause(Clock::duration length) const {
  // The steady clock keeps the wait right when the system time is set.
  const auto until = Clock::now() + length;
  while (!stop_ && !finished_) {
    const auto now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kLongestSleep));
  }
  return false;
}

}  // namespace collector
