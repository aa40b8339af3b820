#include "collector/round/station.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <utility>

#include "collector/common/board_clock.h"
#include "collector/common/log.h"
#include "collector/history/retention.h"
#include "collector/round/driver_log.h"
#include "collector/round/plugin_library.h"
#include "collector/round/poll_scheduler.h"
#include "device/interface.h"

namespace collector {

Station::Station(const Config& config, StationOptions options, StopSignal& stop)
    : config_(config),
      options_(std::move(options)),
      stop_(stop),
      host_lock_(options_.time_host_lock),
      history_(options_.keep_history ? std::make_unique<HistoryStore>(config.history_db) : nullptr),
      writer_(history_ != nullptr ? std::make_unique<HistoryWriter>(*history_) : nullptr),
      events_(options_.events_path, host_lock_, options_.events_max_bytes),
      outputs_(writer_.get(), events_, host_lock_, options_.colour, options_.tables, &live_),
      wiring_(plugin_path(config.plugin), backend_, host_lock_),
      mqtt_writes_(events_, host_lock_,
                   [this](DeviceContext& context, const RegisterWrite& write) {
                     return write_registers(context, write);
                   }),
      started_at_(timestamp_now()),
      status_(config.status_file, events_, host_lock_),
      stats_interval_s_(config.stats_interval_s),
      mqtt_configured_(config.mqtt.has_value()),
      http_configured_(config.http.has_value()) {
  for (const LineConfig& line : config.lines) {
    std::unique_ptr<Line> made =
        wiring_.make_line(next_line_id_++, line, options_.only_data_id, stop_);
    if (!made->devices.empty()) add_line(std::move(made));
  }
}

namespace {

using Clock = std::chrono::steady_clock;

LinePace line_pace(Line& line) {
  return {line.config.interval_s, line.modbus.stats().cycle_times().median_us() / 1e6,
          line.config.timeout_ms / 1000.0, line.modbus.backoff_s()};
}

std::vector<std::uint32_t> data_ids(const Line& line) {
  std::vector<std::uint32_t> ids;
  for (const auto& context : line.devices) ids.push_back(context->config.data_id);
  return ids;
}

// While a start takes long (a full check of the history, an upgrade of its
// tables), the service manager is told so every few seconds, each time
// with more time, so that its start time-out does not end the run into a
// restart loop.
class StartExtension {
 public:
  static constexpr std::chrono::seconds kEvery{5};

  StartExtension(const ServiceManager* service, std::string doing) {
    if (service == nullptr || !service->listening()) return;
    thread_ = std::thread([this, service, doing = std::move(doing)] {
      std::unique_lock<std::mutex> lock(mutex_);
      do {
        service->notify(extend_timeout(3 * kEvery) + "\nSTATUS=" + doing);
      } while (!woken_.wait_for(lock, kEvery, [this] { return done_; }));
    });
  }
  ~StartExtension() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    woken_.notify_all();
    thread_.join();
  }
  StartExtension(const StartExtension&) = delete;
  StartExtension& operator=(const StartExtension&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool done_ = false;
  std::thread thread_;
};

std::string counted(std::size_t count, const char* what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

}  // namespace

void Station::add_line(std::unique_ptr<Line> line) {
  const auto now = Clock::now();
  live_.add_line(line->id, line->modbus.name(), line_pace(*line), now);
  for (const auto& context : line->devices) {
    const DeviceConfig& device = context->config;
    live_.add_device(
        device.data_id, device.unit, line->modbus.name(), line->config.dead_retry_s,
        read_point_labels(device.data_id, context->device->device_type_, device.thresholds));
  }
  status_.add_line(*line);
  mqtt_writes_.add_line(*line);
  lines_.push_back({std::move(line), nullptr});
}

void Station::start_polling(Polled& polled) {
  Line& line = *polled.line;
  live_.line_started(line.id, Clock::now());
  polled.poller = std::make_unique<LinePoller>(
      line, options_.rounds, [this](DeviceContext& context) { return poll_round(context); },
      [this](Line& ended) { end_cycle(ended); }, line_ended_);
}

PollTotals Station::stop_line(Polled& polled) {
  mqtt_writes_.remove_line(*polled.line);
  const PollTotals totals = polled.poller != nullptr ? polled.poller->stop() : PollTotals{};
  polled.poller.reset();
  status_.remove_line(*polled.line);
  live_.remove_line(polled.line->id, data_ids(*polled.line));
  wiring_.retire(*polled.line);
  return totals;
}

// The writer's last rows report through the outputs and the events; the
// northbound uses the writer.
Station::~Station() {
  events_.forward_to({});
  northbound_.reset();
  writer_.reset();
}

DeviceContext* Station::find(std::uint32_t data_id) {
  for (const Polled& polled : lines_) {
    for (const auto& context : polled.line->devices) {
      if (context->config.data_id == data_id) return context.get();
    }
  }
  return nullptr;
}

RunSummary Station::run() {
  if (writer_ != nullptr) begin_history();
  const HostLockFigures before = host_lock_.figures();
  start_retention();
  for (Polled& polled : lines_) start_polling(polled);
  tell_ready();
  poll_until_done();
  PollTotals totals = stopped_lines_;
  for (Polled& polled : lines_) {
    if (polled.poller != nullptr) totals += polled.poller->stop();
  }
  retention_.reset();
  tell_stopping();
  RunSummary summary;
  summary.cycles = totals.cycles;
  summary.completed_rounds = totals.completed_rounds;
  if (writer_ != nullptr) {
    end_northbound(false);
    end_history();
  }
  summary.output_lost = output_lost_;
  summary.host_lock = host_lock_.figures() - before;
  return summary;
}

bool Station::every_line_ended() const {
  for (const Polled& polled : lines_) {
    if (polled.poller != nullptr && !polled.poller->ended()) return false;
  }
  return true;
}

void Station::poll_until_done() {
  const int hangup = options_.reload != nullptr ? options_.reload->fd() : -1;
  while (!stop_.requested() && !every_line_ended()) {
    pollfd waits[] = {{stop_.fd(), POLLIN, 0}, {line_ended_.fd(), POLLIN, 0}, {hangup, POLLIN, 0}};
    if (poll(waits, 3, -1) < 0 && errno != EINTR) return;
    line_ended_.take();
    if (options_.reload != nullptr && options_.reload->take() && !stop_.requested()) reload();
  }
}

void Station::start_retention() {
  retention_.reset();
  if (writer_ != nullptr && config_.history_keep_days) {
    retention_.emplace(*writer_, host_lock_, *config_.history_keep_days,
                       config_.mqtt ? RemovableRows::kDelivered : RemovableRows::kAll,
                       stop_.flag());
  }
}

void Station::tell_service(const std::string& state) const {
  if (options_.service != nullptr) options_.service->notify(state);
}

void Station::tell_ready() {
  if (options_.service == nullptr || !options_.service->listening()) return;
  const std::string state = service_state();
  tell_service("READY=1\nSTATUS=" + state);
  watch_ = std::make_unique<ServiceWatch>(
      *options_.service, [this] { return service_state(); }, [this] { return stalls(); }, state,
      host_lock_);
}

// Delivering what is pending may take the broker's drain_s beyond the
// manager's stop time-out.
void Station::tell_stopping() {
  watch_.reset();
  std::string state = "STOPPING=1\nSTATUS=stopping";
  if (config_.mqtt) {
    state += "\n" + extend_timeout(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::duration<double>(config_.mqtt->drain_s + 30)));
  }
  tell_service(state);
}

// From the watch's thread: what the live status counts.
std::string Station::service_state() const {
  const LiveCounts counts = live_.counts();
  std::string state = counted(counts.lines, "line") + ", " + counted(counts.units, "unit") + ", " +
                      std::to_string(counts.down) + " down";
  if (mqtt_configured_) {
    state +=
        counts.broker_connected.value_or(false) ? ", broker connected" : ", broker not connected";
  }
  return state;
}

std::vector<std::string> Station::stalls() const {
  const auto now = Clock::now();
  std::vector<std::string> stalls = live_.stalls(now);
  if (writer_ != nullptr) {
    const auto busy = writer_->busy_for(now);
    if (busy > kWriterStuckAfter) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "the history's writer has been at one commit or task for %.1f s, more "
                    "than %lld s",
                    std::chrono::duration<double>(busy).count(),
                    static_cast<long long>(kWriterStuckAfter.count()));
      stalls.push_back(text);
    }
  }
  return stalls;
}

void Station::begin_history() {
  const std::string& reason = history_->full_check_reason();
  if (!reason.empty()) {
    log_line(Priority::kWarning, history_message(history_->path(), reason + ": checking it fully"));
  }
  {
    const StartExtension extension(
        options_.service, reason.empty()
                              ? "opening the history " + history_->path()
                              : "checking the history " + history_->path() + " fully: " + reason);
    writer_->call([this](HistoryStore& history) { history.begin_run(stop_.flag()); });
  }
  begin_northbound();
  if (!config_.restore_cache) return;
  for (Polled& polled : lines_) wiring_.restore_from_history(*polled.line, *writer_, outputs_);
}

// Alarms and change reports reach the outbox through the events' forward.
// Without "mqtt" there is none: a round's events are made only when
// something reads them, and nothing would.
void Station::begin_northbound() {
  if (!config_.mqtt) return;
  forward_events();
  auto northbound = make_northbound();
  std::lock_guard<std::mutex> lock(northbound_mutex_);
  northbound_ = std::move(northbound);
}

// With mqtt.commands, the requests on the polled devices' write topics go
// to the writes, which keep their results where the rounds are kept.
std::unique_ptr<Northbound> Station::make_northbound() {
  const std::optional<MqttCommands>& commands = config_.mqtt->commands;
  mqtt_writes_.use(writer_.get(),
                   writer_->call([](HistoryStore& store) { return store.identity(); }), commands);
  WriteTopics writes;
  if (commands) {
    writes.data_ids = polled_data_ids();
    writes.take = [this](std::uint32_t data_id, const std::string& payload) {
      mqtt_writes_.request(data_id, payload);
    };
  }
  return std::make_unique<Northbound>(*config_.mqtt, *writer_, events_, host_lock_, started_at_,
                                      std::move(writes));
}

std::set<std::uint32_t> Station::polled_data_ids() const {
  std::set<std::uint32_t> ids;
  for (const Polled& polled : lines_) {
    for (const std::uint32_t data_id : data_ids(*polled.line)) ids.insert(data_id);
  }
  return ids;
}

void Station::forward_events() {
  events_.forward_to([this](const std::string& kind, std::uint32_t data_id,
                            const Json::Value& fields,
                            const timespec& at) { forward_event(kind, data_id, fields, at); });
}

void Station::forward_event(const std::string& kind, std::uint32_t data_id,
                            const Json::Value& fields, const timespec& at) {
  std::lock_guard<std::mutex> lock(northbound_mutex_);
  if (northbound_ != nullptr) {
    northbound_->keep_event(kind, data_id, fields, at);
  } else if (replacing_northbound_) {
    held_events_.push_back({kind, data_id, fields, at});
  }
}

// Polling has stopped, or a reload replaces the broker's settings; what is
// pending is delivered for at most drain_s.
void Station::end_northbound(bool restarting) {
  std::unique_ptr<Northbound> northbound;
  {
    std::lock_guard<std::mutex> lock(northbound_mutex_);
    northbound = std::move(northbound_);
  }
  if (northbound == nullptr) return;
  const DeliveryFigures figures = northbound->drain_and_stop();
  Json::Value event(Json::objectValue);
  event["published"] = static_cast<Json::Int64>(figures.published);
  event["acknowledged"] = static_cast<Json::Int64>(figures.acknowledged);
  event["dropped"] = static_cast<Json::Int64>(figures.dropped);
  event["pending"] = static_cast<Json::Int64>(figures.pending);
  // Only MQTT 5's acknowledgements can say the broker refused a message.
  if (northbound->config().v5()) event["refused"] = static_cast<Json::Int64>(figures.refused);
  events_.write("mqtt_delivery", 0, event);
  if (figures.pending > 0) {
    log_line_holding(
        host_lock_, Priority::kInfo,
        history_message(history_->path(), std::to_string(figures.pending) +
                                              " messages wait in the outbox for the next " +
                                              (restarting ? "connection" : "run")));
  }
}

// The events of the time between go to the outbox once the new one is
// there; the broker's figures go with the old one. Without a new one they
// would be dropped, so from then on they are not forwarded, nor made for it.
void Station::restart_northbound() {
  if (config_.mqtt) {
    forward_events();
  } else {
    events_.forward_to({});
  }
  {
    std::lock_guard<std::mutex> lock(northbound_mutex_);
    replacing_northbound_ = true;
  }
  end_northbound(true);
  std::unique_ptr<Northbound> northbound;
  if (config_.mqtt) {
    try {
      northbound = make_northbound();
    } catch (const std::exception& error) {
      log_line_holding(host_lock_, Priority::kError,
                       std::string("mqtt: cannot start anew: ") + error.what() +
                           "; nothing is delivered until a restart");
    }
  }
  const std::optional<BrokerLive> none;
  if (!config_.mqtt) {
    status_.set_broker(none);
    live_.broker(none);
  }
  std::lock_guard<std::mutex> lock(northbound_mutex_);
  northbound_ = std::move(northbound);
  replacing_northbound_ = false;
  if (northbound_ != nullptr) {
    for (const HeldEvent& held : held_events_) {
      northbound_->keep_event(held.kind, held.data_id, held.fields, held.at);
    }
  }
  held_events_.clear();
}

namespace {

// What names a line across a reload: where it reaches its instruments.
std::string link_of(const LinkConfig& link) {
  return link.kind == LinkConfig::Kind::kTcp ? "tcp " + link.host + ":" + std::to_string(link.port)
                                             : "rtu " + link.device;
}

// What a reload cannot change: the run's history and its plug-in.
std::string needs_restart(const Config& now, const Config& next) {
  if (next.history_db != now.history_db) {
    return "history_db changes from " + now.history_db + " to " + next.history_db +
           ", which takes a restart";
  }
  if (plugin_path(next.plugin) != plugin_path(now.plugin)) {
    return "plugin changes from " + plugin_path(now.plugin) + " to " + plugin_path(next.plugin) +
           ", which takes a restart";
  }
  return {};
}

// The top-level keys, beside the lines, that the reload changes.
std::vector<std::string> changed_keys(const Config& now, const Config& next) {
  const std::pair<const char*, bool> keys[] = {
      {"history_keep_days", now.history_keep_days != next.history_keep_days},
      {"restore_cache", now.restore_cache != next.restore_cache},
      {"status_file", now.status_file != next.status_file},
      {"stats_interval_s", now.stats_interval_s != next.stats_interval_s},
      {"mqtt", !same_mqtt(now.mqtt, next.mqtt)},
      {"http", !same_http(now.http, next.http)},
  };
  std::vector<std::string> changed;
  for (const auto& [key, differs] : keys) {
    if (differs) changed.push_back(key);
  }
  return changed;
}

Json::Value json_list(const std::vector<std::string>& items) {
  Json::Value list(Json::arrayValue);
  for (const std::string& item : items) list.append(item);
  return list;
}

std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// MONOTONIC_USEC goes with RELOADING=1: the manager tells this reload from
// an earlier one by it.
std::string reloading_state() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return "RELOADING=1\nMONOTONIC_USEC=" +
         std::to_string(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
}

}  // namespace

// The configuration is read and checked, and every new line's devices are
// set up, before anything stops: a configuration or a driver that refuses
// changes nothing.
void Station::reload() {
  tell_service(reloading_state());
  Config next;
  try {
    next = options_.read_config();
  } catch (const std::exception& error) {
    refuse_reload(error.what());
    return;
  }
  const std::string restart = needs_restart(config_, next);
  if (!restart.empty()) {
    refuse_reload(restart);
    return;
  }
  LinePlan plan;
  std::vector<bool> matched(lines_.size(), false);
  for (const LineConfig& line : next.lines) {
    bool kept = false;
    for (std::size_t i = 0; i < lines_.size() && !kept; ++i) {
      kept = !matched[i] && same_line(lines_[i].line->config, line);
      if (kept) {
        matched[i] = true;
        plan.kept.push_back(i);
      }
    }
    if (!kept) plan.started.push_back({line, false});
  }
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (matched[i]) continue;
    bool relinked = false;
    for (auto& [line, changed] : plan.started) {
      if (link_of(line) != link_of(lines_[i].line->config)) continue;
      changed = true;
      relinked = true;
    }
    plan.stopped.push_back({i, relinked});
  }
  std::vector<std::unique_ptr<Line>> made;
  try {
    for (const auto& started : plan.started) {
      made.push_back(wiring_.make_line(next_line_id_++, started.first, std::nullopt, stop_));
    }
  } catch (const std::exception& error) {
    for (const auto& line : made) wiring_.retire(*line);
    refuse_reload(error.what());
    return;
  }
  apply(std::move(next), std::move(made), plan);
}

void Station::refuse_reload(const std::string& reason) {
  log_line_holding(host_lock_, Priority::kError, "reload refused: " + reason + "; nothing changed");
  Json::Value event(Json::objectValue);
  event["applied"] = false;
  event["error"] = reason;
  events_.write("reload", 0, event);
  tell_service("READY=1\nSTATUS=" + service_state());
}

void Station::apply(Config next, std::vector<std::unique_ptr<Line>> made, const LinePlan& plan) {
  std::vector<std::string> added, removed, changed;
  for (std::size_t i = 0; i < made.size(); ++i) {
    (plan.started[i].second ? changed : added).push_back(made[i]->modbus.name());
  }
  for (const auto& [i, relinked] : plan.stopped) {
    if (!relinked) removed.push_back(lines_[i].line->modbus.name());
    stopped_lines_ += stop_line(lines_[i]);
  }
  std::vector<Polled> kept;
  for (const std::size_t i : plan.kept) kept.push_back(std::move(lines_[i]));
  lines_ = std::move(kept);

  const std::vector<std::string> keys = changed_keys(config_, next);
  const Config before = std::move(config_);
  config_ = std::move(next);
  status_.set_path(config_.status_file);
  stats_interval_s_ = config_.stats_interval_s;
  mqtt_configured_ = config_.mqtt.has_value();
  http_configured_ = config_.http.has_value();
  if (before.history_keep_days != config_.history_keep_days ||
      before.mqtt.has_value() != config_.mqtt.has_value()) {
    start_retention();
  }
  if (writer_ != nullptr && !same_mqtt(before.mqtt, config_.mqtt)) restart_northbound();

  for (auto& line : made) {
    add_line(std::move(line));
    Polled& polled = lines_.back();
    if (writer_ != nullptr && config_.restore_cache) {
      wiring_.restore_from_history(*polled.line, *writer_, outputs_);
    }
    start_polling(polled);
  }
  {
    std::lock_guard<std::mutex> lock(northbound_mutex_);
    if (northbound_ != nullptr) northbound_->write_devices(polled_data_ids());
  }

  std::string said;
  const std::pair<const char*, const std::vector<std::string>&> parts[] = {
      {"lines added: ", added},
      {"lines removed: ", removed},
      {"lines changed, started anew: ", changed},
      {"changed: ", keys}};
  for (const auto& [what, items] : parts) {
    if (!items.empty()) said += what + listed(items) + "; ";
  }
  const std::size_t unchanged = plan.kept.size();
  log_line_holding(host_lock_, Priority::kInfo,
                   said.empty() ? "reload: nothing changed"
                                : "reload: " + said + counted(unchanged, "line") +
                                      (unchanged == 1 ? " polls" : " poll") + " on unchanged");
  Json::Value event(Json::objectValue);
  event["applied"] = true;
  event["added"] = json_list(added);
  event["removed"] = json_list(removed);
  event["changed"] = json_list(changed);
  event["unchanged"] = static_cast<Json::UInt64>(plan.kept.size());
  event["keys"] = json_list(keys);
  events_.write("reload", 0, event);
  if (options_.reloaded) options_.reloaded(before);
  tell_service("READY=1\nSTATUS=" + service_state());
}

// The mark is cleared once every row queued before it is stored or
// reported. It stays when it cannot be cleared: the next start checks the
// file fully, which costs it nothing but time.
void Station::end_history() {
  try {
    writer_->call([](HistoryStore& history) { history.end_run(); });
  } catch (const HistoryError& error) {
    log_line(Priority::kError, std::string(error.what()) + ": the next start checks it fully");
  }
}

// The driver starts the round with RefreshStatus and the pump carries it;
// once the driver's last call has returned, the outcome decides what
// becomes of what it handed over. Holding the host lock, the round takes
// only what needs it (the export, the device's events); its rows, table
// and round event are made, and its events, the export's file and the
// table written, after the lock is let go, the history row by its writer:
// with many lines, every microsecond held is waited for by the others.
RoundOutcome Station::poll_round(DeviceContext& context) {
  const auto started = Clock::now();
  context.line.flush();
  std::unique_lock<HostLock> lock(host_lock_);
  start_round(context);
  auto failure = pump_.perform_pending(context, Errand::kPollRound, lock);
  RoundOutcome outcome = end_round(context, std::move(failure), started);
  note_round(context, outcome);
  DeferredOutputs deferred = outputs_.take_round(context, outcome);
  between_rounds();
  lock.unlock();
  outputs_.keep_round(context, outcome, deferred);
  if (!outputs_.write_deferred(context, std::move(deferred))) stop_for_lost_output();
  events_.rotate_if_full();
  return outcome;
}

void Station::start_round(DeviceContext& context) {
  context.pending.clear();
  backend_.begin_round(context, RecordSource::kPolled);
  try {
    context.device->RefreshStatus();
  } catch (const std::exception& error) {
    log_device(context, Priority::kWarning, std::string("RefreshStatus failed: ") + error.what());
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
    log_device(context, Priority::kWarning,
               "down after " + std::to_string(context.health.failed_in_a_row()) +
                   " failed rounds in a row; tried again every " + retry + " s");
    return;
  }
  event["down_s"] =
      std::chrono::duration<double>(Clock::now() - context.health.down_since()).count();
  context.events.add("unit_up", context.config.data_id, event);
  log_device(context, Priority::kInfo, "up again");
}

// The live status hears of every cycle: the watchdog and a reload's new
// "http" judge by it.
void Station::end_cycle(Line& line) {
  const auto now = Clock::now();
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(stats_interval_s_.load()));
  const bool event_due = line.next_stats_event && now >= *line.next_stats_event;
  if (!line.next_stats_event || event_due) line.next_stats_event = now + interval;
  refresh_broker();
  // The figures' Json is most of a cycle's own work: it is made only for
  // what reads it, and the live status keeps the counts it is made of.
  const bool stats_event = event_due && events_.wanted();
  const bool written = status_.writes();
  std::optional<LineFigures> counts;
  if (stats_event || written || http_configured_) counts = line_figures(line);
  std::optional<Json::Value> figures;
  if (stats_event || written) figures = figures_json(line.modbus.name(), *counts);
  if (stats_event) events_.write_line_event("line_stats", *figures);
  if (!http_configured_) counts.reset();
  live_.cycle_ended(line.id, std::move(counts), line_pace(line), now);
  if (written) status_.publish(line, std::move(*figures));
}

// The task reads the history on the writer's thread, so no line waits for
// it; the northbound may be gone by the time it runs, so what it says is
// taken now.
void Station::refresh_broker() {
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::int64_t last = broker_read_at_;
  const std::int64_t second =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  if (now - last < second) return;
  std::unique_lock<std::mutex> lock(northbound_mutex_);
  if (northbound_ == nullptr || !broker_read_at_.compare_exchange_strong(last, now)) return;
  BrokerLive broker{northbound_->broker(), northbound_->connection(), northbound_->connected(), {}};
  lock.unlock();
  writer_->post([this, broker](HistoryStore& store) mutable {
    try {
      broker.backlog = read_backlog(store.connection());
    } catch (const HistoryError&) {
      // The backlog stays as it was last read; the rounds' own rows report the file.
      return;
    }
    // A reload may have taken "mqtt" away meanwhile.
    if (!mqtt_configured_) return;
    status_.set_broker(broker);
    live_.broker(std::move(broker));
  });
}

void Station::publish_status() {
  for (const Polled& polled : lines_) status_.publish(*polled.line, line_snapshot(*polled.line));
}

// With its reader gone (run ... | head -1), nobody sees the tables and the
// collector's lines: the run stops rather than polling on.
void Station::stop_for_lost_output() {
  if (!output_lost_.exchange(true)) stop_.request();
}

std::int32_t Station::write_registers(DeviceContext& context, const RegisterWrite& write) {
  const auto input = write.control_input();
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
