// The history a run writes: one row per record the driver hands over,
// exactly its bytes, in a SQLite file (see collector/history/schema.h for its
// tables).
//
// The file is kept in rollback-journal mode (journal_mode=DELETE) with
// full synchronisation, by every run and for every reader. A WAL's index
// (-shm) is a memory-mapped file: when it cannot be written (made
// immutable, a full disk when it grows) the writer dies of SIGBUS instead
// of seeing an error. The rollback journal is plain reads, writes, fsync
// and file locks, whose every failure comes back as a result code. Its
// price is that a reader's read lock holds a commit back, so readers read
// in short transactions (HistoryReader), and a commit waits up to 5 s for
// them. The journal lives only while a commit runs and holds the pages
// that commit changes, so nothing beside the database grows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/history/connection.h"
#include "collector/history/file.h"
#include "collector/history/schema.h"

namespace collector {

struct HistoryInsert {
  std::uint32_t data_id = 0;
  // saved_at's form: 2024-03-05 07:04:09
  std::string saved_at;
  std::vector<unsigned char> record;
};

// An alarm or change report kept for a broker until it acknowledges it:
// its payload is made once the stream's next seq is known, and the seq of
// the row it goes with, if it goes with one.
struct OutboxInsert {
  std::uint32_t data_id = 0;
  // "alarm", "report", "unit"
  std::string stream;
  std::function<std::string(std::int64_t seq, std::optional<std::int64_t> row_seq)> payload;
  // For the writer (HistoryWriter::queue): kept with the device's next
  // row queued, in its commit.
  bool of_next_row = false;
  // For save_all: the index of that row among the rows it stores.
  std::optional<std::size_t> row;
};

// What save_all stored of a row: its id, its device's seq and the zone's
// offset it was stored with.
struct SavedRow {
  std::int64_t id = 0;
  std::int64_t seq = 0;
  long utc_offset = 0;
};

// What save_all stored of an outbox entry.
struct SavedEntry {
  std::int64_t id = 0;
  std::string payload;
};

struct Saved {
  std::vector<SavedRow> rows;
  std::vector<SavedEntry> outbox;
  // The commit passed outbox entries over, perhaps some of these.
  bool passed_over = false;
};

// Outbox entries of one device and stream passed over by the bound.
struct OutboxOverflow {
  std::uint32_t data_id = 0;
  std::string stream;
  std::int64_t dropped = 0;
};

// What history_keep_days removes of the rows saved longer ago.
enum class RemovableRows {
  // Every one: no broker is configured.
  kAll,
  // The rounds up to each device's delivered mark: those the broker
  // acknowledged, or that its backlog's bound passed over.
  kDelivered,
};

class HistoryStore {
 public:
  // Claims the file for this run (HistoryClaim) and judges it as cheaply
  // as it can, without opening it for writing, and refuses with
  // HistoryError, naming it, one that another run holds, that is not a
  // SQLite database, holds tables that are not the collector's, has a later
  // schema version or cannot be written.
  explicit HistoryStore(const std::string& path);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  const std::string& path() const { return path_; }
  // Why the file must be checked fully before it takes rows; "" when it
  // need not be.
  const std::string& full_check_reason() const { return full_check_reason_; }
  // Checks the file fully when it must (a stop request interrupts the
  // check, here and later), refusing a damaged file; then opens it for
  // writing, which rolls a hot journal back, and creates its tables or
  // brings them to the current version. Comes before every other call; the
  // first write to the file happens here.
  void begin_run(const std::atomic<bool>& stop);
  // A clean stop: clears the run's mark, so that the next start need not
  // check the file fully.
  void end_run();

  // Returns the new row's id once the row is durable. Throws HistoryError
  // in the state the failure leaves the history in: a failure SQLite calls
  // damage is checked fully at once, and damage found ends every later
  // write and read.
  std::int64_t save(std::uint32_t data_id, const std::string& saved_at, const unsigned char* record,
                    std::size_t length);
  // Stores the rows, each with its device's next seq, and the outbox's
  // entries, and makes the writes of `also` (the delivered marks) after
  // them, in one transaction, all or none; returns what it stored of each,
  // in order, once they are durable; throws as save does.
  using MoreWrites = std::function<void(const HistoryConnection&)>;
  Saved save_all(const std::vector<HistoryInsert>& rows,
                 const std::vector<OutboxInsert>& outbox = {}, const MoreWrites& also = {});
  // From then on a commit keeps at most `most` outbox entries per device,
  // passing over its oldest ones (counted in outbox_marks.dropped of their
  // stream); `overflowed` is called once the commit has returned.
  void bound_outbox(std::int64_t most, std::function<void(const OutboxOverflow&)> overflowed);
  // The file's id; after begin_run.
  const std::string& identity() const { return identity_; }
  // For the outbox's reads and marks, made on the writer's thread.
  const HistoryConnection& connection() const { return *db_; }
  std::optional<HistoryRow> newest(std::uint32_t data_id);
  // Removes each device's oldest rows, at most `most` in all, as long as
  // they were saved before `cutoff` (saved_at's form) and are removable;
  // a device's delivered mark is raised over the rounds removed without
  // being delivered. Returns how many it removed.
  int remove_oldest(const std::string& cutoff, int most, RemovableRows removable);

 private:
  struct OldRows {
    int count = 0;
    std::int64_t last_seq = 0;
  };
  OldRows old_rows(std::uint32_t data_id, std::int64_t last_seq, const std::string& cutoff,
                   int most);
  void check_fully(const HistoryConnection& db, const std::atomic<bool>& stop) const;
  void open_for_writing();
  void use_rollback_journal();
  void mark_before_writing();
  void throw_when_damaged() const;
  HistoryError checked(const HistoryError& error);
  void prepare_writes();
  void run_once(const Statement& statement);
  using StreamKey = std::pair<std::uint32_t, std::string>;
  SavedRow insert(const HistoryInsert& row, std::int64_t seq);
  SavedEntry insert_outbox(const OutboxInsert& entry, std::int64_t seq,
                           std::optional<std::int64_t> row_seq);
  std::int64_t last_seq(const StreamKey& stream);
  void advance_seqs(const std::map<StreamKey, std::int64_t>& seqs);
  std::vector<OutboxOverflow> pass_over_outbox(const std::vector<OutboxInsert>& outbox);
  std::int64_t outbox_count(std::uint32_t data_id);
  void write_also(const MoreWrites& also);
  void roll_back();
  [[noreturn]] void fail_and_roll_back(sqlite3_stmt* failed, const std::string& what);

  std::string path_;
  // Declared before the connection, so that it is let go after it.
  std::optional<HistoryClaim> claim_;
  HistoryInspection seen_;
  std::unique_ptr<HistoryConnection> db_;
  // Prepared at the first row and kept: every round stores one.
  Statement begin_{nullptr, nullptr};
  Statement insert_{nullptr, nullptr};
  Statement commit_{nullptr, nullptr};
  Statement insert_outbox_{nullptr, nullptr};
  Statement advance_seq_{nullptr, nullptr};
  // The last seq given out per device and stream, read at its first row.
  std::map<StreamKey, std::int64_t> last_seqs_;
  std::int64_t outbox_bound_ = 0;
  std::function<void(const OutboxOverflow&)> outbox_overflowed_;
  // At least the device's outbox entries: acknowledged entries leave
  // without a count, so it is counted again once over the bound.
  std::map<std::uint32_t, std::int64_t> outbox_upper_;
  std::string identity_;
  std::string full_check_reason_;
  const std::atomic<bool>* stop_ = nullptr;
  bool marked_ = false;
  std::optional<HistoryError> damage_;
};

}  // namespace collector
