#include "collector/history/schema.h"

#include <iomanip>
#include <random>
#include <sstream>
#include <vector>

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
// Rows stored before there was a seq count from 1 per device, in row order.
constexpr const char* kNumberRows =
    "UPDATE history SET seq = numbered.n FROM (SELECT id, ROW_NUMBER() OVER "
    "(PARTITION BY data_id ORDER BY id) AS n FROM history) AS numbered "
    "WHERE history.id = numbered.id;";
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

}  // namespace

const char* const kHistoryColumns = "id, data_id, saved_at, record";

HistoryRow row_of(sqlite3_stmt* statement) {
  HistoryRow row;
  row.id = sqlite3_column_int64(statement, 0);
  row.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(statement, 1));
  row.saved_at = text_of(statement, 2);
  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 3));
  row.record.assign(blob, blob + sqlite3_column_bytes(statement, 3));
  return row;
}

HistoryContents read_contents(const HistoryConnection& db) {
  HistoryContents contents;
  contents.version = user_version(db);
  if (contents.version > kHistorySchemaVersion) {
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
    } else if (object.name == "history") {
      refuse_history(db.path(), "has a history table that is not the collector's: " + object.sql);
    } else {
      foreign += (foreign.empty() ? "" : ", ") + object.type + " " + object.name;
    }
  }
  if (!foreign.empty()) refuse_history(db.path(), "holds what is not the collector's: " + foreign);
  contents.empty = !has_history && !contents.has_run_state && !contents.has_identity &&
                   !contents.has_outbox_marks && !contents.has_outbox && !contents.has_seq_index;
  if (contents.empty) return contents;
  if (!has_history) refuse_history(db.path(), "has no history table");
  contents.ended_cleanly = contents.has_run_state && !marked_running(db);
  return contents;
}

void bring_to_current_version(const HistoryConnection& db, const HistoryContents& contents) {
  std::string sql = "BEGIN IMMEDIATE;";
  if (contents.empty) sql += std::string(kHistoryTable) + ";";
  if (!contents.has_seq) sql += std::string(kAddSeq) + kNumberRows;
  if (!contents.has_seq_index) sql += std::string(kSeqIndex) + ";";
  if (!contents.has_run_state) {
    sql += std::string(kRunStateTable) + "; INSERT INTO run_state(id, running) VALUES(1, 0);";
  }
  if (!contents.has_identity) {
    sql += std::string(kIdentityTable) + "; INSERT INTO history_identity(id, db) VALUES(1, '" +
           new_identity() + "');";
  }
  if (!contents.has_outbox_marks) sql += std::string(kOutboxMarksTable) + ";" + kMarkStoredRounds;
  if (!contents.has_outbox) sql += std::string(kOutboxTable) + ";";
  sql += "PRAGMA user_version = " + std::to_string(kHistorySchemaVersion) + "; COMMIT;";
  try {
    db.execute(sql, "cannot bring it to schema version " + std::to_string(kHistorySchemaVersion));
  } catch (const HistoryError&) {
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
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
