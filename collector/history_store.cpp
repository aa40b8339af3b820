#include "collector/history_store.h"

#include <sqlite3.h>

namespace collector {

HistoryStore::HistoryStore(const std::string& path)
    : db_(path, path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
  // WAL keeps the file whole when the process dies mid-write; FULL makes a
  // committed row survive a power cut too, which is what a board in a
  // cabinet meets. One row per device per round costs little.
  db_.execute("PRAGMA journal_mode=WAL", "cannot use WAL mode");
  db_.execute("PRAGMA synchronous=FULL", "cannot make its writes synchronous");
  db_.execute(
      "CREATE TABLE IF NOT EXISTS history(id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, "
      "saved_at TEXT NOT NULL, record BLOB NOT NULL)",
      "cannot create the history table");
}

std::int64_t HistoryStore::save(std::uint32_t data_id, const std::string& saved_at,
                                const unsigned char* record, std::size_t length) {
  const Statement insert =
      db_.prepare("INSERT INTO history(data_id, saved_at, record) VALUES(?, ?, ?)");
  sqlite3_bind_int64(insert.get(), 1, data_id);
  sqlite3_bind_text(insert.get(), 2, saved_at.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(insert.get(), 3, record, static_cast<int>(length), SQLITE_TRANSIENT);
  if (sqlite3_step(insert.get()) != SQLITE_DONE) db_.fail("cannot store a record");
  return sqlite3_last_insert_rowid(db_.get());
}

std::optional<HistoryRow> HistoryStore::newest(std::uint32_t data_id) {
  const Statement query = db_.prepare(std::string("SELECT ") + kHistoryColumns +
                                      " FROM history WHERE data_id = ? ORDER BY id DESC LIMIT 1");
  sqlite3_bind_int64(query.get(), 1, data_id);
  const int step = sqlite3_step(query.get());
  if (step == SQLITE_ROW) return row_of(query.get());
  if (step != SQLITE_DONE) db_.fail("cannot read");
  return std::nullopt;
}

}  // namespace collector
