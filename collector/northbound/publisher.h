// Delivers what the history keeps to an MQTT broker: each device's rounds
// in seq order from its delivered mark, the alarms and change reports from
// the outbox, and the collector's retained status (the broker's will says
// "offline"). One thread owns the client and its connection; many messages
// are in flight at once, and what the broker acknowledges advances the
// marks, committed in batches by the history's writer. While it is caught
// up, what the writer has just committed is handed to it in memory; the
// history is read for a backlog only. A connection lost
// or refused is made again with a back-off; what was in flight on it is
// sent again (at least once: a consumer deduplicates by db and seq).
#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "collector/common/event_log.h"
#include "collector/common/host_lock.h"
#include "collector/history/outbox.h"
#include "collector/history/writer.h"
#include "collector/northbound/config.h"

struct mosquitto;
struct mosquitto_message;

namespace collector {

// What a run's publishing did, for its closing event.
struct DeliveryFigures {
  long long published = 0;
  long long acknowledged = 0;
  long long dropped = 0;
  // Rounds and outbox entries stored and not yet acknowledged at the end.
  long long pending = 0;
};

class Northbound {
 public:
  // After the history's begin_run: reads the marks and starts the thread.
  Northbound(const MqttConfig& config, HistoryWriter& history, EventLog& events,
             HostLock& host_lock, const std::string& started_at);
  // Ends the thread at once, without draining.
  ~Northbound();
  Northbound(const Northbound&) = delete;
  Northbound& operator=(const Northbound&) = delete;

  // For the events file's forward: alarms and change reports go to the
  // outbox, in the writer's next commit.
  void keep_event(const std::string& kind, std::uint32_t data_id, const Json::Value& fields);
  // Delivers what is pending for at most drain_s, commits the marks,
  // publishes the offline status and disconnects.
  DeliveryFigures drain_and_stop();

 private:
  struct InFlight {
    std::uint32_t data_id = 0;
    // A round's seq, or an outbox entry's id.
    std::int64_t key = 0;
    bool round = true;
  };
  struct DeviceState {
    RoundMark committed;
    // The acknowledged seqs follow without a gap up to here.
    std::int64_t acked = 0;
    std::set<std::int64_t> acked_ahead;
    std::int64_t sent = 0;
    std::int64_t dropped = 0;
    int in_flight = 0;
  };

  void outbox_overflowed(const OutboxOverflow& overflow);
  void hand_over(Committed&& committed);
  void wake();
  void run();
  bool finished();
  void open_client();
  void close_client();
  void wait_before_retry(std::chrono::milliseconds wait);
  // Whether the broker accepted the connection.
  bool serve_connection();
  int turn(int wait_ms);
  bool acks_wanted_now();
  int turn_wait_ms();
  void publish_pending();
  void publish_handed();
  bool publish_committed(Committed& committed);
  void fetch_and_publish();
  bool publish_round(const StoredRound& round);
  bool publish_entry(const OutboxEntry& entry);
  void bound_backlog(std::uint32_t data_id, DeviceState& device, const RoundMark& mark);
  bool publish(const std::string& topic, const std::string& payload, bool retain, int* mid);
  void acknowledged(int mid);
  void commit_marks(bool now);
  void forget_in_flight();
  void report(const std::string& what);
  void report_state(const std::string& state);
  std::string topic(std::uint32_t data_id, const std::string& stream) const;
  bool caught_up() const;

  static void on_connect(mosquitto*, void* self, int rc);
  static void on_disconnect(mosquitto*, void* self, int rc);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_log(mosquitto*, void* self, int level, const char* text);

  MqttConfig config_;
  HistoryWriter& history_;
  EventLog& events_;
  HostLock& host_lock_;
  std::string db_;
  std::string client_id_;
  std::string status_topic_;
  std::string started_at_;

  // Set when a commit was not handed over: the history holds more.
  std::atomic<bool> stored_{true};
  // Written to wake the client's thread from its wait on the socket.
  int wake_fd_ = -1;
  // What the writer committed, until the client's thread takes it; under
  // mutex_.
  std::deque<Committed> handed_;
  // Outbox entries passed over, counted on the writer's thread.
  std::atomic<long long> outbox_dropped_{0};
  std::mutex mutex_;
  std::condition_variable woken_;
  bool draining_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point deadline_;

  // The thread's own from here on.
  mosquitto* client_ = nullptr;
  bool connected_ = false;
  int refused_ = 0;
  bool lost_ = false;
  std::string last_error_;
  std::string state_;
  bool more_ = true;
  // Every commit up to this one is published or was there to fetch.
  std::uint64_t read_through_ = 0;
  std::chrono::steady_clock::time_point next_misc_;
  std::map<std::uint32_t, DeviceState> devices_;
  std::map<int, InFlight> in_flight_;
  std::set<int> early_acks_;
  std::int64_t outbox_sent_ = 0;
  std::set<std::int64_t> outbox_acked_;
  bool marks_dirty_ = false;
  std::chrono::steady_clock::time_point last_commit_;
  DeliveryFigures figures_;
  std::thread thread_;
};

}  // namespace collector
