/*
 * Carries an ended round from the driver's memory to the history, the event log, the export file
 * and the screen. Station calls take_round, keep_round and write_deferred in that order, the first
 * holding the host lock and the others after letting it go; a DeferredOutputs passes between them
 * and gathers the work. A row's result comes back later, on the history writer's thread, through
 * the callback queued with it, which ends in report_stored. That path alone uses history_state_,
 * so the member has no lock.
 */
#include "collector/round/round_outputs.h"

#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/common/atomic_file.h"
#include "collector/common/board_clock.h"
#include "collector/common/log.h"
#include "collector/round/driver_log.h"
#include "device/interface.h"

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

// Only a first guess at the text's size: take_export enlarges the buffer when the driver reports a
// greater length.
constexpr std::size_t kFirstExportCapacity = 16 * 1024;

// What each event of a round carries besides its own fields.
Json::Value round_event(const RoundOutcome& outcome) {
  Json::Value event(Json::objectValue);
  // Present only when true, so a reader has to take a missing key as false.
  if (outcome.clock_unset) event["clock_unset"] = true;
  return event;
}

Json::Value not_stored(const std::string& reason, Json::Value event) {
  event["stored"] = false;
  event["reason"] = reason;
  return event;
}

}  // namespace

// Queued rows hold a callback to this object, so it must outlive the writer's last report;
// Station's destructor ends the writer before its members go.
RoundOutputs::RoundOutputs(HistoryWriter* history, EventLog& events, HostLock& host_lock,
                           bool colour, bool tables, LiveStatus* live)
    : history_(history),
      events_(events),
      host_lock_(host_lock),
      colour_(colour),
      tables_(tables),
      live_(live) {}

DeferredOutputs RoundOutputs::take_round(DeviceContext& context, const RoundOutcome& outcome) {
  DeferredOutputs deferred;
  // With a failure, the request that failed explains the round. Without one the requests ran out
  // and still no record came, which nothing else in the outcome would explain.
  if (outcome.kind == RoundOutcome::Kind::kFailed && !outcome.failure) {
    log_device(context, Priority::kWarning,
               "the driver asked for nothing more and handed over no record");
  }
  // Any other round exports nothing, which leaves the file of the last completed one in place.
  if (outcome.kind == RoundOutcome::Kind::kCompleted) deferred.exported = take_export(context);
  // The device gets a fresh batch in exchange, so events added from here on belong to its next
  // errand.
  deferred.events = std::exchange(context.events, EventBatch(events_.wanted()));
  return deferred;
}

void RoundOutputs::keep_round(DeviceContext& context, const RoundOutcome& outcome,
                              DeferredOutputs& deferred) {
  // Nothing of a round cut short by a stop is kept or shown.
  if (outcome.kind != RoundOutcome::Kind::kStopped) keep_what_it_left(context, outcome, deferred);
  // The cache restore is no poll round.
  if (outcome.kind != RoundOutcome::Kind::kRestored)
    add_round_event(deferred.events, context.config.data_id, outcome);
}

void RoundOutputs::keep_what_it_left(DeviceContext& context, const RoundOutcome& outcome,
                                     DeferredOutputs& deferred) {
  // The records come first and the table last, because table_state reads the last_record and
  // last_polled_round that are set here.
  keep_records(context, outcome, deferred);
  // Neither a failed round nor a restore moves this time, so the table's freshness goes on being
  // counted from the last real measurement.
  if (outcome.kind == RoundOutcome::Kind::kCompleted) context.last_polled_round = Clock::now();
  deferred.table = table_state(context, outcome);
}

// A restored record is not stored again: it holds no new measurement, and a
// second row would pass old values for new ones.
void RoundOutputs::keep_records(DeviceContext& context, const RoundOutcome& outcome,
                                DeferredOutputs& deferred) {
  // A round without a record leaves the earlier one, and the table of a failed round still has
  // values to show.
  if (outcome.handed.record) context.last_record = outcome.handed.record->bytes;
  if (outcome.handed.record && outcome.kind == RoundOutcome::Kind::kRestored) {
    deferred.restored = outcome.handed.record->bytes;
  }
  const std::uint32_t data_id = context.config.data_id;
  // The history list is separate from the record above and may hold several entries. Two entries
  // give two rows, or without a history two events with stored false. A restore is tested first,
  // so its reason is "cache restore" even where no history is kept.
  for (const RecordBytes& record : outcome.handed.history) {
    if (outcome.kind == RoundOutcome::Kind::kRestored) {
      deferred.events.add("history", data_id, not_stored("cache restore", round_event(outcome)));
    } else if (history_ == nullptr) {
      deferred.events.add("history", data_id, not_stored("no history kept", round_event(outcome)));
    } else {
      // When no event is wanted the row carries a null Json value, to which report_stored can
      // still add its keys, since JsonCpp turns null into an object on the first key.
      deferred.rows.push_back(
          history_row(context, record, events_.wanted() ? round_event(outcome) : Json::Value()));
    }
  }
}

// Saved at the time the round kept it, not when the writer takes it.
QueuedRow RoundOutputs::history_row(const DeviceContext& context, const RecordBytes& record,
                                    Json::Value event) {
  const std::uint32_t data_id = context.config.data_id;
  // The live status shows what was stored, once it is.
  RecordBytes shown = live_ != nullptr ? record : RecordBytes();
  // The callback copies what it needs instead of referring to the context or the outcome: it runs
  // on another thread, when the round may long have returned.
  return {HistoryInsert{data_id, local_time_now(), record},
          [this, data_id, event, shown](std::int64_t row, const HistoryError* error) {
            report_stored(data_id, row, error, event, shown);
          }};
}

void RoundOutputs::report_stored(std::uint32_t data_id, std::int64_t row, const HistoryError* error,
                                 Json::Value event, const RecordBytes& record) {
  if (error != nullptr) {
    report_history_state(error->state(), error->what());
    events_.write("history", data_id, not_stored(error->what(), event));
    return;
  }
  // A success is reported too, as this is what ends an earlier full or failing state.
  report_history_state(HistoryState::kWritable, "");
  if (live_ != nullptr) live_->row_stored(data_id, record);
  event["stored"] = true;
  event["row_id"] = static_cast<Json::Int64>(row);
  events_.write("history", data_id, event);
}

void RoundOutputs::report_history_state(HistoryState state, const std::string& reason) {
  // It starts as writable, so a first success says nothing. For the results stored, full, full,
  // stored, the second "full" returns here, and the log gets one error and one "stored again".
  if (state == history_state_) return;
  history_state_ = state;
  if (live_ != nullptr) live_->history_state(state == HistoryState::kWritable, reason);
  switch (state) {
    case HistoryState::kWritable:
      // history_ needs no null test: only a row's callback leads here, and without a history
      // keep_records queues no row.
      log_line_holding(host_lock_, Priority::kInfo,
                       history_message(history_->path(), "records are stored again"));
      break;
    case HistoryState::kFull:
      log_line_holding(host_lock_, Priority::kError,
                       reason + ": records are not stored until there is room again");
      break;
    case HistoryState::kFailing:
      log_line_holding(host_lock_, Priority::kError,
                       reason + ": records are not stored until a write succeeds again");
      break;
    case HistoryState::kDamaged:
      log_line_holding(host_lock_, Priority::kError,
                       reason + ": records are not stored for the rest of the run");
      break;
  }
}

std::optional<ExportText> RoundOutputs::take_export(DeviceContext& context) {
  const std::string& path = context.config.export_json;
  if (path.empty()) return std::nullopt;
  ExportText exported{path, std::vector<char>(kFirstExportCapacity)};
  std::vector<char>& text = exported.text;
  int length = 0;
  int result = -1;
  try {
    // At most two calls. If the driver refuses the first 16384 bytes and sets length to 40000, the
    // buffer grows to 40000 and the second call can succeed; a second refusal ends the export.
    for (int attempt = 0; attempt < 2 && result != 0; ++attempt) {
      result = context.device->DeviceIoControl(tmd::kExportJsonText, nullptr, 0, text.data(),
                                               static_cast<int>(text.size()), length);
      if (result != 0 && length > static_cast<int>(text.size())) text.resize(length);
    }
  } catch (const std::exception& error) {
    // A throwing driver costs the round only its export: the rows, events and table still follow.
    log_device(context, Priority::kError, "export to " + path + " failed: " + error.what());
    return std::nullopt;
  }
  if (result != 0) {
    log_device(context, Priority::kError,
               "export to " + path + " failed: the driver refused code 801");
    return std::nullopt;
  }
  // Drops the unused end of the buffer, which would otherwise be written to the file as well.
  text.resize(static_cast<std::size_t>(length));
  return exported;
}

void RoundOutputs::write_export(const DeviceContext& context, const ExportText& exported) {
  const std::string failure = write_file_atomically(
      exported.path, std::string_view(exported.text.data(), exported.text.size()));
  // An empty string means the file was replaced.
  if (failure.empty()) return;
  log_line_holding(host_lock_, Priority::kError,
                   context.context() + ": export to " + exported.path + " failed: " + failure);
}

std::optional<TableState> RoundOutputs::table_state(const DeviceContext& context,
                                                    const RoundOutcome& outcome) const {
  if (!tables_) return std::nullopt;
  TableState state;
  state.data_id = context.config.data_id;
  state.unit = context.config.unit;
  state.line = context.line.name();
  state.record = context.last_record;
  state.round_failed = outcome.kind == RoundOutcome::Kind::kFailed;
  state.down = context.health.down();
  state.failed_in_a_row = context.health.failed_in_a_row();
  state.retry_s = context.line_config.dead_retry_s;
  if (outcome.clock_unset) state.unset_clock_before = build_date();
  set_freshness(state, context.last_polled_round, Clock::now());
  return state;
}

// The round's alarms and reports, forwarded to the outbox with its events,
// go with its row; those of a round that stored none (the cache restore's)
// are kept on their own.
bool RoundOutputs::write_deferred(const DeviceContext& context, DeferredOutputs deferred) {
  if (live_ != nullptr) {
    live_->round_ended(context.config.data_id, context.health.down(),
                       context.health.failed_in_a_row(), context.last_polled_round,
                       deferred.restored);
  }
  events_.write(deferred.events);
  // Without a history there are no rows, so the pointer is not touched here.
  for (QueuedRow& row : deferred.rows) history_->queue(std::move(row));
  if (history_ != nullptr) history_->no_row_follows(context.config.data_id);
  // A failed export is logged but does not change the result, which speaks of standard output
  // alone.
  if (deferred.exported) write_export(context, *deferred.exported);
  // A table of a few KB, rendered before the lock is taken for its one
  // write, so that it never lands inside a driver line.
  return !deferred.table ||
         write_output_holding(host_lock_, render_table(*deferred.table, colour_));
}

// Where no event is read, a round's is not made: on the board that was a
// tenth of the collector's own work in a round.
void RoundOutputs::add_round_event(EventBatch& events, std::uint32_t data_id,
                                   const RoundOutcome& outcome) {
  if (!events_.wanted()) return;
  // Counted from the round's start: a record handed over 0.25 s after it gives 250000.
  const auto microseconds = [&outcome](Clock::time_point until) {
    return std::chrono::duration<double, std::micro>(until - outcome.started).count();
  };
  Json::Value event = round_event(outcome);
  event["completed"] = outcome.kind == RoundOutcome::Kind::kCompleted;
  // Completed is false for a stopped round as for a failed one; this key tells them apart.
  if (outcome.kind == RoundOutcome::Kind::kStopped) event["stopped"] = true;
  if (outcome.handed.record) event["to_hand_over_us"] = microseconds(outcome.handed.record->at);
  event["duration_us"] = microseconds(Clock::now());
  events.add("round", data_id, event);
}

}  // namespace collector
