#include "collector/history_writer.h"

namespace collector {
namespace {

// How long an outbox entry waits for rows to share its commit: a round's
// alarms and reports come just before its row.
constexpr std::chrono::milliseconds kOutboxWait{1000};

}  // namespace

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

// Not a commit of its own: it joins the next one, or waits kOutboxWait.
void HistoryWriter::queue(OutboxInsert entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (outbox_.empty()) outbox_since_ = std::chrono::steady_clock::now();
  outbox_.push_back(std::move(entry));
}

void HistoryWriter::on_commit(std::function<void()> committed) {
  std::lock_guard<std::mutex> lock(mutex_);
  committed_ = std::move(committed);
}

void HistoryWriter::post(std::function<void(HistoryStore&)> task) {
  push(Job{std::nullopt, [this, task = std::move(task)] { task(history_); }});
}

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
    const auto outbox_due = [this] {
      return !outbox_.empty() && std::chrono::steady_clock::now() >= outbox_since_ + kOutboxWait;
    };
    const auto ready = [&] { return !jobs_.empty() || finishing_ || outbox_due(); };
    if (outbox_.empty()) {
      changed_.wait(lock, ready);
    } else {
      changed_.wait_until(lock, outbox_since_ + kOutboxWait, ready);
    }
    if (!ready()) continue;
    if (jobs_.empty() && outbox_.empty()) return;
    std::deque<Job> jobs;
    jobs.swap(jobs_);
    Batch batch;
    batch.outbox.swap(outbox_);
    lock.unlock();
    perform(jobs, batch);
    lock.lock();
  }
}

// Rows in a row share a commit; a task waits for the rows before it.
void HistoryWriter::perform(std::deque<Job>& jobs, Batch& batch) {
  for (Job& job : jobs) {
    if (job.row) {
      batch.rows.push_back(std::move(job.row->row));
      batch.dones.push_back(std::move(job.row->done));
    } else {
      commit(batch);
      job.task();
    }
  }
  commit(batch);
}

void HistoryWriter::commit(Batch& batch) {
  if (batch.rows.empty() && batch.outbox.empty()) return;
  try {
    const std::vector<std::int64_t> ids = history_.save_all(batch.rows, batch.outbox);
    for (std::size_t i = 0; i < batch.dones.size(); ++i) batch.dones[i](ids[i], nullptr);
    std::function<void()> committed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      committed = committed_;
    }
    if (committed) committed();
  } catch (const HistoryError& error) {
    for (const auto& done : batch.dones) done(0, &error);
  }
  batch = Batch{};
}

}  // namespace collector
