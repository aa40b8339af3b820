/*
 * Finds, counts and stores rows of write_requests through the caller's connection, each call
 * preparing its own statements. Storing a request also prunes its device's rows, first by age and
 * then by number, so the table is trimmed as it is written. A step that returns an unexpected code
 * goes to db.fail.
 */
#include "collector/history/write_requests.h"

#include <sqlite3.h>

namespace collector {
namespace {

// SQL NULL reads as "", since a std::string must not be built from a null pointer.
std::string text_at(sqlite3_stmt* statement, int column) {
  const auto* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the call.
void bind_text(const Statement& statement, int index, const std::string& text) {
  sqlite3_bind_text(statement.get(), index, text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
}

void run_to_done(const HistoryConnection& db, const Statement& statement, const std::string& what) {
  if (sqlite3_step(statement.get()) != SQLITE_DONE) db.fail(what);
}

}  // namespace

std::optional<KeptWriteRequest> find_write_request(const HistoryConnection& db,
                                                   std::uint32_t data_id, const std::string& id) {
  const Statement query =
      db.prepare("SELECT digest, result FROM write_requests WHERE data_id = ? AND id = ?");
  sqlite3_bind_int64(query.get(), 1, data_id);
  bind_text(query, 2, id);
  const int step = sqlite3_step(query.get());
  // No row is an ordinary answer: the id was not kept, or has been pruned since.
  if (step == SQLITE_DONE) return std::nullopt;
  if (step != SQLITE_ROW) db.fail("cannot read the write requests kept");
  return KeptWriteRequest{text_at(query.get(), 0), text_at(query.get(), 1)};
}

std::int64_t write_requests_since(const HistoryConnection& db, std::uint32_t data_id,
                                  std::int64_t since) {
  const Statement query =
      db.prepare("SELECT COUNT(*) FROM write_requests WHERE data_id = ? AND at >= ?");
  sqlite3_bind_int64(query.get(), 1, data_id);
  sqlite3_bind_int64(query.get(), 2, since);
  // COUNT(*) gives one row even when nothing matches, so anything but a row is a failure.
  if (sqlite3_step(query.get()) != SQLITE_ROW) db.fail("cannot count the write requests kept");
  return sqlite3_column_int64(query.get(), 0);
}

void keep_write_request(const HistoryConnection& db, std::uint32_t data_id, const std::string& id,
                        const KeptWriteRequest& kept, std::int64_t at) {
  const std::string what = "cannot keep the write request";
  const Statement insert = db.prepare(
      "INSERT OR REPLACE INTO write_requests(data_id, id, digest, result, at) "
      "VALUES(?, ?, ?, ?, ?)");
  sqlite3_bind_int64(insert.get(), 1, data_id);
  bind_text(insert, 2, id);
  bind_text(insert, 3, kept.digest);
  bind_text(insert, 4, kept.result);
  sqlite3_bind_int64(insert.get(), 5, at);
  run_to_done(db, insert, what);
  // With `at` 1000000, rows before 395200 go; one at exactly 395200 stays.
  const Statement expired = db.prepare("DELETE FROM write_requests WHERE data_id = ? AND at < ?");
  sqlite3_bind_int64(expired.get(), 1, data_id);
  sqlite3_bind_int64(expired.get(), 2, at - kWriteRequestsKeptS);
  run_to_done(db, expired, what);
  // Sorted newest first, the OFFSET skips the rows to keep, and LIMIT -1 means no limit: of 10003
  // rows the 3 oldest go. The row just inserted counts too.
  const Statement over = db.prepare(
      "DELETE FROM write_requests WHERE data_id = ?1 AND id IN (SELECT id FROM write_requests "
      "WHERE data_id = ?1 ORDER BY at DESC LIMIT -1 OFFSET ?2)");
  sqlite3_bind_int64(over.get(), 1, data_id);
  sqlite3_bind_int64(over.get(), 2, kWriteRequestsPerDevice);
  run_to_done(db, over, what);
}

}  // namespace collector
