#include "collector/history_writer.h"

namespace collector {

HistoryWriter::HistoryWriter(HistoryStore& history)
    : history_(history), thread_([this] { run(); }) {}

HistoryWriter::~HistoryWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void HistoryWriter::queue(QueuedRow row) { push(Job{std::move(row), {}}); }

void HistoryWriter::push(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

// Takes everything waiting at once: the rows that queued up while the last
// commit ran share the next one.
void HistoryWriter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !jobs_.empty() || finishing_; });
    if (jobs_.empty()) return;
    std::deque<Job> jobs;
    jobs.swap(jobs_);
    lock.unlock();
    perform(jobs);
    lock.lock();
  }
}

// Rows in a row share a commit; a task waits for the rows before it.
void HistoryWriter::perform(std::deque<Job>& jobs) {
  std::vector<HistoryInsert> rows;
  std::vector<QueuedRow::Done> dones;
  for (Job& job : jobs) {
    if (job.row) {
      rows.push_back(std::move(job.row->row));
      dones.push_back(std::move(job.row->done));
      continue;
    }
    commit(rows, dones);
    job.task();
  }
  commit(rows, dones);
}

void HistoryWriter::commit(std::vector<HistoryInsert>& rows, std::vector<QueuedRow::Done>& dones) {
  if (rows.empty()) return;
  try {
    const std::vector<std::int64_t> ids = history_.save_all(rows);
    for (std::size_t i = 0; i < dones.size(); ++i) dones[i](ids[i], nullptr);
  } catch (const HistoryError& error) {
    for (const auto& done : dones) done(0, &error);
  }
  rows.clear();
  dones.clear();
}

}  // namespace collector
