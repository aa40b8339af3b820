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

void LineErrands::end() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  for (const Errand& errand : take()) errand(false);
}

}  // namespace collector
