/*
 * Opens and drives one SQLite connection and turns its failures into HistoryError. The throwing
 * methods go through fail(), which asks the connection for its latest code and message, so no
 * other call may run on it in between. A stop flag reaches a running statement through the
 * progress handler set by interrupt_on().
 */
#include "collector/history/connection.h"

#include <sqlite3.h>

namespace collector {
namespace {

// Virtual machine steps between two looks at the stop flag: well under a
// millisecond.
constexpr int kStepsBetweenStopChecks = 1000;

// The low byte of an extended result code is its primary code: 779 & 0xff is 11, SQLITE_CORRUPT.
HistoryState state_of(int code) {
  return (code & 0xff) == SQLITE_FULL ? HistoryState::kFull : HistoryState::kFailing;
}

int stop_requested(void* stop) { return static_cast<const std::atomic<bool>*>(stop)->load(); }

}  // namespace

bool HistoryError::reports_damage() const {
  const int primary = code_ & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string history_message(const std::string& path, const std::string& what) {
  return "history " + path + ": " + what;
}

void refuse_history(const std::string& path, const std::string& why) {
  throw HistoryError(HistoryState::kFailing, history_message(path, why + "; left alone"));
}

HistoryConnection::HistoryConnection(const std::string& path, const std::string& name, int flags)
    : path_(path) {
  if (sqlite3_open_v2(name.c_str(), &db_, flags, nullptr) != SQLITE_OK) fail("cannot open");
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(kHistoryBusyWait.count()));
}

// sqlite3_close refuses while statements are open, so every Statement must be gone before its
// connection.
HistoryConnection::~HistoryConnection() { sqlite3_close(db_); }

Statement HistoryConnection::prepare(const std::string& sql) const {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) fail(sql);
  return Statement(raw, sqlite3_finalize);
}

void HistoryConnection::execute(const std::string& sql, const std::string& what) const {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(what);
}

HistoryError HistoryConnection::error(const std::string& what) const {
  // The handle is null when SQLite could not allocate it, and then there is no code to ask for.
  if (db_ == nullptr) return HistoryError(HistoryState::kFailing, history_message(path_, what));
  const int code = sqlite3_extended_errcode(db_);
  return HistoryError(state_of(code), history_message(path_, what + ": " + sqlite3_errmsg(db_)),
                      code);
}

// SQLite keeps the pointer, so the flag must live until null is passed here or the connection
// closes.
void HistoryConnection::interrupt_on(const std::atomic<bool>* stop) const {
  if (stop == nullptr) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  } else {
    sqlite3_progress_handler(db_, kStepsBetweenStopChecks, stop_requested,
                             const_cast<std::atomic<bool>*>(stop));
  }
}

}  // namespace collector
