#include "collector/round/station.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>

#include "collector/common/board_clock.h"
#include "collector/common/log.h"
#include "collector/history/retention.h"
#include "collector/round/driver_log.h"
#include "collector/round/poll_scheduler.h"
#include "device/interface.h"

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

// Code 206 and 210 take the first register's address and the values, each
// a 16-bit word in the host's order.
std::vector<unsigned char> write_input(const RegisterWrite& write) {
  std::vector<std::uint16_t> words{static_cast<std::uint16_t>(write.address)};
  words.insert(words.end(), write.values.begin(), write.values.end());
  std::vector<unsigned char> input(2 * words.size());
  std::memcpy(input.data(), words.data(), input.size());
  return input;
}

}  // namespace

int RegisterWrite::control_code() const {
  return multiple ? tmd::kWriteMultiple : tmd::kWriteSingle;
}

Station::Station(const Config& config, StationOptions options, StopSignal& stop)
    : config_(config),
      options_(std::move(options)),
      stop_(stop),
      history_(options_.keep_history ? std::make_unique<HistoryStore>(config.history_db) : nullptr),
      writer_(history_ != nullptr ? std::make_unique<HistoryWriter>(*history_) : nullptr),
      events_(options_.events_path, host_lock_),
      outputs_(writer_.get(), events_, host_lock_, options_.colour, options_.tables,
               config.http ? &live_ : nullptr),
      wiring_(config, options_.only_data_id, backend_, host_lock_, stop_),
      started_at_(timestamp_now()),
      status_(config.status_file, wiring_.lines(), events_, host_lock_) {
  if (config.http) set_up_live_status();
}

namespace {

LinePace line_pace(Line& line) {
  return {line.config.interval_s, line.modbus.stats().cycle_times().median_us() / 1e6,
          line.config.timeout_ms / 1000.0, line.modbus.backoff_s()};
}

}  // namespace

void Station::set_up_live_status() {
  const auto now = Clock::now();
  for (const auto& line : wiring_.lines()) {
    live_.add_line(line->modbus.name(), line_pace(*line), now);
    for (DeviceContext* context : line->devices) {
      const DeviceConfig& device = context->config;
      live_.add_device(device.data_id, device.unit, line->modbus.name(), line->config.dead_retry_s);
      labels_[device.data_id] =
          read_point_labels(device.data_id, context->device->device_type_, device.thresholds);
    }
  }
}

// The writer's last rows report through the outputs and the events; the
// northbound uses the writer.
Station::~Station() {
  events_.forward_to({});
  northbound_.reset();
  writer_.reset();
}

DeviceContext* Station::find(std::uint32_t data_id) { return wiring_.find(data_id); }

RunSummary Station::run() {
  if (writer_ != nullptr) begin_history();
  const HostLockFigures before = host_lock_.figures();
  RunSummary summary;
  {
    std::optional<HistoryRetention> retention;
    if (writer_ != nullptr && config_.history_keep_days) {
      retention.emplace(*writer_, host_lock_, *config_.history_keep_days,
                        config_.mqtt ? RemovableRows::kDelivered : RemovableRows::kAll,
                        stop_.flag());
    }
    const PollTotals totals = poll_lines(
        wiring_.lines(), options_.rounds, stop_,
        [this](DeviceContext& context) { return poll_round(context); },
        [this](Line& line) { end_cycle(line); });
    summary.cycles = totals.cycles;
    summary.completed_rounds = totals.completed_rounds;
  }
  if (writer_ != nullptr) {
    end_northbound();
    end_history();
  }
  summary.output_lost = output_lost_;
  summary.host_lock = host_lock_.figures() - before;
  return summary;
}

void Station::begin_history() {
  const std::string& reason = history_->full_check_reason();
  if (!reason.empty()) log_line(history_message(history_->path(), reason + ": checking it fully"));
  writer_->call([this](HistoryStore& history) { history.begin_run(stop_.flag()); });
  begin_northbound();
  if (config_.restore_cache) wiring_.restore_from_history(*writer_, outputs_);
}

// Alarms and change reports reach the outbox through the events' forward.
void Station::begin_northbound() {
  if (!config_.mqtt) return;
  northbound_ =
      std::make_unique<Northbound>(*config_.mqtt, *writer_, events_, host_lock_, started_at_);
  events_.forward_to(
      [this](const std::string& kind, std::uint32_t data_id, const Json::Value& fields,
             const timespec& at) { northbound_->keep_event(kind, data_id, fields, at); });
}

// Polling has stopped; what is pending is delivered for at most drain_s.
void Station::end_northbound() {
  if (northbound_ == nullptr) return;
  events_.forward_to({});
  const DeliveryFigures figures = northbound_->drain_and_stop();
  Json::Value event(Json::objectValue);
  event["published"] = static_cast<Json::Int64>(figures.published);
  event["acknowledged"] = static_cast<Json::Int64>(figures.acknowledged);
  event["dropped"] = static_cast<Json::Int64>(figures.dropped);
  event["pending"] = static_cast<Json::Int64>(figures.pending);
  events_.write("mqtt_delivery", 0, event);
  if (figures.pending > 0) {
    log_line(history_message(
        history_->path(),
        std::to_string(figures.pending) + " messages wait in the outbox for the next run"));
  }
  northbound_.reset();
}

// The mark is cleared once every row queued before it is stored or
// reported. It stays when it cannot be cleared: the next start checks the
// file fully, which costs it nothing but time.
void Station::end_history() {
  try {
    writer_->call([](HistoryStore& history) { history.end_run(); });
  } catch (const HistoryError& error) {
    log_line(std::string(error.what()) + ": the next start checks it fully");
  }
}

// The driver starts the round with RefreshStatus and the pump carries it;
// once the driver's last call has returned, the outcome decides what
// becomes of what it handed over. The round's events, the export's file
// and the table are written after the host lock is let go, the history
// row by its writer.
RoundOutcome Station::poll_round(DeviceContext& context) {
  const auto started = Clock::now();
  context.line.flush();
  std::unique_lock<HostLock> lock(host_lock_);
  start_round(context);
  auto failure = pump_.perform_pending(context, Errand::kPollRound, lock);
  RoundOutcome outcome = end_round(context, std::move(failure), started);
  note_round(context, outcome);
  DeferredOutputs deferred = outputs_.keep_round(context, outcome);
  between_rounds();
  lock.unlock();
  if (!outputs_.write_deferred(context, std::move(deferred))) stop_for_lost_output();
  return outcome;
}

void Station::start_round(DeviceContext& context) {
  context.pending.clear();
  backend_.begin_round(context, RecordSource::kPolled);
  try {
    context.device->RefreshStatus();
  } catch (const std::exception& error) {
    log_device(context, std::string("RefreshStatus failed: ") + error.what());
  }
}

RoundOutcome Station::end_round(DeviceContext& context, std::optional<RequestFailure> failure,
                                Clock::time_point started) {
  RoundOutcome outcome;
  outcome.started = started;
  outcome.handed = backend_.end_round(context);
  if (outcome.handed.record) {
    outcome.kind = RoundOutcome::Kind::kCompleted;
  } else {
    outcome.kind =
        failure && failure->stopped ? RoundOutcome::Kind::kStopped : RoundOutcome::Kind::kFailed;
  }
  outcome.failure = std::move(failure);
  outcome.clock_unset = board_clock_unset();
  return outcome;
}

// The driver's log is rotated between its rounds. Without a table, the
// round's last line on standard output is behind.
void Station::between_rounds() {
  if (options_.driver_log != nullptr) options_.driver_log->rotate_if_full();
  if (!collector_output()) stop_for_lost_output();
}

namespace {

UnitHealth::RoundEnd round_end(const RoundOutcome& outcome) {
  if (outcome.kind == RoundOutcome::Kind::kCompleted) return UnitHealth::RoundEnd::kCompleted;
  if (outcome.kind != RoundOutcome::Kind::kFailed || !outcome.failure) {
    return UnitHealth::RoundEnd::kOther;
  }
  switch (outcome.failure->fault) {
    case Fault::kTimeout:
    case Fault::kChecksum:
    case Fault::kIo:
      return UnitHealth::RoundEnd::kUnitFailed;
    case Fault::kException:
      return UnitHealth::RoundEnd::kUnitAnswered;
    case Fault::kNone:
    case Fault::kNoLine:
      break;
  }
  return UnitHealth::RoundEnd::kOther;
}

}  // namespace

// Round times are those of completed rounds, up to the hand-over of their
// record: what a failed round took says how long its time-out is.
void Station::note_round(DeviceContext& context, const RoundOutcome& outcome) {
  if (outcome.kind == RoundOutcome::Kind::kCompleted && outcome.handed.record) {
    const double us =
        std::chrono::duration<double, std::micro>(outcome.handed.record->at - outcome.started)
            .count();
    LineStats& stats = context.line.stats();
    stats.unit(context.config.unit).round_times.add(us);
    stats.round_times().add(us);
  }
  if (outcome.kind == RoundOutcome::Kind::kFailed) {
    ++context.line.stats().unit(context.config.unit).failed_rounds;
  }
  note_health(context, context.health.round_ended(round_end(outcome), Clock::now()));
}

void Station::note_health(DeviceContext& context, UnitHealth::Change change) {
  if (change == UnitHealth::Change::kNone) return;
  Json::Value event;
  event["unit"] = context.config.unit;
  event["line"] = context.line.name();
  if (change == UnitHealth::Change::kDown) {
    event["failed_rounds"] = context.health.failed_in_a_row();
    event["retry_s"] = context.line_config.dead_retry_s;
    context.events.add("unit_down", context.config.data_id, event);
    char retry[32];
    std::snprintf(retry, sizeof retry, "%g", context.line_config.dead_retry_s);
    log_device(context, "down after " + std::to_string(context.health.failed_in_a_row()) +
                            " failed rounds in a row; tried again every " + retry + " s");
    return;
  }
  event["down_s"] =
      std::chrono::duration<double>(Clock::now() - context.health.down_since()).count();
  context.events.add("unit_up", context.config.data_id, event);
  log_device(context, "up again");
}

void Station::end_cycle(Line& line) {
  const auto now = Clock::now();
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(config_.stats_interval_s));
  const bool event_due = line.next_stats_event && now >= *line.next_stats_event;
  if (!line.next_stats_event || event_due) line.next_stats_event = now + interval;
  const bool live = config_.http.has_value();
  if (!event_due && status_.path().empty() && !live) return;
  if (northbound_ != nullptr) refresh_broker();
  Json::Value snapshot = line_snapshot(line);
  if (event_due) events_.write_line_event("line_stats", snapshot);
  if (live) live_.cycle_ended(line_index(line), snapshot, line_pace(line), now);
  status_.publish(line, std::move(snapshot));
}

std::size_t Station::line_index(const Line& line) const {
  const auto& lines = wiring_.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].get() == &line) return i;
  }
  return lines.size();
}

// The task reads the history on the writer's thread, so no line waits for
// it; the northbound may be gone by the time it runs, so what it says is
// taken now.
void Station::refresh_broker() {
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::int64_t last = broker_read_at_;
  const std::int64_t second =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  if (now - last < second || !broker_read_at_.compare_exchange_strong(last, now)) return;
  BrokerLive broker{northbound_->broker(), northbound_->connection(), northbound_->connected(), {}};
  writer_->post([this, broker](HistoryStore& store) mutable {
    try {
      broker.backlog = read_backlog(store.connection());
    } catch (const HistoryError&) {
      // The backlog stays as it was last read; the rounds' own rows report the file.
      return;
    }
    status_.set_broker(broker);
    if (config_.http) live_.broker(std::move(broker));
  });
}

void Station::publish_status() {
  for (const auto& line : wiring_.lines()) status_.publish(*line, line_snapshot(*line));
}

// With its reader gone (run ... | head -1), nobody sees the tables and the
// collector's lines: the run stops rather than polling on.
void Station::stop_for_lost_output() {
  if (!output_lost_.exchange(true)) stop_.request();
}

std::int32_t Station::write_registers(DeviceContext& context, const RegisterWrite& write) {
  const auto input = write_input(write);
  int output_length = 0;
  std::unique_lock<HostLock> lock(host_lock_);
  context.device->DeviceIoControl(write.control_code(), input.data(),
                                  static_cast<int>(input.size()), nullptr, 0, output_length);
  pump_.perform_pending(context, Errand::kWrite, lock);
  std::int32_t result = 0;
  context.device->DeviceIoControl(tmd::kReadBackWriteResult, nullptr, 0, &result, sizeof result,
                                  output_length);
  const EventBatch events = std::exchange(context.events, EventBatch(events_.wanted()));
  lock.unlock();
  events_.write(events);
  return result;
}

}  // namespace collector
