// A read of rows that come in ascending order of a key (an id, a seq). A
// damaged page can point SQLite's cursor back at rows it has already
// given, and a reader that goes on from the last key it read would read
// them again, and again: a key that does not rise is damage, as SQLite's
// own SQLITE_CORRUPT is, and never a place to go back to.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "collector/history/connection.h"

namespace collector {

class AscendingRows {
 public:
  // Every key read must rise above `after`, the last one read before.
  AscendingRows(const HistoryConnection& db, const Statement& statement, int key_column,
                const std::string& key_name,
                std::int64_t after = std::numeric_limits<std::int64_t>::min());

  // SQLITE_ROW for a row whose key rises, SQLITE_CORRUPT for one whose
  // key does not; else what sqlite3_step returned.
  int step();
  // True for the next row, false at the end; any other step is thrown,
  // saying what the read was for.
  bool next(const std::string& what);
  // SQLite's message for the last step, or the key that did not rise.
  std::string reason() const;

 private:
  const HistoryConnection& db_;
  sqlite3_stmt* statement_;
  int key_column_;
  std::string key_name_;
  std::int64_t last_;
  std::int64_t fallen_ = 0;
  bool turned_back_ = false;
};

}  // namespace collector
