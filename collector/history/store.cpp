/*
 * Keeps device records and outbox entries in one SQLite file and gives each a seq per device and
 * stream. The constructor looks at the file and decides whether it needs a full check; begin_run
 * must follow, as it opens the connection the other methods write through and brings the tables up
 * to date. save_all and remove_oldest each do their writes in one transaction, and the seqs held
 * in memory move on only after its commit. A mark in the file, set before the first write and
 * cleared by end_run, tells the next start how this run ended.
 */
#include "collector/history/store.h"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include "collector/history/ascending_rows.h"
#include "collector/history/outbox.h"
#include "collector/history/utc_offset.h"

namespace collector {
namespace {

// An empty result means that no full check is needed. The hot journal is asked about first, since
// it calls for a check whatever the tables say. A run_state table whose row is missing counts as
// running, so such a file ends at the last reason.
std::string full_check_reason_of(const HistoryInspection& seen) {
  if (seen.side.hot_journal) return "a run ended in the middle of a write";
  if (seen.contents.empty || seen.contents.ended_cleanly) return "";
  if (!seen.contents.has_run_state) {
    return "it comes from the earlier collector, whose runs left no mark of how they ended";
  }
  return "the last run that wrote to it did not end cleanly";
}

}  // namespace

HistoryStore::HistoryStore(const std::string& path) : path_(path) {
  const HistoryFileKind kind = check_history_header(path);
  check_history_writable(path);
  claim_.emplace(path);
  // For a file of another kind seen_ keeps its defaults, whose contents count as empty, and
  // begin_run then creates all the tables.
  if (kind == HistoryFileKind::kDatabase) seen_ = inspect_history(path);
  full_check_reason_ = full_check_reason_of(seen_);
}

HistoryStore::~HistoryStore() = default;

// Where a hot journal lies beside it, the file is checked as its rollback
// leaves it; else before anything opens it for writing.
void HistoryStore::begin_run(const std::atomic<bool>& stop) {
  // Only the address is kept: use_rollback_journal and checked read the flag later, so the
  // caller's object must live as long as this store is used.
  stop_ = &stop;
  const bool check = !full_check_reason_.empty();
  if (check && !seen_.side.hot_journal) check_fully(*open_unchanged(path_, seen_.side), stop);
  open_for_writing();
  if (check && seen_.side.hot_journal) check_fully(*db_, stop);
  use_rollback_journal();
  // These contents are the ones open_for_writing has just read again, not those the constructor
  // saw.
  if (!seen_.contents.current()) bring_to_current_version(*db_, seen_.contents, stop);
  // Has to come after the upgrade: a file of version 0 or 1 has no history_identity table until
  // then, and the read would fail.
  identity_ = history_identity(*db_);
  // An earlier collector's history_keep_days removed rounds a broker never had.
  raise_marks_to_oldest_rows(*db_);
}

// Serves the start of a run, where damage refuses the file. Damage met later, while the run is
// writing, goes through checked instead.
void HistoryStore::check_fully(const HistoryConnection& db, const std::atomic<bool>& stop) const {
  const std::string damage = find_damage(db, stop);
  if (!damage.empty()) refuse_history(path_, "is damaged (quick_check: " + damage + ")");
}

void HistoryStore::open_for_writing() {
  db_ =
      std::make_unique<HistoryConnection>(path_, path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // SQLite can open a write-protected file read-only although read-write was asked for. Asking
  // here ends the start, rather than the first write.
  if (sqlite3_db_readonly(db_->get(), "main") == 1) refuse_history(path_, "opens read-only");
  // An earlier collector's WAL stays as it is until the file is taken;
  // closing would otherwise copy it into a file this run refuses.
  sqlite3_db_config(db_->get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // save_all returns only after its commit, so with this setting the rows it reports have been
  // synced to disk.
  db_->execute("PRAGMA synchronous=FULL", "cannot make its writes synchronous");
  // A hot journal's rollback may leave the file with less than it showed.
  seen_.contents = read_contents(*db_);
}

// A file of the earlier collector is in WAL mode; leaving it copies the WAL
// into the database. That takes the file for itself, and SQLite does not
// wait for a reader that has it open (a history command, say), so the
// switch is tried again for as long as a busy write would wait.
void HistoryStore::use_rollback_journal() {
  const Statement mode = db_->prepare("PRAGMA journal_mode=DELETE");
  const auto give_up = std::chrono::steady_clock::now() + kHistoryBusyWait;
  int step;
  // The step comes first in the condition, so the switch is tried at least once even when a stop
  // is already requested. A stop or the end of the wait leaves SQLITE_BUSY in step, which the test
  // after the loop turns into a failure.
  while ((step = sqlite3_step(mode.get())) == SQLITE_BUSY && !stop_->load() &&
         std::chrono::steady_clock::now() < give_up) {
    sqlite3_reset(mode.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (step != SQLITE_ROW) db_->fail("cannot leave WAL mode");
  const std::string now = reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0));
  if (now != "delete") {
    refuse_history(path_, "stays in " + now + " mode: another process has it open");
  }
}

// After damage the mark stays set, so the next start checks the file in full. When this run has
// set no mark, the one in the file stays as it was found: a run that writes nothing does not clear
// what an unclean end left behind.
void HistoryStore::end_run() {
  if (!marked_ || damage_) return;
  set_running(*db_, false);
  marked_ = false;
}

// Called before BEGIN, so the mark is committed on its own and outlasts a rollback of the rows
// that follow. If setting it fails, marked_ stays false and the next write tries again.
void HistoryStore::mark_before_writing() {
  if (marked_) return;
  set_running(*db_, true);
  marked_ = true;
}

// Once checked has found damage, save_all, newest and remove_oldest throw the same error from here
// before they touch the file.
void HistoryStore::throw_when_damaged() const {
  if (damage_) throw *damage_;
}

// Returns the error for the caller to throw. One that reports damage is believed only when a full
// check finds some; otherwise the original comes back and later calls go on as before. Confirmed
// damage is kept in damage_, which stops further saves and keeps end_run from clearing the mark.
HistoryError HistoryStore::checked(const HistoryError& error) {
  if (!error.reports_damage()) return error;
  static const std::atomic<bool> kNoStop{false};
  const std::string damage = find_damage(*db_, stop_ != nullptr ? *stop_ : kNoStop);
  if (damage.empty()) return error;
  damage_.emplace(HistoryState::kDamaged,
                  history_message(path_, "is damaged (quick_check: " + damage +
                                             "); nothing more is written to it, left alone"),
                  error.code());
  return *damage_;
}

// A single row takes the same way as a batch, with its mark, seq and transaction. What comes back
// is the row's id, not its seq.
std::int64_t HistoryStore::save(std::uint32_t data_id, const std::string& saved_at,
                                const unsigned char* record, std::size_t length) {
  return save_all({HistoryInsert{data_id, saved_at, {record, record + length}}}).rows.front().id;
}

// The seqs given out are kept once the commit has returned, so that a
// failed transaction leaves no gap.
Saved HistoryStore::save_all(const std::vector<HistoryInsert>& rows,
                             const std::vector<OutboxInsert>& outbox, const MoreWrites& also) {
  throw_when_damaged();
  try {
    mark_before_writing();
    prepare_writes();
    run_once(begin_);
    // Holds the seqs of this transaction only. With a last seq of 7, two rows of one device get 8
    // and 9 here, while last_seqs_ still says 7 until the commit.
    std::map<StreamKey, std::int64_t> seqs;
    const auto next_seq = [this, &seqs](const StreamKey& stream) {
      const auto found = seqs.find(stream);
      const std::int64_t last = found != seqs.end() ? found->second : last_seq(stream);
      return seqs[stream] = last + 1;
    };
    Saved saved;
    saved.rows.reserve(rows.size());
    for (const HistoryInsert& row : rows)
      saved.rows.push_back(insert(row, next_seq({row.data_id, "round"})));
    // Comes after the rows, because a payload may carry the seq of its row. A set entry.row is an
    // index into the rows of this same call.
    for (const OutboxInsert& entry : outbox) {
      const auto row_seq =
          entry.row ? std::optional<std::int64_t>(saved.rows.at(*entry.row).seq) : std::nullopt;
      saved.outbox.push_back(
          insert_outbox(entry, next_seq({entry.data_id, entry.stream}), row_seq));
    }
    // The marks are written in the rows' own transaction, so the last seq on disk and the rows
    // that use it are committed together or not at all.
    advance_seqs(seqs);
    if (also) write_also(also);
    const std::vector<OutboxOverflow> overflows = pass_over_outbox(outbox);
    run_once(commit_);
    saved.passed_over = !overflows.empty();
    for (const auto& [stream, seq] : seqs) last_seqs_[stream] = seq;
    // Told after the commit, so the callback hears only of entries that are really gone.
    for (const OutboxOverflow& overflow : overflows) outbox_overflowed_(overflow);
    return saved;
  } catch (const HistoryError& error) {
    // The counts may include entries that were just rolled back; without them the next save counts
    // the table anew.
    outbox_upper_.clear();
    throw checked(error);
  }
}

// Parsed once: every round stores a row.
void HistoryStore::prepare_writes() {
  if (insert_) return;
  begin_ = db_->prepare("BEGIN IMMEDIATE");
  insert_ = db_->prepare(
      "INSERT INTO history(data_id, saved_at, record, seq, utc_offset) VALUES(?, ?, ?, ?, ?)");
  insert_outbox_ = db_->prepare("INSERT INTO outbox(data_id, stream, payload) VALUES(?, ?, ?)");
  // On a conflict only last_seq changes, so a stream keeps its delivered_seq and dropped. The
  // zeros are for a stream's first seq.
  advance_seq_ = db_->prepare(
      "INSERT INTO outbox_marks(data_id, stream, last_seq, delivered_seq, dropped) "
      "VALUES(?, ?, ?, 0, 0) ON CONFLICT(data_id, stream) DO UPDATE SET last_seq = "
      "excluded.last_seq");
  commit_ = db_->prepare("COMMIT");
}

// Looks in memory, then in outbox_marks. A stream with no mark gives 0, so its first seq is 1. The
// value read is not cached here: save_all does that once its commit has returned.
std::int64_t HistoryStore::last_seq(const StreamKey& stream) {
  const auto known = last_seqs_.find(stream);
  if (known != last_seqs_.end()) return known->second;
  const Statement query =
      db_->prepare("SELECT last_seq FROM outbox_marks WHERE data_id = ? AND stream = ?");
  sqlite3_bind_int64(query.get(), 1, stream.first);
  sqlite3_bind_text(query.get(), 2, stream.second.c_str(), -1, SQLITE_TRANSIENT);
  const int step = sqlite3_step(query.get());
  if (step == SQLITE_ROW) return sqlite3_column_int64(query.get(), 0);
  if (step != SQLITE_DONE) fail_and_roll_back(query.get(), "cannot read the last seq");
  return 0;
}

// Writes one mark per stream, its highest seq: rows 8 and 9 of a device store just 9. The stream
// names are bound in place, which holds because the map outlives each step.
void HistoryStore::advance_seqs(const std::map<StreamKey, std::int64_t>& seqs) {
  sqlite3_stmt* statement = advance_seq_.get();
  for (const auto& [stream, seq] : seqs) {
    sqlite3_bind_int64(statement, 1, stream.first);
    sqlite3_bind_text(statement, 2, stream.second.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(statement, 3, seq);
    if (sqlite3_step(statement) != SQLITE_DONE) {
      fail_and_roll_back(statement, "cannot store a record");
    }
    sqlite3_reset(statement);
  }
}

// A bound of zero or less turns the limit off. The counts are dropped, so each device is counted
// again at its next entry.
void HistoryStore::bound_outbox(std::int64_t most,
                                std::function<void(const OutboxOverflow&)> overflowed) {
  outbox_bound_ = most;
  outbox_overflowed_ = std::move(overflowed);
  outbox_upper_.clear();
}

// The oldest entries of a device over the bound go, whatever their stream;
// an entry in flight may still be delivered, and its acknowledgement then
// removes nothing.
std::vector<OutboxOverflow> HistoryStore::pass_over_outbox(
    const std::vector<OutboxInsert>& outbox) {
  std::vector<OutboxOverflow> overflows;
  if (outbox_bound_ <= 0) return overflows;
  std::set<std::uint32_t> grown;
  for (const OutboxInsert& entry : outbox) {
    auto known = outbox_upper_.find(entry.data_id);
    if (known == outbox_upper_.end()) {
      // The entries are already inserted, so this count includes them all, and further entries of
      // the same device in this call are added a second time. With 5 stored and 3 new ones it
      // gives 8, then 10: the number may be too high, which the recount below puts right.
      outbox_upper_[entry.data_id] = outbox_count(entry.data_id);
    } else {
      ++known->second;
    }
    grown.insert(entry.data_id);
  }
  for (const std::uint32_t data_id : grown) {
    std::int64_t& upper = outbox_upper_[data_id];
    // While the estimate is within the bound nothing is counted, which spares most saves a query.
    // Over it, the exact count decides: with a bound of 100, an estimate of 103 and a count of
    // 101, one entry goes.
    if (upper <= outbox_bound_) continue;
    upper = outbox_count(data_id);
    if (upper <= outbox_bound_) continue;
    const Statement oldest =
        db_->prepare("SELECT id, stream FROM outbox WHERE data_id = ? ORDER BY id LIMIT ?");
    sqlite3_bind_int64(oldest.get(), 1, data_id);
    sqlite3_bind_int64(oldest.get(), 2, upper - outbox_bound_);
    std::map<std::string, std::int64_t> dropped;
    std::int64_t last_id = 0;
    int step;
    while ((step = sqlite3_step(oldest.get())) == SQLITE_ROW) {
      last_id = sqlite3_column_int64(oldest.get(), 0);
      ++dropped[reinterpret_cast<const char*>(sqlite3_column_text(oldest.get(), 1))];
    }
    if (step != SQLITE_DONE) fail_and_roll_back(oldest.get(), "cannot bound the outbox");
    // The ids read above are the device's lowest, so everything up to last_id is exactly the
    // entries tallied in dropped.
    const Statement remove = db_->prepare("DELETE FROM outbox WHERE data_id = ? AND id <= ?");
    sqlite3_bind_int64(remove.get(), 1, data_id);
    sqlite3_bind_int64(remove.get(), 2, last_id);
    run_once(remove);
    const Statement count = db_->prepare(
        "UPDATE outbox_marks SET dropped = dropped + ? WHERE data_id = ? AND stream = ?");
    for (const auto& [stream, passed] : dropped) {
      sqlite3_bind_int64(count.get(), 1, passed);
      sqlite3_bind_int64(count.get(), 2, data_id);
      sqlite3_bind_text(count.get(), 3, stream.c_str(), -1, SQLITE_STATIC);
      run_once(count);
      overflows.push_back({data_id, stream, passed});
    }
    upper = outbox_bound_;
  }
  return overflows;
}

std::int64_t HistoryStore::outbox_count(std::uint32_t data_id) {
  const Statement query = db_->prepare("SELECT COUNT(*) FROM outbox WHERE data_id = ?");
  sqlite3_bind_int64(query.get(), 1, data_id);
  if (sqlite3_step(query.get()) != SQLITE_ROW)
    fail_and_roll_back(query.get(), "cannot count the outbox");
  return sqlite3_column_int64(query.get(), 0);
}

// The payload is built here because it needs the seq just given out. It is bound in place, so it
// is moved into the result only after the step has read it.
SavedEntry HistoryStore::insert_outbox(const OutboxInsert& entry, std::int64_t seq,
                                       std::optional<std::int64_t> row_seq) {
  sqlite3_stmt* statement = insert_outbox_.get();
  std::string payload = entry.payload(seq, row_seq);
  sqlite3_bind_int64(statement, 1, entry.data_id);
  sqlite3_bind_text(statement, 2, entry.stream.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(statement, 3, payload.c_str(), -1, SQLITE_STATIC);
  if (sqlite3_step(statement) != SQLITE_DONE)
    fail_and_roll_back(statement, "cannot store an event");
  sqlite3_reset(statement);
  return {sqlite3_last_insert_rowid(db_->get()), std::move(payload)};
}

// For statements that return no rows. The reset leaves the statement ready for its next use; a
// failure ends the whole transaction, not just this step.
void HistoryStore::run_once(const Statement& statement) {
  const int step = sqlite3_step(statement.get());
  if (step != SQLITE_DONE) fail_and_roll_back(statement.get(), "cannot store a record");
  sqlite3_reset(statement.get());
}

SavedRow HistoryStore::insert(const HistoryInsert& row, std::int64_t seq) {
  sqlite3_stmt* statement = insert_.get();
  // Read once, so that the stored offset and the one returned to the caller are the same.
  const long utc_offset = utc_offset_now();
  sqlite3_bind_int64(statement, 1, row.data_id);
  sqlite3_bind_text(statement, 2, row.saved_at.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_blob(statement, 3, row.record.data(), static_cast<int>(row.record.size()),
                    SQLITE_STATIC);
  sqlite3_bind_int64(statement, 4, seq);
  sqlite3_bind_int64(statement, 5, utc_offset);
  const int step = sqlite3_step(statement);
  if (step != SQLITE_DONE) fail_and_roll_back(statement, "cannot store a record");
  sqlite3_reset(statement);
  return {sqlite3_last_insert_rowid(db_->get()), seq, utc_offset};
}

// The failure is read before the rollback replaces it; a transaction that
// failed is never left open to take the next rows.
void HistoryStore::write_also(const MoreWrites& also) {
  // The callback runs inside the open transaction and must leave it open, since the caller commits
  // it.
  try {
    also(*db_);
  } catch (const HistoryError&) {
    roll_back();
    throw;
  }
}

void HistoryStore::roll_back() {
  // No transaction may be open: BEGIN itself may have failed, or SQLite may have rolled back on
  // its own after some errors. The result of ROLLBACK is ignored, so the first failure is the one
  // reported.
  if (sqlite3_get_autocommit(db_->get()) == 0) {
    sqlite3_exec(db_->get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// The transaction is over before the error reaches the caller, so the full check that checked may
// start does not run inside it.
void HistoryStore::fail_and_roll_back(sqlite3_stmt* failed, const std::string& what) {
  const HistoryError error = db_->error(what);
  sqlite3_reset(failed);
  roll_back();
  throw error;
}

// Newest means the highest id, so rows without a seq would be found too. A device with no rows
// gives nullopt, not an error.
std::optional<HistoryRow> HistoryStore::newest(std::uint32_t data_id) {
  throw_when_damaged();
  try {
    const Statement query =
        db_->prepare(std::string("SELECT ") + kHistoryColumns +
                     " FROM history WHERE data_id = ? ORDER BY id DESC LIMIT 1");
    sqlite3_bind_int64(query.get(), 1, data_id);
    const int step = sqlite3_step(query.get());
    if (step == SQLITE_ROW) return row_of(query.get());
    if (step != SQLITE_DONE) db_->fail("cannot read");
    return std::nullopt;
  } catch (const HistoryError& error) {
    throw checked(error);
  }
}

// Finds what may go before any transaction is opened, then deletes it in one. The limit is shared
// by the devices in the order of their marks: with most at 100 and 80 old rows on the first, the
// second can lose at most 20.
int HistoryStore::remove_oldest(const std::string& cutoff, int most, RemovableRows removable) {
  throw_when_damaged();
  try {
    std::map<std::uint32_t, std::int64_t> through;
    int count = 0;
    for (const auto& [data_id, mark] : read_round_marks(*db_)) {
      if (count == most) break;
      // With kDelivered, rows the broker has not acknowledged stay, however old they are.
      const std::int64_t last =
          removable == RemovableRows::kDelivered ? mark.delivered_seq : mark.last_seq;
      const OldRows old = old_rows(data_id, last, cutoff, most - count);
      if (old.count == 0) continue;
      through[data_id] = old.last_seq;
      count += old.count;
    }
    // Leaves before the mark is set, so a call that finds nothing old writes nothing.
    if (count == 0) return 0;
    mark_before_writing();
    prepare_writes();
    run_once(begin_);
    const Statement remove = db_->prepare("DELETE FROM history WHERE data_id = ? AND seq <= ?");
    int removed = 0;
    for (const auto& [data_id, seq] : through) {
      sqlite3_bind_int64(remove.get(), 1, data_id);
      sqlite3_bind_int64(remove.get(), 2, seq);
      if (sqlite3_step(remove.get()) != SQLITE_DONE) {
        fail_and_roll_back(remove.get(), "cannot remove old rows");
      }
      removed += sqlite3_changes(db_->get());
      sqlite3_reset(remove.get());
    }
    // In the same transaction as the deletion, so the marks and the rows they refer to change
    // together.
    write_also(raise_marks_to_oldest_rows);
    run_once(commit_);
    return removed;
  } catch (const HistoryError& error) {
    throw checked(error);
  }
}

// Oldest first, up to the first row saved at or after the cutoff.
HistoryStore::OldRows HistoryStore::old_rows(std::uint32_t data_id, std::int64_t last_seq,
                                             const std::string& cutoff, int most) {
  const Statement oldest = db_->prepare(
      "SELECT seq, saved_at FROM history WHERE data_id = ? AND seq <= ? ORDER BY seq LIMIT ?");
  sqlite3_bind_int64(oldest.get(), 1, data_id);
  sqlite3_bind_int64(oldest.get(), 2, last_seq);
  sqlite3_bind_int(oldest.get(), 3, most);
  OldRows old;
  AscendingRows rows(*db_, oldest, 0, "seq");
  while (rows.next("cannot read the oldest rows")) {
    const auto* saved_at = reinterpret_cast<const char*>(sqlite3_column_text(oldest.get(), 1));
    // The comparison is by text, so the cutoff must be written in the same form as saved_at. A row
    // saved exactly at the cutoff stays. Stopping at the first newer row matters because the
    // deletion takes every seq up to last_seq: for times 10, 12, 09 and a cutoff of 11, only the
    // first row goes, as going on to the third would take the second with it.
    if (saved_at == nullptr || cutoff <= saved_at) break;
    old.last_seq = sqlite3_column_int64(oldest.get(), 0);
    ++old.count;
  }
  return old;
}

}  // namespace collector
