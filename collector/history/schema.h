// The collector's tables in the history file, at schema version 3 (PRAGMA
// user_version):
// - `history`, one row per record exactly as the driver handed it over,
//   with the device's `seq` (1, 2, 3 ... per data id, without gaps) and the
//   collector's UTC offset when the row was stored;
// - `run_state`, the mark a run sets before its first row and clears when
//   it stops cleanly;
// - `history_identity`, the id made once for the file, so that a consumer
//   of its rows tells a replaced file from a replay;
// - `outbox_marks`, per device and stream (round, alarm, report) the last
//   seq given out, the last one a broker acknowledged and how many fell
//   off the end of a full backlog;
// - `outbox`, the alarms and change reports waiting for a broker's
//   acknowledgement (the rounds wait in `history` itself);
// - `write_requests`, the register writes asked for over MQTT, by device
//   and request id, with their result (version 3).
// Version 2 lacks `write_requests`, and is brought to version 3 in one
// transaction. Version 1 lacks all but `history` (without its two
// columns) and `run_state`; the earlier collector's file (version 0) has
// the history table alone. Both are the same history and are brought to
// the current version in place, the seq of their rows counted in row
// order, in batches: the step that made version 2.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "collector/common/record.h"
#include "collector/history/connection.h"

namespace collector {

constexpr int kHistorySchemaVersion = 3;
// The version whose step numbers the rows of an earlier one.
constexpr int kHistoryNumberedVersion = 2;
// The user_version of a file whose rows are being numbered, batch after
// batch: above every version a collector before version 2 knows, so that
// one refuses the file half upgraded. It stays what the collector of
// version 2 wrote, so that a file it left half upgraded is gone on with
// here, and one left here is gone on with there.
constexpr int kHistoryUpgradingVersion = 1000 + kHistoryNumberedVersion;

struct HistoryRow {
  std::int64_t id = 0;
  std::uint32_t data_id = 0;
  std::string saved_at;
  RecordBytes record;
  // None in a file of version 0 or 1, whose rows a run has not numbered.
  std::optional<std::int64_t> seq;
};

// The columns row_of reads, in its order; a history table without its seq
// column gives NULL in its place.
std::string history_columns(bool has_seq);
HistoryRow row_of(sqlite3_stmt* statement);

struct HistoryContents {
  // No tables yet: a new file.
  bool empty = true;
  int version = 0;
  // Half brought to the current version: its rows are being numbered.
  bool upgrading = false;
  bool has_run_state = false;
  // The history table has its seq and utc_offset columns.
  bool has_seq = false;
  bool has_seq_index = false;
  bool has_identity = false;
  bool has_outbox = false;
  bool has_outbox_marks = false;
  bool has_write_requests = false;
  // The last run that wrote rows to it stopped cleanly.
  bool ended_cleanly = false;

  bool current() const {
    return version == kHistorySchemaVersion && has_run_state && has_seq && has_seq_index &&
           has_identity && has_outbox && has_outbox_marks && has_write_requests;
  }
};

// Reads the tables and version through `db`, refusing (refuse_history) a
// file whose tables are not the collector's or whose version is beyond
// this collector's.
HistoryContents read_contents(const HistoryConnection& db);
// Creates what the current version has and the contents lack: in one
// transaction, or where rows of an earlier version are to be numbered, in
// batches of their own transaction, with a line of progress every few
// seconds. A stop request ends it at once, and the next call goes on
// from where it ended.
void bring_to_current_version(const HistoryConnection& db, const HistoryContents& contents,
                              const std::atomic<bool>& stop);
void set_running(const HistoryConnection& db, bool running);
// The file's id (32 hex digits), made when it was brought to version 2.
std::string history_identity(const HistoryConnection& db);

}  // namespace collector
