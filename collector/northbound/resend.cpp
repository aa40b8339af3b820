/*
 * Sends a device's stored rounds to the broker again, in batches of up to 500 over one connection.
 * resend_rounds clips the asked range to what the history has, connects if anything is left, then
 * repeats: read a batch, publish it, wait until the broker has answered for it. Mosquitto's
 * callbacks set the flags and counters that connect and wait_for_all look at between turns of the
 * network loop. An empty failure string means go on; any other ends the resend, as a lost
 * connection is not made again.
 */
#include "collector/northbound/resend.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "collector/northbound/client_setup.h"
#include "collector/northbound/payload.h"

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds read and published at once; a window's worth in flight.
constexpr int kBatch = 500;
constexpr int kLoopWaitMs = 100;
constexpr auto kConnackWait = std::chrono::seconds(10);

// One connection that publishes and waits for the acknowledgements, on the
// caller's thread.
class ResendClient {
 public:
  // config is kept by reference and must outlive the client. Mosquitto keeps the this pointer and
  // gives it back to the callbacks as self, which is why the object must not be copied.
  ResendClient(const MqttConfig& config, const std::string& client_id)
      : config_(config),
        client_(mosquitto_new(client_id.c_str(), true, this)),
        properties_(round_properties(config)) {
    if (client_ == nullptr) throw std::runtime_error("mqtt: cannot make an MQTT client");
    set_protocol(client_, config_);
    mosquitto_max_inflight_messages_set(client_, kBatch);
    // One pair of callbacks or the other, not both: mosquitto calls whichever are set, and
    // on_publish_v5 passes successes to on_publish, so a success would be counted twice.
    if (config_.v5()) {
      mosquitto_connect_v5_callback_set(client_, &ResendClient::on_connect_v5);
      mosquitto_publish_v5_callback_set(client_, &ResendClient::on_publish_v5);
    } else {
      mosquitto_connect_callback_set(client_, &ResendClient::on_connect);
      mosquitto_publish_callback_set(client_, &ResendClient::on_publish);
    }
    mosquitto_disconnect_callback_set(client_, &ResendClient::on_disconnect);
  }
  ~ResendClient() {
    if (connected_) {
      mosquitto_disconnect(client_);
      mosquitto_loop(client_, kLoopWaitMs, 1);
    }
    mosquitto_destroy(client_);
  }
  ResendClient(const ResendClient&) = delete;
  ResendClient& operator=(const ResendClient&) = delete;

  // "" once the broker accepted the connection, else why not.
  std::string connect(const std::atomic<bool>& stop) {
    const std::string fault = set_credentials_and_tls(client_, config_);
    if (!fault.empty()) return fault;
    const int rc = begin_connection(client_, config_, false, true);
    if (rc != MOSQ_ERR_SUCCESS) return "cannot connect: " + result_text(rc);
    const auto until = Clock::now() + kConnackWait;
    while (!answered_) {
      if (stop) return "stopped";
      if (Clock::now() >= until) return "the broker did not answer the connection";
      const int loop = mosquitto_loop(client_, kLoopWaitMs, 1);
      // A refusal can arrive in the same turn that returns an error. Once the broker has answered,
      // its reason is reported below rather than the bare error.
      if (loop != MOSQ_ERR_SUCCESS && !answered_) return "cannot connect: " + result_text(loop);
    }
    if (refusal_) return connack_v5_text(refusal_->code) + " (" + refusal_->words() + ")";
    if (connack_ != 0) return connack_text(connack_);
    connected_ = true;
    return "";
  }

  bool publish(const std::string& topic, const std::string& payload) {
    const int rc =
        mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), config_.qos, false, properties_.get());
    // Success means only that the library took the message. A failure is kept for wait_for_all,
    // which returns it at once without waiting for rounds already in flight.
    if (rc != MOSQ_ERR_SUCCESS) {
      failure_ = "cannot publish: " + result_text(rc);
      return false;
    }
    ++published_;
    return true;
  }

  // Until nothing is in flight: "" then, else why it ended first. A broker
  // silent for 2 x keepalive_s with messages in flight is given up, as
  // the run gives it up.
  std::string wait_for_all(const std::atomic<bool>& stop) {
    if (!failure_.empty()) return failure_;
    const auto silence = std::chrono::seconds(2 * config_.keepalive_s);
    auto heard = Clock::now();
    std::int64_t answered = acknowledged_ + refused_;
    // The counts run over the whole connection, not one batch. A refusal is an answer too: with
    // 500 published, 497 acknowledged and 3 refused the wait ends, and the refusal is returned
    // below.
    while (acknowledged_ + refused_ < published_) {
      if (stop) return "stopped";
      const int rc = mosquitto_loop(client_, kLoopWaitMs, 1);
      // Mosquitto 2.0 with max_queued_messages 0 closes the connection
      // after each publish it refuses: the refusal says why.
      if (lost_ || rc != MOSQ_ERR_SUCCESS) {
        return refusal_ ? refused_text() + "; then it closed the connection"
                        : "lost the connection to the broker";
      }
      // Any answer restarts the silence, so a slow broker is waited for as long as it keeps
      // answering. With keepalive_s 60 the limit is 120 s.
      if (acknowledged_ + refused_ != answered) {
        answered = acknowledged_ + refused_;
        heard = Clock::now();
      } else if (Clock::now() - heard >= silence) {
        return "the broker acknowledged nothing for " + std::to_string(silence.count()) + " s";
      }
    }
    return refusal_ ? refused_text() : "";
  }

  std::string refused_text() const {
    return "the broker refused " + std::to_string(refused_) + " of them (" + refusal_->words() +
           ")";
  }

  std::int64_t published() const { return published_; }
  std::int64_t acknowledged() const { return acknowledged_; }

 private:
  static void on_connect(mosquitto*, void* self, int rc) {
    auto* client = static_cast<ResendClient*>(self);
    client->answered_ = true;
    client->connack_ = rc;
  }
  static void on_connect_v5(mosquitto*, void* self, int reason, int,
                            const mosquitto_property* properties) {
    auto* client = static_cast<ResendClient*>(self);
    client->answered_ = true;
    client->connack_ = reason;
    if (reason != 0) client->refusal_ = broker_reason(reason, properties);
  }
  static void on_disconnect(mosquitto*, void* self, int) {
    static_cast<ResendClient*>(self)->lost_ = true;
  }
  // At QoS 0 once written to the connection, which may be inside the
  // call that publishes it.
  static void on_publish(mosquitto*, void* self, int) {
    ++static_cast<ResendClient*>(self)->acknowledged_;
  }
  // A failure's reason code: the broker has not taken the round.
  static void on_publish_v5(mosquitto*, void* self, int mid, int reason,
                            const mosquitto_property* properties) {
    auto* client = static_cast<ResendClient*>(self);
    if (!reason_is_failure(reason)) {
      on_publish(nullptr, self, mid);
      return;
    }
    ++client->refused_;
    if (!client->refusal_) client->refusal_ = broker_reason(reason, properties);
  }

  const MqttConfig& config_;
  mosquitto* client_;
  // Under MQTT 5 with message_expiry_s.
  Properties properties_;
  // Under MQTT 5: the first refusal, of the connection or of a round.
  std::optional<BrokerReason> refusal_;
  std::int64_t refused_ = 0;
  bool answered_ = false;
  int connack_ = 0;
  bool connected_ = false;
  bool lost_ = false;
  std::string failure_;
  std::int64_t published_ = 0;
  std::int64_t acknowledged_ = 0;
};

}  // namespace

ResendOutcome resend_rounds(const MqttConfig& config, HistoryReader& history, const std::string& db,
                            const ResendRequest& request, const std::atomic<bool>& stop) {
  use_mosquitto();
  ResendOutcome outcome;
  outcome.last_seq = history.last_seq(request.data_id);
  const std::int64_t to = request.to_seq.value_or(outcome.last_seq);
  if (to > outcome.last_seq) {
    // From 90 to 120 with last_seq 100: 101 to 120 are not stored and last becomes 100. From 110
    // to 120 nothing is left to send, and no connection is made.
    outcome.not_stored = SeqRange{std::max(request.from_seq, outcome.last_seq + 1), to};
  }
  const std::int64_t last = std::min(to, outcome.last_seq);
  ResendClient client(config, client_id_of(config, db) + "-resend");
  if (request.from_seq <= last) outcome.failure = client.connect(stop);
  const std::string topic = stream_topic(config, request.data_id, "round");
  std::int64_t next = request.from_seq;
  while (outcome.failure.empty() && next <= last) {
    // rounds_after begins past the seq it is given, hence next - 1. With next 501 and last 620 it
    // is asked for 120 rounds.
    const auto rounds =
        history.rounds_after(request.data_id, next - 1,
                             static_cast<int>(std::min<std::int64_t>(kBatch, last - next + 1)));
    for (const StoredRound& round : rounds) {
      // Gaps can carry a batch beyond the range: for 5 to 10 six rounds are asked for, and if 7
      // and 8 are gone they run to 12.
      if (round.seq > last) break;
      // A jump in seq means rows that are gone: with next at 7, a round 9 records 7 to 8.
      if (round.seq > next) outcome.removed.push_back({next, round.seq - 1});
      if (!client.publish(topic, round_payload(db, round))) break;
      next = round.seq + 1;
    }
    outcome.failure = client.wait_for_all(stop);
    // No rounds, or one past last, means the range is used up, and what remains from next on is
    // gone from the history. After a failure it may merely be unsent, so it is not called removed.
    if (rounds.empty() || rounds.back().seq > last) {
      if (outcome.failure.empty() && next <= last) outcome.removed.push_back({next, last});
      break;
    }
  }
  outcome.published = client.published();
  outcome.acknowledged = client.acknowledged();
  return outcome;
}

}  // namespace collector
