#include "collector/round/line_errands.h"

#include <utility>

namespace collector {

bool LineErrands::add(Errand errand) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return false;
    errands_.push_back(std::move(errand));
  }
  waiting_.request();
  return true;
}

std::deque<LineErrands::Errand> LineErrands::take() {
  waiting_.take();
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(errands_, {});
}

void LineErrands::run_waiting() {
  for (const Errand& errand : take()) errand(true);
}

// Between rounds the queue is looked at first, so that a line with no
// errands reads no descriptor a round. A request that races with take()
// can leave the descriptor readable with the queue empty; the wait
// between cycles drains it, through run_waiting().
void LineErrands::run_if_any() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (errands_.empty()) return;
  }
  run_waiting();
}

void LineErrands::end() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  for (const Errand& errand : take()) errand(false);
}

}  // namespace collector
