// The collector at work: the history and the events, the devices and their
// lines, and each poll round as one flow: the poll scheduler starts it, the
// request pump carries it between the driver and the line, and its outcome
// decides what the round's outputs make of what the driver handed over. A
// reload (SIGHUP) stops and starts the lines it changes while the others
// poll on; under a service manager the run tells it when it is ready, what
// it does and that it is alive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collector/common/event_log.h"
#include "collector/common/host_lock.h"
#include "collector/common/service_manager.h"
#include "collector/common/stop_signal.h"
#include "collector/common/wakeup.h"
#include "collector/config/config.h"
#include "collector/history/retention.h"
#include "collector/history/store.h"
#include "collector/history/writer.h"
#include "collector/northbound/publisher.h"
#include "collector/round/collector_backend.h"
#include "collector/round/device_context.h"
#include "collector/round/driver_log.h"
#include "collector/round/live_status.h"
#include "collector/round/mqtt_writes.h"
#include "collector/round/point_labels.h"
#include "collector/round/poll_scheduler.h"
#include "collector/round/register_write.h"
#include "collector/round/request_pump.h"
#include "collector/round/round_outputs.h"
#include "collector/round/service_watch.h"
#include "collector/round/station_wiring.h"
#include "collector/round/status_file.h"

namespace collector {

struct StationOptions {
  std::string events_path;
  // Rotated between rounds at this size.
  std::uintmax_t events_max_bytes = EventLog::kDefaultMaxBytes;
  bool colour = false;
  bool tables = true;
  // Poll cycles per line; 0 runs until stopped.
  int rounds = 0;
  // Only this device is set up (the write command).
  std::optional<std::uint32_t> only_data_id;
  bool keep_history = true;
  // Rotated between rounds when given.
  DriverLog* driver_log = nullptr;
  // Asked for by SIGHUP: the run reads its configuration again with
  // read_config, which makes every start-up check and throws with the
  // reason a configuration is refused for; once one is applied, reloaded
  // hears of the configuration before it.
  Wakeup* reload = nullptr;
  std::function<Config()> read_config;
  std::function<void(const Config& before)> reloaded;
  // Told of the run's start, state, progress and stop; none for a command
  // that is no service's.
  const ServiceManager* service = nullptr;
  // The host lock's holds and waits timed, for the run's summary.
  bool time_host_lock = false;
};

// What a run did, for its exit status.
struct RunSummary {
  // The most poll cycles a line began.
  int cycles = 0;
  int completed_rounds = 0;
  // Standard output could not be written, so the run stopped.
  bool output_lost = false;
  // The host lock's figures over the poll rounds, the set-up's left out;
  // its times only with time_host_lock.
  HostLockFigures host_lock;
};

class Station {
 public:
  // Every wait of the lines ends on the stop, which the station requests
  // itself when standard output cannot be written.
  Station(const Config& config, StationOptions options, StopSignal& stop);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Makes the history ready (a full check when it needs one, which a stop
  // interrupts), restores the devices' records from it, and polls every
  // line until the rounds are done or a stop is requested, reloading the
  // configuration when asked to; old rows are removed meanwhile when
  // history_keep_days says so.
  RunSummary run();

  DeviceContext* find(std::uint32_t data_id);
  // Hands the write to the device's driver, performs the request the
  // driver queues for it, and returns the driver's write result (read back
  // with code 802): whether the instrument's echo confirmed the write.
  std::int32_t write_registers(DeviceContext& context, const RegisterWrite& write);
  // The counters into the status file (the write command's, once it has
  // written).
  void publish_status();

  // What the rounds leave for the HTTP server.
  const LiveStatus& live() const { return live_; }
  // As the last reload left it; the main thread's.
  const Config& config() const { return config_; }
  // The lock of standard output (see collector/common/log.h).
  HostLock& output_lock() { return host_lock_; }

 private:
  // A line and, while it polls, its thread.
  struct Polled {
    std::unique_ptr<Line> line;
    std::unique_ptr<LinePoller> poller;
  };
  // What a reload does with the lines.
  struct LinePlan {
    // Indexes into lines_ of the lines that poll on, and of those stopped,
    // each stopped one with whether a started one has its link.
    std::vector<std::size_t> kept;
    std::vector<std::pair<std::size_t, bool>> stopped;
    // The lines to start, each with whether a stopped one had its link.
    std::vector<std::pair<LineConfig, bool>> started;
  };

  void add_line(std::unique_ptr<Line> line);
  void start_polling(Polled& polled);
  // Stops the line's thread and retires it and its devices; returns what
  // it did.
  PollTotals stop_line(Polled& polled);
  bool every_line_ended() const;
  // Until the rounds are done or a stop is requested, reloading when asked.
  void poll_until_done();
  void reload();
  void apply(Config next, std::vector<std::unique_ptr<Line>> made, const LinePlan& plan);
  void refuse_reload(const std::string& reason);
  void tell_service(const std::string& state) const;
  void tell_ready();
  void tell_stopping();
  std::string service_state() const;
  std::vector<std::string> stalls() const;
  void begin_history();
  void end_history();
  void begin_northbound();
  std::unique_ptr<Northbound> make_northbound();
  // The devices of the lines polled now.
  std::set<std::uint32_t> polled_data_ids() const;
  // Polling has stopped, or a reload replaces the broker's settings.
  void end_northbound(bool restarting);
  // The northbound of the configuration now, in place of the one before.
  void restart_northbound();
  // While "mqtt" is configured, the events file forwards every event.
  void forward_events();
  // The events file's forward: to the northbound, or held while a reload
  // replaces it.
  void forward_event(const std::string& kind, std::uint32_t data_id, const Json::Value& fields,
                     const timespec& at);
  void start_retention();
  RoundOutcome poll_round(DeviceContext& context);
  // These, holding the host lock.
  void start_round(DeviceContext& context);
  RoundOutcome end_round(DeviceContext& context, std::optional<RequestFailure> failure,
                         std::chrono::steady_clock::time_point started);
  // The round's time in the line's figures, and whether its unit is down.
  void note_round(DeviceContext& context, const RoundOutcome& outcome);
  // The driver's log rotated, and standard output checked.
  void between_rounds();
  void note_health(DeviceContext& context, UnitHealth::Change change);
  // On the line's thread after each cycle: the status file, and the
  // line_stats event when one is due.
  void end_cycle(Line& line);
  // The broker's state and backlog into the status file and the live
  // status, read in turn with the writer's work at most once a second.
  void refresh_broker();
  void stop_for_lost_output();

  // The main thread's: the configuration as the last reload left it.
  Config config_;
  StationOptions options_;
  StopSignal& stop_;
  // The host lock guards every call into a device (the wiring's at start,
  // each round's and control request's, the pump's for each reply) and the
  // backend state those calls reach: each device's queued requests,
  // hand-overs and events. The driver's diagnostic lines must not
  // interleave, and its tag, write result and echo are unlocked members
  // that the poll sequence and control requests share. A round holds it
  // from its start to its end but for the time the line performs each
  // request. Nothing slow is done holding it: a round's events are
  // written, its history rows queued for the writer, and its export file
  // and table written once it is let go. It is also the lock of standard output: the
  // driver writes a line in several pieces holding it, so every other
  // writer (the tables, the writer's and the retention's log lines) takes
  // it for one short write of text made before.
  HostLock host_lock_;
  std::unique_ptr<HistoryStore> history_;
  // The one user of history_ once it exists.
  std::unique_ptr<HistoryWriter> writer_;
  EventLog events_;
  CollectorBackend backend_;
  // Before the outputs, which report to it.
  LiveStatus live_;
  RoundOutputs outputs_;
  RequestPump pump_;
  StationWiring wiring_;
  // With "mqtt": delivers what the history keeps; ends before the writer.
  // Under northbound_mutex_, which the lines' threads read it under, with
  // the events held while a reload replaces it.
  std::unique_ptr<Northbound> northbound_;
  std::mutex northbound_mutex_;
  bool replacing_northbound_ = false;
  struct HeldEvent {
    std::string kind;
    std::uint32_t data_id;
    Json::Value fields;
    timespec at;
  };
  std::vector<HeldEvent> held_events_;
  std::optional<HistoryRetention> retention_;
  // With "mqtt.commands": the writes asked for over MQTT, by the lines.
  MqttWrites mqtt_writes_;
  std::string started_at_;
  StatusFile status_;
  // After the wiring, whose plug-in makes and ends their devices.
  std::vector<Polled> lines_;
  std::size_t next_line_id_ = 0;
  // What the lines stopped at reloads did.
  PollTotals stopped_lines_;
  // Requested by each line's thread as it ends.
  Wakeup line_ended_;
  // Read by the lines' threads.
  std::atomic<double> stats_interval_s_;
  std::atomic<bool> mqtt_configured_;
  // The HTTP server reads the lines' figures from the live status; a line
  // makes them at its next cycle once a reload serves them.
  std::atomic<bool> http_configured_;
  std::unique_ptr<ServiceWatch> watch_;
  // When the broker's part was last asked for, in steady-clock ticks.
  std::atomic<std::int64_t> broker_read_at_{0};
  std::atomic<bool> output_lost_{false};
};

}  // namespace collector
