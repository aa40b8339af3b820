// What a round leaves behind once the driver's calls have returned: the
// history rows of its record, the driver's Json export, the table and the
// round event. What is slow is not done holding the host lock: the
// round's events are written, its rows queued for the history's writer,
// and the export's file and the table made from what was taken under the
// lock once it is let go.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "collector/common/event_log.h"
#include "collector/common/host_lock.h"
#include "collector/history/writer.h"
#include "collector/round/device_context.h"
#include "collector/round/live_status.h"
#include "collector/round/round_outcome.h"
#include "collector/round/temperature_table.h"

namespace collector {

// The driver's Json view (code 801), for the device's export file.
struct ExportText {
  std::string path;
  std::vector<char> text;
};

// What a round leaves to do once the host lock is let go, in this order:
// its events, so that a row's history event follows them, its rows, the
// export and the table.
struct DeferredOutputs {
  EventBatch events;
  std::vector<QueuedRow> rows;
  std::optional<ExportText> exported;
  std::optional<TableState> table;
  // The record the cache restore handed over, for the live status.
  std::optional<RecordBytes> restored;
};

class RoundOutputs {
 public:
  // history may be null (the write command keeps none); without tables, a
  // round leaves no table; live, when given, hears of every round and of
  // every row stored. host_lock is held for every write to standard output
  // (see collector/common/log.h).
  RoundOutputs(HistoryWriter* history, EventLog& events, HostLock& host_lock, bool colour,
               bool tables, LiveStatus* live);

  // Holding the host lock, once the driver's last call of the round has
  // returned: what only the lock allows, a completed round's export (a
  // call into the driver) and the device's events, which a write's
  // errand would otherwise take from between the round's holds.
  DeferredOutputs take_round(DeviceContext& context, const RoundOutcome& outcome);
  // Once the lock is let go, so that other lines do not wait for it: keeps
  // what the outcome says to keep (its records; the table) in what
  // take_round returned, and adds a poll round's event after the device's.
  void keep_round(DeviceContext& context, const RoundOutcome& outcome, DeferredOutputs& deferred);
  // The events, the rows, the export file and the table, outside the host
  // lock. Returns false when standard output could not be written.
  bool write_deferred(const DeviceContext& context, DeferredOutputs deferred);

 private:
  // Its records and the table.
  void keep_what_it_left(DeviceContext& context, const RoundOutcome& outcome,
                         DeferredOutputs& deferred);
  // Keeps what the driver handed over: its record for the table, and each
  // record it asked to keep as a history row, unless it came from the
  // cache. The rows are left in deferred for the writer; each one's
  // history event is written once its commit has returned.
  void keep_records(DeviceContext& context, const RoundOutcome& outcome, DeferredOutputs& deferred);
  // The driver's Json view for the device's export file, if it has one;
  // called holding the host lock.
  std::optional<ExportText> take_export(DeviceContext& context);
  // Replaces the export file with the text, through a temporary file.
  void write_export(const DeviceContext& context, const ExportText& text);
  // What the device's table shows now; none without tables.
  std::optional<TableState> table_state(const DeviceContext& context,
                                        const RoundOutcome& outcome) const;
  // Whether the round completed, and on the steady clock from its start:
  // up to the hand-over of its record, and up to now; the event waits
  // with the round's others in its batch.
  void add_round_event(EventBatch& events, std::uint32_t data_id, const RoundOutcome& outcome);
  QueuedRow history_row(const DeviceContext& context, const RecordBytes& record, Json::Value event);
  // On the writer's thread, once the row's commit has returned.
  void report_stored(std::uint32_t data_id, std::int64_t row, const HistoryError* error,
                     Json::Value event, const RecordBytes& record);
  // Logs the history's state when it is not the one last logged: a full
  // disk once, not at every round, and once more when rows are stored
  // again. A failing file whose error text changes from one write to the
  // next (a frozen file's errors do) is still one report; each round's
  // event carries its own reason. Only the writer's thread reports it.
  void report_history_state(HistoryState state, const std::string& reason);

  HistoryWriter* history_;
  HistoryState history_state_ = HistoryState::kWritable;
  EventLog& events_;
  HostLock& host_lock_;
  bool colour_;
  bool tables_;
  LiveStatus* live_;
};

}  // namespace collector
