// Delivers what the history keeps to an MQTT broker: each device's rounds
// in seq order from its delivered mark, the alarms and change reports from
// the outbox, and the collector's retained status (the broker's will says
// "offline"). One thread owns the client and its connection; many messages
// are in flight at once, and what the broker acknowledges advances the
// marks, committed in batches by the history's writer. While it is caught
// up, what the writer has just committed is handed to it in memory; the
// history is read for a backlog only. A connection lost
// or refused is made again with a back-off; what was in flight on it is
// sent again (at least once: a consumer deduplicates by db and seq). A
// connection is begun on a thread of its own (ConnectAttempt), so that a
// stop never waits for the broker's name to resolve; a broker silent for
// 2 x keepalive_s - 1 s is given up by the client's own timer.
#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "collector/common/event_log.h"
#include "collector/common/host_lock.h"
#include "collector/history/outbox.h"
#include "collector/history/writer.h"
#include "collector/northbound/client_setup.h"
#include "collector/northbound/client_state.h"
#include "collector/northbound/config.h"
#include "collector/northbound/connect_attempt.h"
#include "collector/northbound/delivery_ledger.h"

namespace collector {

// The streams of a device's messages: "round", then the outbox's.
const std::vector<std::string>& delivered_streams();

// With mqtt.commands: the devices whose write topic is subscribed to, and
// who takes a request that comes on one (on the client's thread).
struct WriteTopics {
  std::set<std::uint32_t> data_ids;
  std::function<void(std::uint32_t data_id, const std::string& payload)> take;
};

class Northbound {
 public:
  // After the history's begin_run: reads the marks and starts the thread.
  Northbound(const MqttConfig& config, HistoryWriter& history, EventLog& events,
             HostLock& host_lock, const std::string& started_at, WriteTopics writes = {});
  // Ends the thread at once, without draining.
  ~Northbound();
  Northbound(const Northbound&) = delete;
  Northbound& operator=(const Northbound&) = delete;

  // For the events file's forward: alarms, change reports and a unit's
  // going down or up go to the outbox with the time they happened; the
  // alarms and reports in the commit of their round's row, with its seq.
  void keep_event(const std::string& kind, std::uint32_t data_id, const Json::Value& fields,
                  const timespec& at);
  // The broker's address and what was told last of the connection to it,
  // from any thread.
  const std::string& broker() const { return broker_; }
  const MqttConfig& config() const { return config_; }
  std::string connection() const { return state_.told(); }
  bool connected() const {
    const ClientState state = state_.current();
    return state == ClientState::kConnected || state == ClientState::kSteady;
  }
  // Delivers what is pending for at most drain_s, commits the marks,
  // publishes the offline status and disconnects.
  DeliveryFigures drain_and_stop();
  // The devices whose write topic is subscribed to from here on (a reload
  // changed the lines); from any thread.
  void write_devices(std::set<std::uint32_t> data_ids);

 private:
  // The history's id and each device's marks, as the run finds them.
  struct HistoryStart {
    std::string db;
    std::map<std::uint32_t, RoundMark> marks;
  };

  Northbound(const MqttConfig& config, HistoryWriter& history, EventLog& events,
             HostLock& host_lock, const std::string& started_at, WriteTopics writes,
             HistoryStart start);
  void outbox_overflowed(const OutboxOverflow& overflow);
  void end_outbox_overflows(const Committed& committed);
  void hand_over(Committed&& committed);
  void wake();
  void take_wakes();
  void run();
  bool finished();
  int ms_to_drain_end();
  void open_client();
  bool set_up_client(mosquitto* client);
  bool take_opened_client();
  void set_callbacks();
  void close_client();
  void wait_before_retry(std::chrono::milliseconds wait);
  void serve_connection();
  void connection_failed(const std::string& why);
  void come_online();
  void subscribe_writes();
  std::optional<std::uint32_t> write_topic_device(const std::string& topic) const;
  void refuse_delivery();
  void disconnect();
  void keep_error(const std::string& text);
  std::string failure(int rc) const;
  std::string logged_failure() const;
  std::chrono::milliseconds silence_limit() const;
  std::string silence_text() const;
  bool broker_silent() const;
  int turn(int wait_ms);
  bool acks_wanted_now();
  int turn_wait_ms();
  bool half_the_window_in_flight() const;
  void publish_pending();
  void publish_handed();
  bool publish_committed(Committed& committed);
  void fetch_and_publish();
  bool publish_round(const StoredRound& round);
  bool publish_entry(const OutboxEntry& entry);
  void bound_backlogs(const std::map<std::uint32_t, RoundMark>& marks);
  void bound_backlogs_unsent();
  void report_passed_over(std::uint32_t data_id, const PassedOver& passed);
  bool publish(const std::string& topic, const std::string& payload, bool retain, int* mid,
               const mosquitto_property* properties = nullptr);
  void commit_marks(bool now);
  void report(Priority priority, const std::string& what);
  std::string topic(std::uint32_t data_id, const std::string& stream) const;
  bool caught_up() const;

  static void on_connect(mosquitto*, void* self, int rc);
  static void on_disconnect(mosquitto*, void* self, int rc);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_connect_v5(mosquitto*, void* self, int reason, int flags,
                            const mosquitto_property* properties);
  static void on_disconnect_v5(mosquitto*, void* self, int rc,
                               const mosquitto_property* properties);
  static void on_publish_v5(mosquitto*, void* self, int mid, int reason,
                            const mosquitto_property* properties);
  static void on_log(mosquitto*, void* self, int level, const char* text);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);

  MqttConfig config_;
  std::string broker_;
  HistoryWriter& history_;
  EventLog& events_;
  HostLock& host_lock_;
  std::string db_;
  std::string client_id_;
  std::string status_topic_;
  std::string started_at_;
  WriteTopics writes_;
  // The devices whose write topic is wanted, under mutex_; and those this
  // connection subscribed to, the thread's own.
  std::set<std::uint32_t> writes_wanted_;
  std::set<std::uint32_t> writes_subscribed_;

  // Set when a commit was not handed over: the history holds more.
  std::atomic<bool> stored_{true};
  // Written to wake the client's thread from its wait on the socket.
  int wake_fd_ = -1;
  // What the writer committed, until the client's thread takes it; under
  // mutex_.
  std::deque<Committed> handed_;
  // Outbox entries passed over, counted on the writer's thread.
  std::atomic<long long> outbox_dropped_{0};
  // The writer's thread's own: each device's streams whose outbox
  // overflow was logged, and the devices the last commit passed over.
  std::set<std::pair<std::uint32_t, std::string>> overflow_logged_;
  std::set<std::uint32_t> passed_over_now_;
  std::mutex mutex_;
  std::condition_variable woken_;
  // Set by the stop: what is pending is delivered until then; under mutex_.
  std::optional<std::chrono::steady_clock::time_point> drain_until_;

  // The thread's own from here on (the writer's thread reads the ledger
  // only inside a call, while this one waits for it).
  mosquitto* client_ = nullptr;
  // The connection being begun; its thread may outlive this.
  std::shared_ptr<ConnectAttempt> attempt_;
  ClientStateMachine state_;
  // The library's last errors on this connection, oldest first.
  std::deque<std::string> errors_;
  // Under MQTT 5 on this connection: the reason the broker gave for
  // closing it, and the topic and reason of the first message it refused.
  std::optional<BrokerReason> disconnect_reason_;
  std::optional<std::pair<std::string, BrokerReason>> refusal_;
  // The last online status sent, whose refusal is told once a run.
  int status_mid_ = 0;
  bool status_refusal_told_ = false;
  // Since the last connection that lasted, the broker refused a message.
  bool delivery_refused_ = false;
  // Under MQTT 5 with message_expiry_s.
  Properties round_properties_;
  // The wait before the next attempt at a connection.
  std::chrono::milliseconds retry_;
  // When the broker accepted the connection, and last showed it is there
  // (its answer, an acknowledgement, or bytes while nothing was in flight).
  std::chrono::steady_clock::time_point connected_at_;
  std::chrono::steady_clock::time_point heard_at_;
  // Connections lost in a row before they lasted kSteadyAfter.
  int lost_right_after_ = 0;
  bool more_ = true;
  // Every commit up to this one is published or was there to fetch.
  std::uint64_t read_through_ = 0;
  std::chrono::steady_clock::time_point next_misc_;
  DeliveryLedger ledger_;
  std::thread thread_;
};

}  // namespace collector
