#include "collector/history/writer.h"

namespace collector {
namespace {

HistoryStore::MoreWrites marks_written(const DeliveredMarks& marks) {
  return [&marks](const HistoryConnection& db) { write_delivered(db, marks); };
}

// How long an outbox entry or a mark waits for rows to share its commit: a
// round's alarms and reports come just before its row.
constexpr std::chrono::milliseconds kOutboxWait{1000};

}  // namespace

// Marks a commit or task in hand for busy_for.
class HistoryWriter::Busy {
 public:
  explicit Busy(std::atomic<std::int64_t>& since) : since_(since) {
    since_ = std::chrono::steady_clock::now().time_since_epoch().count();
  }
  ~Busy() { since_ = 0; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  std::atomic<std::int64_t>& since_;
};

std::chrono::steady_clock::duration HistoryWriter::busy_for(
    std::chrono::steady_clock::time_point now) const {
  const std::int64_t since = busy_since_;
  if (since == 0) return {};
  return now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
}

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

void HistoryWriter::queue(QueuedRow row) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Job job{std::move(row), {}, {}};
    const auto waiting = waiting_for_row_.find(job.row->row.data_id);
    if (waiting != waiting_for_row_.end()) {
      job.with_row = std::move(waiting->second);
      waiting_for_row_.erase(waiting);
    }
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

// Not a commit of its own: it joins the next one, or waits kOutboxWait.
void HistoryWriter::queue(OutboxInsert entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entry.of_next_row) {
    waiting_for_row_[entry.data_id].push_back(std::move(entry));
    return;
  }
  if (nothing_waits()) waiting_since_ = std::chrono::steady_clock::now();
  outbox_.push_back(std::move(entry));
}

void HistoryWriter::no_row_follows(std::uint32_t data_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto waiting = waiting_for_row_.find(data_id);
  if (waiting == waiting_for_row_.end()) return;
  if (nothing_waits()) waiting_since_ = std::chrono::steady_clock::now();
  for (OutboxInsert& entry : waiting->second) outbox_.push_back(std::move(entry));
  waiting_for_row_.erase(waiting);
}

// The later marks of a device replace its earlier ones: they only advance.
void HistoryWriter::queue(const DeliveredMarks& marks,
                          std::function<void(const HistoryError&)> failed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (nothing_waits()) waiting_since_ = std::chrono::steady_clock::now();
  for (const auto& [data_id, mark] : marks.rounds) marks_.rounds[data_id] = mark;
  marks_.outbox_ids.insert(marks_.outbox_ids.end(), marks.outbox_ids.begin(),
                           marks.outbox_ids.end());
  marks_failed_ = std::move(failed);
}

// Under mutex_.
bool HistoryWriter::nothing_waits() const { return outbox_.empty() && marks_.empty(); }

void HistoryWriter::commit_with(OutboxInsert entry, const HistoryStore::MoreWrites& also) {
  call([this, &entry, &also](HistoryStore&) {
    Batch batch;
    batch.outbox.push_back(std::move(entry));
    store(batch, also);
  });
}

void HistoryWriter::on_commit(std::function<void(Committed&&)> committed) {
  std::lock_guard<std::mutex> lock(mutex_);
  committed_ = std::move(committed);
}

void HistoryWriter::post(std::function<void(HistoryStore&)> task) {
  push(Job{std::nullopt, [this, task = std::move(task)] { task(history_); }, {}});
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
    const auto waited_enough = [this] {
      return !nothing_waits() && std::chrono::steady_clock::now() >= waiting_since_ + kOutboxWait;
    };
    const auto ready = [&] { return !jobs_.empty() || finishing_ || waited_enough(); };
    if (nothing_waits()) {
      changed_.wait(lock, ready);
    } else {
      changed_.wait_until(lock, waiting_since_ + kOutboxWait, ready);
    }
    if (!ready()) continue;
    if (jobs_.empty() && nothing_waits()) return;
    std::deque<Job> jobs;
    jobs.swap(jobs_);
    Batch batch;
    batch.outbox.swap(outbox_);
    std::swap(batch.marks, marks_);
    batch.marks_failed = std::move(marks_failed_);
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
      for (OutboxInsert& entry : job.with_row) {
        entry.row = batch.rows.size() - 1;
        batch.outbox.push_back(std::move(entry));
      }
    } else {
      commit(batch);
      const Busy busy(busy_since_);
      job.task();
    }
  }
  commit(batch);
}

void HistoryWriter::commit(Batch& batch) {
  if (batch.rows.empty() && batch.outbox.empty() && batch.marks.empty()) return;
  const Busy busy(busy_since_);
  if (batch.marks.empty()) {
    store_rows(batch);
  } else {
    try {
      store(batch, marks_written(batch.marks));
    } catch (const HistoryError&) {
      store_apart(batch);
    }
  }
  batch = Batch{};
}

void HistoryWriter::store(Batch& batch, const HistoryStore::MoreWrites& also) {
  Saved saved = history_.save_all(batch.rows, batch.outbox, also);
  for (std::size_t i = 0; i < batch.dones.size(); ++i) batch.dones[i](saved.rows[i].id, nullptr);
  if (batch.rows.empty() && batch.outbox.empty()) return;
  ++commits_;
  std::function<void(Committed &&)> listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listener = committed_;
  }
  if (listener) listener(committed(batch, saved));
}

// Without the marks; a failure is reported to each row's caller.
void HistoryWriter::store_rows(Batch& batch) {
  if (batch.rows.empty() && batch.outbox.empty()) return;
  try {
    store(batch, {});
  } catch (const HistoryError& error) {
    for (const auto& done : batch.dones) done(0, &error);
  }
}

// The marks may be what failed: the rows are stored without them, and the
// marks tried on their own.
void HistoryWriter::store_apart(Batch& batch) {
  store_rows(batch);
  try {
    history_.save_all({}, {}, marks_written(batch.marks));
  } catch (const HistoryError& error) {
    if (batch.marks_failed) batch.marks_failed(error);
  }
}

// The batch's rows are moved out: it is done with once committed.
Committed HistoryWriter::committed(Batch& batch, Saved& saved) const {
  Committed done;
  done.number = commits_;
  done.passed_over = saved.passed_over;
  done.rounds.reserve(batch.rows.size());
  for (std::size_t i = 0; i < batch.rows.size(); ++i) {
    HistoryInsert& row = batch.rows[i];
    done.rounds.push_back({row.data_id, saved.rows[i].seq, std::move(row.saved_at),
                           saved.rows[i].utc_offset, std::move(row.record)});
  }
  done.outbox.reserve(batch.outbox.size());
  for (std::size_t i = 0; i < batch.outbox.size(); ++i) {
    OutboxInsert& entry = batch.outbox[i];
    done.outbox.push_back({saved.outbox[i].id, entry.data_id, std::move(entry.stream),
                           std::move(saved.outbox[i].payload)});
  }
  return done;
}

}  // namespace collector
