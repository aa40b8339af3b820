// The one writer of the history: a thread that owns the history's write
// connection. Rows queued from the rounds are stored in the order they
// came, the rows waiting together in one transaction (one commit, one
// full sync, for rows of many lines); the other writes (the run's mark,
// the retention's batches) and the cache restore's reads go through it
// too, in turn with the rows.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "collector/history/outbox.h"
#include "collector/history/store.h"

namespace collector {

// What one commit stored, as the outbox's reads would return it, for
// whoever delivers it without reading it back.
struct Committed {
  // The commits that stored something, counted from 1.
  std::uint64_t number = 0;
  std::vector<StoredRound> rounds;
  std::vector<OutboxEntry> outbox;
  // Some of its outbox entries may have been passed over at once: what is
  // left of them is for the outbox's reads.
  bool passed_over = false;
};

// The longest a sound history keeps the writer at one commit or task: a
// commit may wait kHistoryBusyWait for its write lock and as long again for
// the exclusive lock that a reader holds off, then makes its syncs (the
// journal's, the file's, the directory's), which a board's flash may take
// seconds each for. The service's watchdog counts a writer busy for longer
// as stuck.
constexpr std::chrono::seconds kWriterStuckAfter{30};

struct QueuedRow {
  HistoryInsert row;
  // Called on the writer's thread once the row's commit has returned: with
  // its id, or with the failure that kept it out (error is then not null).
  using Done = std::function<void(std::int64_t id, const HistoryError* error)>;
  Done done;
};

class HistoryWriter {
 public:
  explicit HistoryWriter(HistoryStore& history);
  // Stores or reports every row still queued, then ends the thread. A
  // call() drains the rows queued before it too.
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  const std::string& path() const { return history_.path(); }
  void queue(QueuedRow row);
  // Kept in the outbox in the next commit, which it waits for up to a
  // second; one of_next_row waits for the next row of its device queued,
  // shares its commit and is given its seq, or for no_row_follows.
  void queue(OutboxInsert entry);
  // The device's entries waiting for its next row are kept without one.
  void no_row_follows(std::uint32_t data_id);
  // Written in the next commit likewise, over the marks queued before
  // them; `failed` hears of a commit that could not write them.
  void queue(const DeliveredMarks& marks, std::function<void(const HistoryError&)> failed);
  // Keeps `entry` in the outbox and makes the writes of `also` in one
  // commit of its own, which it waits for: what the entry says is durable
  // before it is handed to on_commit's listener. Throws HistoryError.
  void commit_with(OutboxInsert entry, const HistoryStore::MoreWrites& also);
  // Runs task on the writer's thread in turn, without waiting for it; what
  // it throws is its own to catch.
  void post(std::function<void(HistoryStore&)> task);
  // Called on the writer's thread after each commit that stored something,
  // with what it stored; set before the first row is queued.
  void on_commit(std::function<void(Committed&&)> committed);
  // The number of the last commit that stored something; on the writer's
  // thread (in a task), where no commit runs meanwhile.
  std::uint64_t last_commit() const { return commits_; }
  // How long the commit or task in hand has run at `now`; zero while the
  // writer waits for work. From any thread.
  std::chrono::steady_clock::duration busy_for(std::chrono::steady_clock::time_point now) const;
  // Runs task on the writer's thread once the rows queued before it are
  // stored, and returns its result or throws what it threw.
  template <typename Task>
  auto call(Task task) -> decltype(task(std::declval<HistoryStore&>()));

 private:
  struct Job {
    std::optional<QueuedRow> row;
    std::function<void()> task;
    // The outbox entries that go with the row.
    std::vector<OutboxInsert> with_row;
  };
  struct Batch {
    std::vector<HistoryInsert> rows;
    std::vector<QueuedRow::Done> dones;
    std::vector<OutboxInsert> outbox;
    DeliveredMarks marks;
    std::function<void(const HistoryError&)> marks_failed;
  };

  class Busy;

  void push(Job job);
  bool nothing_waits() const;
  void run();
  // Starts with the batch's outbox entries.
  void perform(std::deque<Job>& jobs, Batch& batch);
  void commit(Batch& batch);
  void store(Batch& batch, const HistoryStore::MoreWrites& also);
  void store_rows(Batch& batch);
  void store_apart(Batch& batch);
  Committed committed(Batch& batch, Saved& saved) const;

  HistoryStore& history_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::vector<OutboxInsert> outbox_;
  // Per device, the entries waiting for its next row.
  std::map<std::uint32_t, std::vector<OutboxInsert>> waiting_for_row_;
  DeliveredMarks marks_;
  std::function<void(const HistoryError&)> marks_failed_;
  // Since when the outbox's entries or the marks wait for a commit.
  std::chrono::steady_clock::time_point waiting_since_;
  bool finishing_ = false;
  std::function<void(Committed&&)> committed_;
  // The writer's own.
  std::uint64_t commits_ = 0;
  // When the commit or task in hand began, in steady-clock ticks; 0 while
  // there is none.
  std::atomic<std::int64_t> busy_since_{0};
  std::thread thread_;
};

template <typename Task>
auto HistoryWriter::call(Task task) -> decltype(task(std::declval<HistoryStore&>())) {
  using Result = decltype(task(std::declval<HistoryStore&>()));
  auto packaged =
      std::make_shared<std::packaged_task<Result()>>([this, task] { return task(history_); });
  auto result = packaged->get_future();
  push(Job{std::nullopt, [packaged] { (*packaged)(); }, {}});
  return result.get();
}

}  // namespace collector
