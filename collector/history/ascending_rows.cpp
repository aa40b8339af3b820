/*
 * Steps a statement and checks that its key column strictly rises, treating a repeated or lower
 * key as corruption. The connection and the statement are only borrowed and must outlive the
 * reader.
 */
#include "collector/history/ascending_rows.h"

#include <sqlite3.h>

namespace collector {

AscendingRows::AscendingRows(const HistoryConnection& db, const Statement& statement,
                             int key_column, const std::string& key_name, std::int64_t after)
    : db_(db),
      statement_(statement.get()),
      key_column_(key_column),
      key_name_(key_name),
      last_(after) {}

int AscendingRows::step() {
  if (turned_back_) return SQLITE_CORRUPT;
  const int code = sqlite3_step(statement_);
  if (code != SQLITE_ROW) return code;
  const std::int64_t key = sqlite3_column_int64(statement_, key_column_);
  if (key > last_) {
    last_ = key;
    return SQLITE_ROW;
  }
  // Final for this reader: later steps return SQLITE_CORRUPT without touching the statement. last_
  // keeps the good key, so 5 read after 7 is reported as "5 after 7".
  turned_back_ = true;
  fallen_ = key;
  return SQLITE_CORRUPT;
}

bool AscendingRows::next(const std::string& what) {
  const int code = step();
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  // SQLite knows nothing of a key that fell, so that error is built by hand.
  if (!turned_back_) db_.fail(what);
  throw HistoryError(HistoryState::kFailing, history_message(db_.path(), what + ": " + reason()),
                     SQLITE_CORRUPT);
}

std::string AscendingRows::reason() const {
  if (!turned_back_) return sqlite3_errmsg(db_.get());
  return "rows out of order (" + key_name_ + " " + std::to_string(fallen_) + " after " + key_name_ +
         " " + std::to_string(last_) + ")";
}

}  // namespace collector
