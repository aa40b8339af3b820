/*
 * Carries a finished round's outcome to its outlets: history rows, the export file, the printed
 * table and the event log. keep_records has to come before show_table, since the table is drawn
 * from the device's last record and not from the outcome. Failures to store a row or write the
 * export are reported and do not end the round. The history state last logged is kept across
 * rounds and devices, so that a lasting failure is logged once.
 */
#include "collector/round_outputs.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "collector/board_clock.h"
#include "collector/temperature_table.h"
#include "device/interface.h"

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

// Room for the first attempt only; export_json grows the buffer when the driver reports a longer
// text.
constexpr std::size_t kFirstExportCapacity = 16 * 1024;

// The new content goes to a second file first and takes the real name only when complete, so a
// failed write leaves the previous export as it was.
void write_file_atomically(const std::string& path, const char* data, std::size_t length) {
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + temporary);
  const bool written = std::fwrite(data, 1, length, file) == length;
  // fclose comes first in the condition so that the file is closed even after a short write. Its
  // result counts too, because buffered data may fail only at that point.
  if (std::fclose(file) != 0 || !written) throw std::runtime_error("cannot write " + temporary);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    throw std::runtime_error("cannot replace " + path);
  }
}

// What each event of a round carries besides its own fields.
Json::Value round_event(const RoundOutcome& outcome) {
  Json::Value event(Json::objectValue);
  // The key is present only when true; its absence means that the clock was set.
  if (outcome.clock_unset) event["clock_unset"] = true;
  return event;
}

}  // namespace

RoundOutputs::RoundOutputs(HistoryStore* history, EventLog& events, bool colour, bool tables)
    : history_(history), events_(events), colour_(colour), tables_(tables) {}

// A restored record is not stored again: it holds no new measurement, and a
// second row would pass old values for new ones.
void RoundOutputs::keep_records(DeviceContext& context, const RoundOutcome& outcome) {
  // A round that handed over no record leaves the previous one in place, so the table can go on
  // showing it.
  if (outcome.handed.record) context.last_record = outcome.handed.record->bytes;
  for (const RecordBytes& record : outcome.handed.history) {
    // Asked before the null test, so a restore gives "cache restore" as its reason even where no
    // history is kept.
    if (outcome.kind == RoundOutcome::Kind::kRestored) {
      write_not_stored(context, "cache restore", round_event(outcome));
    } else if (history_ == nullptr) {
      write_not_stored(context, "no history kept", round_event(outcome));
    } else {
      store_history(context, record, round_event(outcome));
    }
  }
}

void RoundOutputs::store_history(const DeviceContext& context, const RecordBytes& record,
                                 Json::Value event) {
  try {
    // The row's time is the local time of saving, not one taken from the record.
    const std::int64_t row =
        history_->save(context.config.data_id, local_time_now(), record.data(), record.size());
    // The empty reason equals the initial one, so storing is silent until a failure has been
    // logged.
    report_history_state(HistoryState::kWritable, "");
    event["stored"] = true;
    event["row_id"] = static_cast<Json::Int64>(row);
    events_.write("history", context.config.data_id, event);
  } catch (const HistoryError& error) {
    // A history error ends here: the state is logged if it changed, and each lost record still
    // gets its own event.
    report_history_state(error.state(), error.what());
    write_not_stored(context, error.what(), event);
  }
}

void RoundOutputs::report_history_state(HistoryState state, const std::string& reason) {
  // The reason counts as well as the state, so a new cause within the same state is logged again.
  if (state == history_state_ && reason == history_reason_) return;
  history_state_ = state;
  history_reason_ = reason;
  switch (state) {
    case HistoryState::kWritable:
      // history_ is not null here, since the only caller has just used it to save.
      log_line(history_message(history_->path(), "records are stored again"));
      break;
    case HistoryState::kFull:
      log_line(reason + ": records are not stored until there is room again");
      break;
    case HistoryState::kFailing:
      log_line(reason + ": records are not stored until a write succeeds again");
      break;
    case HistoryState::kDamaged:
      log_line(reason + ": records are not stored for the rest of the run");
      break;
  }
}

void RoundOutputs::write_not_stored(const DeviceContext& context, const std::string& reason,
                                    Json::Value event) {
  // The event is a copy that already holds the round's common keys, so clock_unset is kept beside
  // the reason.
  event["stored"] = false;
  event["reason"] = reason;
  events_.write("history", context.config.data_id, event);
}

void RoundOutputs::export_json(DeviceContext& context) {
  const std::string& path = context.config.export_json;
  if (path.empty()) return;
  std::vector<char> text(kFirstExportCapacity);
  int length = 0;
  int result = -1;
  try {
    // At most two calls. If the first is refused with a length of 20000, the buffer grows from
    // 16384 to 20000 and the second call gets the new size. A refusal without a longer length is
    // tried once more unchanged.
    for (int attempt = 0; attempt < 2 && result != 0; ++attempt) {
      result = context.device->DeviceIoControl(tmd::kExportJsonText, nullptr, 0, text.data(),
                                               static_cast<int>(text.size()), length);
      if (result != 0 && length > static_cast<int>(text.size())) text.resize(length);
    }
    if (result != 0) {
      log_device(context, "export to " + path + " failed: the driver refused code 801");
      return;
    }
    // Writes the length that the driver reported, not the whole buffer, whose tail is unused.
    write_file_atomically(path, text.data(), static_cast<std::size_t>(length));
  } catch (const std::exception& error) {
    // A full disk or a bad path costs this export only; the error is logged and does not reach the
    // caller.
    log_device(context, "export to " + path + " failed: " + error.what());
  }
}

void RoundOutputs::show_table(const DeviceContext& context, const RoundOutcome& outcome) {
  if (!tables_) return;
  TableState state;
  state.data_id = context.config.data_id;
  state.unit = context.config.unit;
  state.line = context.line.name();
  // May be older than this round: after a failed one it is still the last record handed over.
  state.record = context.last_record;
  state.round_failed = outcome.kind == RoundOutcome::Kind::kFailed;
  if (outcome.clock_unset) state.unset_clock_before = build_date();
  if (!is_record(state.record)) {
    state.freshness = Freshness::kNoData;
  } else if (!context.last_polled_round) {
    // There is a record but no poll behind it, so it can only have come from the history and has
    // no age.
    state.freshness = Freshness::kRestored;
  } else {
    state.age_s = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *context.last_polled_round)
            .count());
    // The limit itself already counts as stale.
    state.freshness =
        state.age_s >= tmd::kStaleAfterSeconds ? Freshness::kStale : Freshness::kFresh;
  }
  std::cout << render_table(state, colour_) << std::flush;
}

void RoundOutputs::write_round_event(const DeviceContext& context, const RoundOutcome& outcome,
                                     Clock::time_point started) {
  // Fractions are kept: 1.5 ms gives 1500.0, and shorter steps are not rounded to whole
  // microseconds.
  const auto microseconds = [started](Clock::time_point until) {
    return std::chrono::duration<double, std::micro>(until - started).count();
  };
  Json::Value event = round_event(outcome);
  // A failed and a stopped round both read false here; the "stopped" key tells them apart.
  event["completed"] = outcome.kind == RoundOutcome::Kind::kCompleted;
  if (outcome.kind == RoundOutcome::Kind::kStopped) event["stopped"] = true;
  if (outcome.handed.record) event["to_hand_over_us"] = microseconds(outcome.handed.record->at);
  // Runs up to this call, so whatever the caller does for the round beforehand, such as the export
  // or the table, is included.
  event["duration_us"] = microseconds(Clock::now());
  events_.write("round", context.config.data_id, event);
}

}  // namespace collector
