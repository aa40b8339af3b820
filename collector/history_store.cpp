#include "collector/history_store.h"

#include <sqlite3.h>

#include <memory>

namespace collector {
namespace {

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS history(id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, "
    "saved_at TEXT NOT NULL, record BLOB NOT NULL)";

HistoryRow row_of(sqlite3_stmt* statement) {
  HistoryRow row;
  row.id = sqlite3_column_int64(statement, 0);
  row.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(statement, 1));
  const auto* saved_at = sqlite3_column_text(statement, 2);
  if (saved_at != nullptr) row.saved_at = reinterpret_cast<const char*>(saved_at);
  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 3));
  row.record.assign(blob, blob + sqlite3_column_bytes(statement, 3));
  return row;
}

}  // namespace

HistoryStore::HistoryStore(const std::string& path, Mode mode) : path_(path) {
  const int flags =
      mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) fail("cannot open");
  // Readers such as the history command may look in while a run writes.
  sqlite3_busy_timeout(db_, 5000);
  if (mode == Mode::kReadOnly) return;
  // WAL keeps the file whole when the process dies mid-write; FULL makes a
  // committed row survive a power cut too, which is what a board in a
  // cabinet meets. One row per device per round costs little.
  execute("PRAGMA journal_mode=WAL");
  execute("PRAGMA synchronous=FULL");
  execute(kSchema);
}

HistoryStore::~HistoryStore() { sqlite3_close(db_); }

void HistoryStore::fail(const std::string& what) {
  const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
  throw HistoryError("history " + path_ + ": " + what + ": " + reason);
}

void HistoryStore::execute(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
}

std::int64_t HistoryStore::save(std::uint32_t data_id, const std::string& saved_at,
                                const unsigned char* record, std::size_t length) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "INSERT INTO history(data_id, saved_at, record) VALUES(?, ?, ?)", -1,
                         &raw, nullptr) != SQLITE_OK) {
    fail("cannot prepare the insert");
  }
  Statement statement(raw, sqlite3_finalize);
  sqlite3_bind_int64(raw, 1, data_id);
  sqlite3_bind_text(raw, 2, saved_at.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(raw, 3, record, static_cast<int>(length), SQLITE_TRANSIENT);
  if (sqlite3_step(raw) != SQLITE_DONE) fail("cannot store a record");
  return sqlite3_last_insert_rowid(db_);
}

std::optional<HistoryRow> HistoryStore::newest(std::uint32_t data_id) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT id, data_id, saved_at, record FROM history WHERE data_id = ? "
                         "ORDER BY id DESC LIMIT 1",
                         -1, &raw, nullptr) != SQLITE_OK) {
    fail("cannot prepare the query");
  }
  Statement statement(raw, sqlite3_finalize);
  sqlite3_bind_int64(raw, 1, data_id);
  const int step = sqlite3_step(raw);
  if (step == SQLITE_ROW) return row_of(raw);
  if (step != SQLITE_DONE) fail("cannot read");
  return std::nullopt;
}

std::vector<HistoryRow> HistoryStore::last(std::optional<std::uint32_t> data_id, int count) {
  const std::string sql =
      std::string("SELECT id, data_id, saved_at, record FROM (SELECT * FROM history") +
      (data_id ? " WHERE data_id = ?1" : "") + " ORDER BY id DESC" +
      (count > 0 ? " LIMIT ?2" : "") + ") ORDER BY id";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    fail("cannot prepare the query");
  }
  Statement statement(raw, sqlite3_finalize);
  if (data_id) sqlite3_bind_int64(raw, 1, *data_id);
  if (count > 0) sqlite3_bind_int(raw, 2, count);
  std::vector<HistoryRow> rows;
  int step;
  while ((step = sqlite3_step(raw)) == SQLITE_ROW) rows.push_back(row_of(raw));
  if (step != SQLITE_DONE) fail("cannot read");
  return rows;
}

}  // namespace collector
