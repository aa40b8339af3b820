#include "collector/history/schema.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iomanip>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "collector/common/log.h"
#include "collector/history/ascending_rows.h"

namespace collector {
namespace {

// As sqlite_schema keeps them, which is how the file is recognised as the
// collector's; the earlier collector's "IF NOT EXISTS" is not kept there.
constexpr const char* kHistoryTable =
    "CREATE TABLE history(id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, "
    "saved_at TEXT NOT NULL, record BLOB NOT NULL)";
// What ALTER TABLE leaves of kHistoryTable at version 2: the file of an
// earlier version and a new one end up with the same text.
constexpr const char* kHistoryTableWithSeq =
    "CREATE TABLE history(id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, "
    "saved_at TEXT NOT NULL, record BLOB NOT NULL, seq INTEGER, utc_offset INTEGER)";
constexpr const char* kAddSeq =
    "ALTER TABLE history ADD COLUMN seq INTEGER;"
    "ALTER TABLE history ADD COLUMN utc_offset INTEGER;";
constexpr const char* kSeqIndex = "CREATE UNIQUE INDEX history_seq ON history(data_id, seq)";
constexpr const char* kRunStateTable =
    "CREATE TABLE run_state(id INTEGER PRIMARY KEY CHECK (id = 1), running INTEGER NOT NULL)";
constexpr const char* kIdentityTable =
    "CREATE TABLE history_identity(id INTEGER PRIMARY KEY CHECK (id = 1), db TEXT NOT NULL)";
constexpr const char* kOutboxMarksTable =
    "CREATE TABLE outbox_marks(data_id INTEGER NOT NULL, stream TEXT NOT NULL, "
    "last_seq INTEGER NOT NULL, delivered_seq INTEGER NOT NULL, dropped INTEGER NOT NULL, "
    "PRIMARY KEY(data_id, stream))";
// The rounds already stored are the backlog of a broker that comes later.
constexpr const char* kMarkStoredRounds =
    "INSERT INTO outbox_marks SELECT data_id, 'round', MAX(seq), 0, 0 FROM history "
    "GROUP BY data_id;";
constexpr const char* kOutboxTable =
    "CREATE TABLE outbox(id INTEGER PRIMARY KEY AUTOINCREMENT, data_id INTEGER NOT NULL, "
    "stream TEXT NOT NULL, payload TEXT NOT NULL)";
// `at`: when the result was kept, in seconds since the epoch, which the
// bound on a device's requests removes the oldest by. One table and no
// index beside it: a device keeps at most 10,000, which its key's prefix
// finds.
constexpr const char* kWriteRequestsTable =
    "CREATE TABLE write_requests(data_id INTEGER NOT NULL, id TEXT NOT NULL, "
    "digest TEXT NOT NULL, result TEXT NOT NULL, at INTEGER NOT NULL, PRIMARY KEY(data_id, id)) "
    "WITHOUT ROWID";

// Rows stored before there was a seq count from 1 per device, in row
// order, numbered in batches of this many rows: each a transaction of its
// own, a few tens of milliseconds long.
constexpr int kRowsPerBatch = 10000;
constexpr auto kProgressEvery = std::chrono::seconds(2);

// Each data id once, from the seq index, without reading the rows.
constexpr const char* kDevices =
    "WITH RECURSIVE device(data_id) AS (SELECT MIN(data_id) FROM history UNION ALL "
    "SELECT (SELECT MIN(data_id) FROM history WHERE data_id > device.data_id) FROM device "
    "WHERE device.data_id IS NOT NULL) SELECT data_id FROM device WHERE data_id IS NOT NULL";

struct SchemaObject {
  std::string type;
  std::string name;
  std::string sql;
};

std::string text_of(sqlite3_stmt* statement, int column) {
  const auto* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

int user_version(const HistoryConnection& db) {
  const Statement statement = db.prepare("PRAGMA user_version");
  if (sqlite3_step(statement.get()) != SQLITE_ROW) db.fail("cannot read its schema version");
  return sqlite3_column_int(statement.get(), 0);
}

// SQLite's own objects (sqlite_sequence, sqlite_stat1) say nothing of whose
// the file is.
std::vector<SchemaObject> schema_objects(const HistoryConnection& db) {
  const Statement statement = db.prepare(
      "SELECT type, name, sql FROM sqlite_schema WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "ORDER BY name");
  std::vector<SchemaObject> objects;
  int step;
  while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
    objects.push_back(
        {text_of(statement.get(), 0), text_of(statement.get(), 1), text_of(statement.get(), 2)});
  }
  if (step != SQLITE_DONE) db.fail("cannot read its tables");
  return objects;
}

// 128 bits from the system's entropy, made once per file.
std::string new_identity() {
  std::random_device entropy;
  std::ostringstream text;
  for (int i = 0; i < 4; ++i) {
    text << std::hex << std::setw(8) << std::setfill('0') << static_cast<std::uint32_t>(entropy());
  }
  return text.str();
}

bool marked_running(const HistoryConnection& db) {
  const Statement statement = db.prepare("SELECT running FROM run_state WHERE id = 1");
  const int step = sqlite3_step(statement.get());
  if (step == SQLITE_DONE) return true;
  if (step != SQLITE_ROW) db.fail("cannot read its run state");
  return sqlite3_column_int(statement.get(), 0) != 0;
}

// What the current version has and an earlier one lacks, in two parts:
// the seq columns and their index, which the numbering needs, and the
// rest, which needs the numbered rows.
std::string columns_and_index(const HistoryContents& contents) {
  std::string sql;
  if (contents.empty) sql += std::string(kHistoryTable) + ";";
  if (!contents.has_seq) sql += kAddSeq;
  if (!contents.has_seq_index) sql += std::string(kSeqIndex) + ";";
  return sql;
}

std::string remaining_tables(const HistoryContents& contents) {
  std::string sql;
  if (!contents.has_run_state) {
    sql += std::string(kRunStateTable) + "; INSERT INTO run_state(id, running) VALUES(1, 0);";
  }
  if (!contents.has_identity) {
    sql += std::string(kIdentityTable) + "; INSERT INTO history_identity(id, db) VALUES(1, '" +
           new_identity() + "');";
  }
  if (!contents.has_outbox_marks) sql += std::string(kOutboxMarksTable) + ";" + kMarkStoredRounds;
  if (!contents.has_outbox) sql += std::string(kOutboxTable) + ";";
  if (!contents.has_write_requests) sql += std::string(kWriteRequestsTable) + ";";
  return sql + "PRAGMA user_version = " + std::to_string(kHistorySchemaVersion) + ";";
}

// The numbering's words name the version whose step it is.
std::string version_text() { return std::to_string(kHistoryNumberedVersion); }

bool interrupted(const HistoryError& error) { return (error.code() & 0xff) == SQLITE_INTERRUPT; }

[[noreturn]] void stop_upgrade(const HistoryConnection& db, const std::string& where) {
  throw HistoryError(HistoryState::kFailing,
                     history_message(db.path(), "upgrade to schema version " + version_text() +
                                                    " stopped by a stop request " + where +
                                                    "; the next start goes on with it"));
}

// A transaction that failed is rolled back at once.
void in_transaction(const HistoryConnection& db, const std::string& what,
                    const std::function<void()>& writes) {
  try {
    db.execute("BEGIN IMMEDIATE", what);
    writes();
    db.execute("COMMIT", what);
  } catch (const HistoryError&) {
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void in_one_transaction(const HistoryConnection& db, const std::string& sql) {
  const std::string what =
      "cannot bring it to schema version " + std::to_string(kHistorySchemaVersion);
  in_transaction(db, what, [&] { db.execute(sql, what); });
}

// A step of an upgrade that a stop ends: `where` it left the upgrade.
void upgrade_step(const HistoryConnection& db, const std::string& sql, const std::string& where) {
  try {
    in_one_transaction(db, sql);
  } catch (const HistoryError& error) {
    if (interrupted(error)) stop_upgrade(db, where);
    throw;
  }
}

// Numbers the rows of an earlier version per device in id order, batch
// after batch: a stop ends it between two batches or in one, which is
// rolled back, and the next start goes on from the first row without a
// seq. The seq index, made before the first batch, finds that row and
// each device's last seq without reading the rows.
class SeqNumbering {
 public:
  SeqNumbering(const HistoryConnection& db, const std::atomic<bool>& stop)
      : db_(db),
        stop_(stop),
        select_(db.prepare(
            "SELECT id, data_id FROM history WHERE id >= ? AND seq IS NULL ORDER BY id LIMIT ?")),
        number_(db.prepare("UPDATE history SET seq = ? WHERE id = ?")) {}

  // `resumed`: an earlier start numbered some of them.
  void run(bool resumed) {
    try {
      count();
    } catch (const HistoryError& error) {
      if (interrupted(error)) stop_upgrade(db_, "before a row was numbered");
      throw;
    }
    if (resumed) tell("going on with the upgrade to schema version " + version_text() + ": ");
    auto report_at = std::chrono::steady_clock::now() + kProgressEvery;
    while (numbered_ < total_) {
      if (stop_) stop_upgrade(db_, "at " + progress());
      number_batch();
      if (std::chrono::steady_clock::now() >= report_at) {
        tell("upgrading to schema version " + version_text() + ": ");
        report_at += kProgressEvery;
      }
    }
  }
  // Said only where progress was: an upgrade of a few rows says nothing.
  void finished() {
    if (told_) tell("brought to schema version " + version_text() + ": ");
  }

 private:
  std::string progress() const {
    return std::to_string(numbered_) + " of " + std::to_string(total_) + " rows numbered";
  }
  void tell(const std::string& what) {
    log_line(Priority::kInfo, history_message(db_.path(), what + progress()));
    told_ = true;
  }

  std::int64_t of_device(const Statement& query, std::uint32_t data_id) const {
    sqlite3_bind_int64(query.get(), 1, data_id);
    if (sqlite3_step(query.get()) != SQLITE_ROW) db_.fail("cannot count the rows to number");
    const std::int64_t value = sqlite3_column_int64(query.get(), 0);
    sqlite3_reset(query.get());
    return value;
  }

  void count() {
    const Statement devices = db_.prepare(kDevices);
    const Statement last = db_.prepare("SELECT IFNULL(MAX(seq), 0) FROM history WHERE data_id = ?");
    const Statement waiting =
        db_.prepare("SELECT COUNT(*) FROM history WHERE data_id = ? AND seq IS NULL");
    const Statement first = db_.prepare(
        "SELECT IFNULL(MIN(id), 9223372036854775807) FROM history WHERE data_id = ? AND seq IS "
        "NULL");
    int step;
    while ((step = sqlite3_step(devices.get())) == SQLITE_ROW) {
      const auto data_id = static_cast<std::uint32_t>(sqlite3_column_int64(devices.get(), 0));
      last_seqs_[data_id] = of_device(last, data_id);
      numbered_ += last_seqs_[data_id];
      total_ += last_seqs_[data_id] + of_device(waiting, data_id);
      next_id_ = std::min(next_id_, of_device(first, data_id));
    }
    if (step != SQLITE_DONE) db_.fail("cannot count the rows to number");
  }

  // The seqs are kept once the batch is committed.
  void number_batch() {
    std::map<std::uint32_t, std::int64_t> seqs = last_seqs_;
    std::int64_t last_id = next_id_;
    int rows = 0;
    try {
      in_transaction(db_, "cannot number its rows", [&] {
        sqlite3_bind_int64(select_.get(), 1, next_id_);
        sqlite3_bind_int(select_.get(), 2, kRowsPerBatch);
        std::vector<std::pair<std::int64_t, std::uint32_t>> batch;
        AscendingRows read(db_, select_, 0, "id", next_id_ - 1);
        while (read.next("cannot read the rows to number")) {
          batch.emplace_back(sqlite3_column_int64(select_.get(), 0),
                             static_cast<std::uint32_t>(sqlite3_column_int64(select_.get(), 1)));
        }
        sqlite3_reset(select_.get());
        for (const auto& [id, data_id] : batch) {
          sqlite3_bind_int64(number_.get(), 1, ++seqs[data_id]);
          sqlite3_bind_int64(number_.get(), 2, id);
          if (sqlite3_step(number_.get()) != SQLITE_DONE) {
            const HistoryError error = db_.error("cannot number its rows");
            sqlite3_reset(number_.get());
            throw error;
          }
          sqlite3_reset(number_.get());
          last_id = id;
          ++rows;
        }
      });
    } catch (const HistoryError& error) {
      sqlite3_reset(select_.get());
      if (interrupted(error)) stop_upgrade(db_, "at " + progress());
      throw;
    }
    if (rows == 0) {
      throw HistoryError(HistoryState::kFailing,
                         history_message(db_.path(), "cannot number its rows: " + progress() +
                                                         ", and no more are found"));
    }
    last_seqs_ = std::move(seqs);
    next_id_ = last_id + 1;
    numbered_ += rows;
  }

  const HistoryConnection& db_;
  const std::atomic<bool>& stop_;
  Statement select_;
  Statement number_;
  std::map<std::uint32_t, std::int64_t> last_seqs_;
  // Every row before it has its seq.
  std::int64_t next_id_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t numbered_ = 0;
  std::int64_t total_ = 0;
  bool told_ = false;
};

}  // namespace

std::string history_columns(bool has_seq) {
  return std::string("id, data_id, saved_at, record, ") + (has_seq ? "seq" : "NULL");
}

HistoryRow row_of(sqlite3_stmt* statement) {
  HistoryRow row;
  row.id = sqlite3_column_int64(statement, 0);
  row.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(statement, 1));
  row.saved_at = text_of(statement, 2);
  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 3));
  row.record.assign(blob, blob + sqlite3_column_bytes(statement, 3));
  if (sqlite3_column_type(statement, 4) != SQLITE_NULL)
    row.seq = sqlite3_column_int64(statement, 4);
  return row;
}

HistoryContents read_contents(const HistoryConnection& db) {
  HistoryContents contents;
  contents.version = user_version(db);
  contents.upgrading = contents.version == kHistoryUpgradingVersion;
  if (contents.version > kHistorySchemaVersion && !contents.upgrading) {
    refuse_history(db.path(), "has schema version " + std::to_string(contents.version) +
                                  ", and this collector knows versions up to " +
                                  std::to_string(kHistorySchemaVersion));
  }
  bool has_history = false;
  std::string foreign;
  for (const SchemaObject& object : schema_objects(db)) {
    if (object.sql == kHistoryTable) {
      has_history = true;
    } else if (object.sql == kHistoryTableWithSeq) {
      has_history = true;
      contents.has_seq = true;
    } else if (object.sql == kSeqIndex) {
      contents.has_seq_index = true;
    } else if (object.sql == kRunStateTable) {
      contents.has_run_state = true;
    } else if (object.sql == kIdentityTable) {
      contents.has_identity = true;
    } else if (object.sql == kOutboxMarksTable) {
      contents.has_outbox_marks = true;
    } else if (object.sql == kOutboxTable) {
      contents.has_outbox = true;
    } else if (object.sql == kWriteRequestsTable) {
      contents.has_write_requests = true;
    } else if (object.name == "history") {
      refuse_history(db.path(), "has a history table that is not the collector's: " + object.sql);
    } else {
      foreign += (foreign.empty() ? "" : ", ") + object.type + " " + object.name;
    }
  }
  if (!foreign.empty()) refuse_history(db.path(), "holds what is not the collector's: " + foreign);
  contents.empty = !has_history && !contents.has_run_state && !contents.has_identity &&
                   !contents.has_outbox_marks && !contents.has_outbox && !contents.has_seq_index &&
                   !contents.has_write_requests;
  if (contents.empty) return contents;
  if (!has_history) refuse_history(db.path(), "has no history table");
  contents.ended_cleanly = contents.has_run_state && !marked_running(db);
  return contents;
}

void bring_to_current_version(const HistoryConnection& db, const HistoryContents& contents,
                              const std::atomic<bool>& stop) {
  const bool numbers_rows = contents.upgrading || (!contents.empty && !contents.has_seq);
  if (!numbers_rows) {
    in_one_transaction(db, columns_and_index(contents) + remaining_tables(contents));
    return;
  }
  const StopInterrupts interrupts(db, stop);
  if (!contents.upgrading) {
    upgrade_step(db,
                 columns_and_index(contents) +
                     "PRAGMA user_version = " + std::to_string(kHistoryUpgradingVersion) + ";",
                 "before a row was numbered");
  }
  SeqNumbering numbering(db, stop);
  numbering.run(contents.upgrading);
  upgrade_step(db, remaining_tables(contents), "after the last row was numbered");
  numbering.finished();
}

void set_running(const HistoryConnection& db, bool running) {
  db.execute(std::string("INSERT OR REPLACE INTO run_state(id, running) VALUES(1, ") +
                 (running ? "1" : "0") + ")",
             running ? "cannot mark the run" : "cannot clear the run's mark");
}

std::string history_identity(const HistoryConnection& db) {
  const Statement statement = db.prepare("SELECT db FROM history_identity WHERE id = 1");
  if (sqlite3_step(statement.get()) != SQLITE_ROW) db.fail("cannot read its id");
  return text_of(statement.get(), 0);
}

}  // namespace collector
