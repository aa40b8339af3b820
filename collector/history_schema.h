// The collector's tables in the history file, at schema version 1 (PRAGMA
// user_version): `history`, one row per record exactly as the driver handed
// it over, and `run_state`, the mark a run sets before its first row and
// clears when it stops cleanly. The earlier collector's file has the
// history table alone and user_version 0; it is the same history, brought
// to version 1 by adding run_state.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "collector/history_connection.h"
#include "collector/record.h"

namespace collector {

constexpr int kHistorySchemaVersion = 1;

struct HistoryRow {
  std::int64_t id = 0;
  std::uint32_t data_id = 0;
  std::string saved_at;
  RecordBytes record;
};

// The columns row_of reads, in its order.
extern const char* const kHistoryColumns;
HistoryRow row_of(sqlite3_stmt* statement);

struct HistoryContents {
  // No tables yet: a new file.
  bool empty = true;
  int version = 0;
  bool has_run_state = false;
  // The last run that wrote rows to it stopped cleanly.
  bool ended_cleanly = false;

  bool current() const { return version == kHistorySchemaVersion && has_run_state; }
};

// Reads the tables and version through `db`, refusing (refuse_history) a
// file whose tables are not the collector's or whose version is beyond
// this collector's.
HistoryContents read_contents(const HistoryConnection& db);
// Creates what the current version has and the contents lack, in one
// transaction.
void bring_to_current_version(const HistoryConnection& db, const HistoryContents& contents);
void set_running(const HistoryConnection& db, bool running);

}  // namespace collector
