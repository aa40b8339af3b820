// What a round leaves behind once the driver's calls have returned: the
// history rows of its record, the driver's Json export, the table and the
// round event.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "collector/collector_backend.h"
#include "collector/device_context.h"
#include "collector/event_log.h"
#include "collector/history_store.h"
#include "collector/request_pump.h"

namespace collector {

struct RoundOutcome {
  enum class Kind {
    // A poll round whose record was handed over.
    kCompleted,
    // The cache restore at start: what it handed over is a stored record,
    // no new measurement.
    kRestored,
    // A poll round that ended without a record.
    kFailed,
    // A poll round cut short by a stop request: nothing of it is kept.
    kStopped,
  };
  Kind kind = Kind::kFailed;
  HandOvers handed;
  // The request that failed a round, and why; none when the driver asked
  // for nothing more.
  std::optional<RequestFailure> failure;
  // The board's clock read earlier than this build at the round's end: the
  // round's times (its record's, its history row's) cannot be true.
  bool clock_unset = false;
};

class RoundOutputs {
 public:
  // history may be null (the write command keeps none); without tables,
  // show_table prints nothing.
  RoundOutputs(HistoryStore* history, EventLog& events, bool colour, bool tables);

  // Keeps what the driver handed over: its record for the table, and each
  // record it asked to keep as a history row, unless it came from the
  // cache.
  void keep_records(DeviceContext& context, const RoundOutcome& outcome);
  // Replaces the device's export file, if it has one, with the driver's
  // Json view (code 801).
  void export_json(DeviceContext& context);
  void show_table(const DeviceContext& context, const RoundOutcome& outcome);
  // Whether the round completed, and on the steady clock from its start:
  // up to the hand-over of its record, and up to now.
  void write_round_event(const DeviceContext& context, const RoundOutcome& outcome,
                         std::chrono::steady_clock::time_point started);

 private:
  void store_history(const DeviceContext& context, const RecordBytes& record, Json::Value event);
  void write_not_stored(const DeviceContext& context, const std::string& reason, Json::Value event);
  // Logs the history's state when it is not the one last logged: a full
  // disk once, not at every round, and once more when rows are stored
  // again.
  void report_history_state(HistoryState state, const std::string& reason);

  HistoryStore* history_;
  HistoryState history_state_ = HistoryState::kWritable;
  std::string history_reason_;
  EventLog& events_;
  bool colour_;
  bool tables_;
};

}  // namespace collector
