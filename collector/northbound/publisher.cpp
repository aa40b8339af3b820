#include "collector/northbound/publisher.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "collector/common/log.h"
#include "collector/northbound/client_setup.h"
#include "collector/northbound/payload.h"
#include "collector/northbound/write_request.h"

namespace collector {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Messages in flight on a connection at once: enough to keep a loopback
// broker busy while the acknowledgements come back.
constexpr int kWindow = 512;
constexpr milliseconds kFirstRetry{200};
constexpr milliseconds kLongestRetry{10000};
// A broker that has not answered the connection by then is given up.
constexpr milliseconds kConnackWait{10000};
// How long one turn of the client's loop waits on the socket while it
// connects, while a backlog waits, and for the last messages to leave once
// it stops.
constexpr int kLoopWaitMs = 5;
// How often the client's keepalive is looked at once connected; the
// writer's commits and the socket wake the thread otherwise.
constexpr milliseconds kMiscEvery{1000};
// Commits handed over and not yet taken, at most: past them the client's
// thread reads the history.
constexpr std::size_t kHandedMost = 64;
// A connection that lasted this long was not knocked off right after it
// was made; as many as this in a row that were make another client with
// the client id likely.
constexpr milliseconds kSteadyAfter{5000};
constexpr int kLostRightAfterTold = 3;
// The library's errors kept of a connection, for its failure's words.
constexpr std::size_t kErrorsKept = 4;

struct PublishedEvent {
  // Its topic's last level.
  const char* stream;
  // Raised by a round's completion: kept with the round's row and given
  // its seq.
  bool of_round;
};

// The events the broker receives.
const std::map<std::string, PublishedEvent>& published_events() {
  static const std::map<std::string, PublishedEvent> events{{"alarm", {"alarm", true}},
                                                            {"ao_report", {"report", true}},
                                                            {"unit_down", {"unit", false}},
                                                            {"unit_up", {"unit", false}}};
  return events;
}

bool stream_of_rounds(const std::string& stream) {
  for (const auto& [kind, event] : published_events()) {
    if (stream == event.stream) return event.of_round;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& delivered_streams() {
  static const std::vector<std::string> streams = [] {
    std::vector<std::string> names{"round"};
    for (const auto& [kind, event] : published_events()) {
      if (std::find(names.begin(), names.end(), event.stream) == names.end()) {
        names.push_back(event.stream);
      }
    }
    return names;
  }();
  return streams;
}

Northbound::Northbound(const MqttConfig& config, HistoryWriter& history, EventLog& events,
                       HostLock& host_lock, const std::string& started_at, WriteTopics writes)
    : Northbound(config, history, events, host_lock, started_at, std::move(writes),
                 history.call([](HistoryStore& store) {
                   return HistoryStart{store.identity(), read_round_marks(store.connection())};
                 })) {}

Northbound::Northbound(const MqttConfig& config, HistoryWriter& history, EventLog& events,
                       HostLock& host_lock, const std::string& started_at, WriteTopics writes,
                       HistoryStart start)
    : config_(config),
      broker_(config.broker()),
      history_(history),
      events_(events),
      host_lock_(host_lock),
      db_(std::move(start.db)),
      client_id_(client_id_of(config, db_)),
      status_topic_(config.topic_prefix + "/status/" + client_id_),
      started_at_(started_at),
      writes_(std::move(writes)),
      writes_wanted_(writes_.data_ids),
      state_(config.broker(), client_id_, events,
             [this](Priority priority, const std::string& text) { report(priority, text); }),
      round_properties_(round_properties(config)),
      retry_(kFirstRetry),
      ledger_(start.marks, config.max_backlog_rows, config.qos == 0, Clock::now()) {
  use_mosquitto();
  history_.call([this](HistoryStore& store) {
    store.bound_outbox(config_.max_backlog_rows,
                       [this](const OutboxOverflow& overflow) { outbox_overflowed(overflow); });
  });
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  history_.on_commit([this](Committed&& committed) { hand_over(std::move(committed)); });
  thread_ = std::thread([this] { run(); });
}

// On the writer's thread, once the commit that passed them over returned.
// Every commit's count is an event; the log tells an overflow once, not at
// each new entry that passes the oldest over while the outbox stays full.
void Northbound::outbox_overflowed(const OutboxOverflow& overflow) {
  Json::Value event(Json::objectValue);
  event["stream"] = overflow.stream;
  event["dropped"] = static_cast<Json::Int64>(overflow.dropped);
  event["max_backlog_rows"] = static_cast<Json::Int64>(config_.max_backlog_rows);
  events_.write("mqtt_backlog_overflow", overflow.data_id, event);
  outbox_dropped_ += overflow.dropped;
  passed_over_now_.insert(overflow.data_id);
  if (!overflow_logged_.insert({overflow.data_id, overflow.stream}).second) return;
  report(Priority::kError,
         "data id " + std::to_string(overflow.data_id) + ": outbox over max_backlog_rows; " +
             std::to_string(overflow.dropped) + " oldest " + overflow.stream +
             " messages are not delivered; more passed over while it stays full are counted in "
             "mqtt_backlog_overflow events");
}

// A device's overflow ends with a commit that keeps an entry of its and
// passes none over.
void Northbound::end_outbox_overflows(const Committed& committed) {
  for (const OutboxEntry& entry : committed.outbox) {
    if (passed_over_now_.count(entry.data_id) != 0) continue;
    for (auto logged = overflow_logged_.begin(); logged != overflow_logged_.end();) {
      logged = logged->first == entry.data_id ? overflow_logged_.erase(logged) : std::next(logged);
    }
  }
  passed_over_now_.clear();
}

// On the writer's thread, after each commit.
void Northbound::hand_over(Committed&& committed) {
  end_outbox_overflows(committed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handed_.size() < kHandedMost) {
      handed_.push_back(std::move(committed));
    } else {
      stored_ = true;
    }
  }
  wake();
}

void Northbound::wake() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof one) < 0) {
    // Only a counter at its maximum refuses, and that wakes the thread too.
  }
  woken_.notify_all();
}

void Northbound::take_wakes() {
  std::uint64_t wakes = 0;
  if (read(wake_fd_, &wakes, sizeof wakes) < 0) {
    // Another read took them: nothing is lost, the thread is awake.
  }
}

Northbound::~Northbound() {
  {
    // A drain with no time left.
    std::lock_guard<std::mutex> lock(mutex_);
    drain_until_ = Clock::now();
  }
  wake();
  if (thread_.joinable()) thread_.join();
  history_.on_commit({});
  history_.call([](HistoryStore& store) { store.bound_outbox(0, {}); });
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Northbound::keep_event(const std::string& kind, std::uint32_t data_id,
                            const Json::Value& fields, const timespec& at) {
  const auto published = published_events().find(kind);
  if (published == published_events().end()) return;
  const bool of_round = published->second.of_round;
  OutboxInsert entry;
  entry.data_id = data_id;
  entry.stream = published->second.stream;
  entry.of_next_row = of_round;
  entry.payload = [db = db_, data_id, kind, fields, time = iso_local_time(at.tv_sec), of_round](
                      std::int64_t seq, std::optional<std::int64_t> row_seq) {
    return event_payload(db, data_id, seq, kind, fields, EventPlace{time, of_round, row_seq});
  };
  history_.queue(std::move(entry));
}

DeliveryFigures Northbound::drain_and_stop() {
  // The rows queued before the stop are stored first.
  history_.call([](HistoryStore&) {});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drain_until_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(config_.drain_s));
  }
  stored_ = true;
  wake();
  thread_.join();
  history_.on_commit({});
  const auto marks =
      history_.call([](HistoryStore& store) { return read_round_marks(store.connection()); });
  const auto outbox =
      history_.call([](HistoryStore& store) { return outbox_size(store.connection()); });
  DeliveryFigures figures = ledger_.figures();
  figures.dropped += outbox_dropped_;
  figures.pending = static_cast<long long>(outbox);
  for (const auto& [data_id, mark] : marks) figures.pending += mark.last_seq - mark.delivered_seq;
  return figures;
}

bool Northbound::finished() {
  std::lock_guard<std::mutex> lock(mutex_);
  return drain_until_ && (Clock::now() >= *drain_until_ || caught_up());
}

// -1 until the stop sets its deadline, for poll.
int Northbound::ms_to_drain_end() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!drain_until_) return -1;
  const auto left = std::chrono::ceil<milliseconds>(*drain_until_ - Clock::now());
  return static_cast<int>(std::max<milliseconds::rep>(0, left.count()));
}

// Under mutex_. Only on a connection the broker accepted: closing one
// leaves what was in flight, and so the history, to be read again.
bool Northbound::caught_up() const {
  return ledger_.in_flight() == 0 && !more_ && !stored_ && handed_.empty();
}

void Northbound::run() {
  while (!finished()) {
    open_client();
    serve_connection();
    // Judged before closing, which leaves what was in flight to send again.
    const bool done = finished();
    close_client();
    if (done) break;
    bound_backlogs_unsent();
    commit_marks(true);
    wait_before_retry(retry_);
    retry_ = std::min(retry_ * 2, kLongestRetry);
  }
  bound_backlogs_unsent();
  commit_marks(true);
}

void Northbound::open_client() {
  errors_.clear();
  mosquitto* client = mosquitto_new(client_id_.c_str(), !config_.persistent_session(), nullptr);
  if (client == nullptr) {
    state_.enter(ClientState::kNoClient);
    return;
  }
  if (!set_up_client(client)) {
    mosquitto_destroy(client);
    return;
  }
  state_.enter(ClientState::kOpening);
  attempt_ = ConnectAttempt::start(client, config_, config_.persistent_session());
}

// Its protocol, will, credentials and TLS; its callbacks wait until it is
// opened.
bool Northbound::set_up_client(mosquitto* client) {
  set_protocol(client, config_);
  mosquitto_max_inflight_messages_set(client, kWindow);
  const std::string offline = status_payload(false, "");
  mosquitto_will_set(client, status_topic_.c_str(), static_cast<int>(offline.size()),
                     offline.data(), 1, true);
  const std::string fault = set_credentials_and_tls(client, config_);
  if (fault.empty()) return true;
  state_.enter(ClientState::kNoTls, fault);
  return false;
}

// Waits for the connection being opened, or for the stop's deadline, which
// leaves it behind; then serves it with this thread's callbacks.
bool Northbound::take_opened_client() {
  while (!attempt_->ended()) {
    if (finished()) {
      attempt_.reset();
      return false;
    }
    pollfd waits[2] = {{wake_fd_, POLLIN, 0}, {attempt_->ended_fd(), POLLIN, 0}};
    if (poll(waits, 2, ms_to_drain_end()) > 0 && (waits[0].revents & POLLIN) != 0) take_wakes();
  }
  const std::shared_ptr<ConnectAttempt> attempt = std::move(attempt_);
  client_ = attempt->take_client();
  for (const std::string& error : attempt->errors()) keep_error(error);
  mosquitto_user_data_set(client_, this);
  set_callbacks();
  mosquitto_log_callback_set(client_, &Northbound::on_log);
  if (writes_.take) mosquitto_message_callback_set(client_, &Northbound::on_message);
  if (attempt->result() != MOSQ_ERR_SUCCESS) {
    state_.enter(ClientState::kCannotConnect,
                 errors_.empty() ? attempt->failure() : logged_failure());
    close_client();
    return false;
  }
  state_.enter(ClientState::kConnecting);
  return true;
}

// Under MQTT 5 the callbacks that are given the broker's reason codes.
void Northbound::set_callbacks() {
  if (config_.v5()) {
    mosquitto_connect_v5_callback_set(client_, &Northbound::on_connect_v5);
    mosquitto_disconnect_v5_callback_set(client_, &Northbound::on_disconnect_v5);
    mosquitto_publish_v5_callback_set(client_, &Northbound::on_publish_v5);
    return;
  }
  mosquitto_connect_callback_set(client_, &Northbound::on_connect);
  mosquitto_disconnect_callback_set(client_, &Northbound::on_disconnect);
  mosquitto_publish_callback_set(client_, &Northbound::on_publish);
}

void Northbound::close_client() {
  if (client_ == nullptr) return;
  mosquitto_destroy(client_);
  client_ = nullptr;
  disconnect_reason_.reset();
  refusal_.reset();
  ledger_.connection_lost();
  more_ = true;
}

// A stop that comes meanwhile ends the wait at its deadline.
void Northbound::wait_before_retry(milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto until = Clock::now() + wait;
  const auto end = [this, until] { return drain_until_ ? std::min(until, *drain_until_) : until; };
  while (Clock::now() < end()) woken_.wait_until(lock, end());
}

void Northbound::serve_connection() {
  if (state_.current() != ClientState::kOpening || !take_opened_client()) return;
  const auto connecting_since = Clock::now();
  while (!finished()) {
    const int rc =
        state_.accepted() ? turn(turn_wait_ms()) : mosquitto_loop(client_, kLoopWaitMs, 1);
    // Told as the broker answered.
    if (state_.current() == ClientState::kRefused) return;
    if (refusal_) {
      refuse_delivery();
      return;
    }
    if (rc != MOSQ_ERR_SUCCESS || state_.current() == ClientState::kFailing) {
      connection_failed(failure(rc));
      return;
    }
    if (broker_silent()) {
      connection_failed(silence_text());
      return;
    }
    if (state_.current() == ClientState::kConnecting) {
      if (Clock::now() - connecting_since > kConnackWait) {
        state_.enter(ClientState::kCannotConnect, "no answer from the broker");
        return;
      }
      continue;
    }
    if (state_.current() == ClientState::kAccepted) come_online();
    if (state_.current() == ClientState::kConnected &&
        Clock::now() - connected_at_ >= kSteadyAfter) {
      state_.enter(ClientState::kSteady);
      delivery_refused_ = false;
    }
    subscribe_writes();
    publish_pending();
    commit_marks(false);
  }
  if (state_.accepted()) disconnect();
}

// Mosquitto closes a connection without a reason when another client
// connects with its client id: a few lost in a row right after they were
// made are told as that.
void Northbound::connection_failed(const std::string& why) {
  if (!state_.accepted()) {
    state_.enter(ClientState::kCannotConnect, why);
    return;
  }
  // A broker that says why it closed the connection leaves nothing to
  // guess.
  if (disconnect_reason_) {
    lost_right_after_ = 0;
    state_.enter(ClientState::kLost, "the broker closed the connection", disconnect_reason_);
    return;
  }
  const bool right_after = Clock::now() - connected_at_ < kSteadyAfter;
  lost_right_after_ = right_after ? lost_right_after_ + 1 : 0;
  if (lost_right_after_ >= kLostRightAfterTold) {
    state_.enter(ClientState::kIdTaken);
  } else {
    state_.enter(ClientState::kLost, why);
  }
}

// Told before the online status is published, which may be refused.
void Northbound::come_online() {
  next_misc_ = Clock::now() + kMiscEvery;
  state_.enter(ClientState::kConnected);
  int mid = 0;
  const bool announced = publish(status_topic_, status_payload(true, started_at_), true, &mid);
  ledger_.sent_untracked(mid);
  status_mid_ = mid;
  // A connection that worked starts the back-off again; one the broker
  // refuses messages on does not until it lasts.
  if (announced && !delivery_refused_) retry_ = kFirstRetry;
  writes_subscribed_.clear();
  subscribe_writes();
}

// Subscribing again where the broker kept the session is harmless, and
// needs no trust in what it kept. A failed call fails the connection,
// which the next one subscribes anew.
void Northbound::subscribe_writes() {
  if (!writes_.take) return;
  std::set<std::uint32_t> wanted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted = writes_wanted_;
  }
  if (wanted == writes_subscribed_) return;
  for (const std::uint32_t data_id : writes_subscribed_) {
    if (wanted.count(data_id) != 0) continue;
    if (mosquitto_unsubscribe(client_, nullptr, topic(data_id, "write").c_str()) !=
        MOSQ_ERR_SUCCESS) {
      state_.enter(ClientState::kFailing);
      return;
    }
  }
  for (const std::uint32_t data_id : wanted) {
    if (writes_subscribed_.count(data_id) != 0) continue;
    if (mosquitto_subscribe(client_, nullptr, topic(data_id, "write").c_str(), 1) !=
        MOSQ_ERR_SUCCESS) {
      state_.enter(ClientState::kFailing);
      return;
    }
  }
  writes_subscribed_ = std::move(wanted);
}

void Northbound::write_devices(std::set<std::uint32_t> data_ids) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_wanted_ = std::move(data_ids);
  }
  wake();
}

// "<prefix>/<data_id>/write": the data id.
std::optional<std::uint32_t> Northbound::write_topic_device(const std::string& topic) const {
  const std::string head = config_.topic_prefix + "/";
  const std::string tail = "/write";
  if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
      topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) {
    return std::nullopt;
  }
  const std::string id = topic.substr(head.size(), topic.size() - head.size() - tail.size());
  if (id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long long data_id = std::stoull(id);
  if (data_id > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(data_id);
}

// What was not acknowledged is sent again on the next connection, after
// the back-off: a refusal that lasts (an ACL) is not met in a tight loop,
// and one that passes (a quota) costs a reconnection.
void Northbound::refuse_delivery() {
  delivery_refused_ = true;
  state_.enter(ClientState::kDeliveryRefused,
               "the broker refused a message on " + refusal_->first +
                   ", which is sent again on the next connection",
               refusal_->second);
  mosquitto_disconnect(client_);
  turn(kLoopWaitMs);
}

// At the stop: the marks committed, the offline status given a moment to
// leave, then the broker told.
void Northbound::disconnect() {
  commit_marks(true);
  int mid = 0;
  if (publish(status_topic_, status_payload(false, ""), true, &mid)) {
    const auto until = Clock::now() + milliseconds(500);
    while (Clock::now() < until && state_.current() != ClientState::kFailing &&
           turn(kLoopWaitMs) == MOSQ_ERR_SUCCESS && mosquitto_want_write(client_)) {
    }
  }
  mosquitto_disconnect(client_);
  turn(kLoopWaitMs);
  state_.enter(ClientState::kStopped);
}

std::string Northbound::failure(int rc) const {
  // The library's own keepalive gave up before the client's timer.
  if (rc == MOSQ_ERR_KEEPALIVE) return silence_text();
  if (!errors_.empty()) return logged_failure();
  return result_text(rc);
}

// The library's last error says what a bare result code does not; of a
// certificate refused, what for, where the library's errors say which:
// mosquitto checks the host name itself once the chain has verified, and
// logs that check's failure before OpenSSL's.
std::string Northbound::logged_failure() const {
  const std::string& last = errors_.back();
  const auto logged = [this](const std::string& text) {
    return std::any_of(errors_.begin(), errors_.end(), [&text](const std::string& error) {
      return error.find(text) != std::string::npos;
    });
  };
  if (logged("host name verification failed")) {
    return "the broker's certificate does not name " + config_.host +
           ": host name verification failed (" + last + ")";
  }
  if (logged("certificate verify failed")) {
    return "the broker's certificate does not verify against tls.ca_file (" + last + ")";
  }
  return last;
}

// The library pings a broker it has not heard from for keepalive_s, and
// gives up keepalive_s after an unanswered ping, counted in whole seconds
// and only when its loop comes round: later than 2 x keepalive_s at
// times. The client's own timer, on every awaited acknowledgement and
// ping answer, gives up a second before that.
milliseconds Northbound::silence_limit() const {
  return std::chrono::seconds(2 * config_.keepalive_s - 1);
}

std::string Northbound::silence_text() const {
  return "no answer from the broker for " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silence_limit()).count()) +
         " s";
}

bool Northbound::broker_silent() const {
  return state_.accepted() && Clock::now() - heard_at_ >= silence_limit();
}

// One turn of a connected client's loop, without a timer of its own: it
// waits for the wake-up descriptor (and the socket, when it must), reads
// what came, writes what waits to be written and keeps the connection
// alive when that is due. The connection is made with mosquitto_loop,
// which knows the TLS handshake's turns; this takes over once the broker
// has answered.
int Northbound::turn(int wait_ms) {
  const int socket = mosquitto_socket(client_);
  if (socket < 0) return MOSQ_ERR_NO_CONN;
  const bool acks_now = acks_wanted_now();
  // With nothing in flight only a ping's answer (or the connection's end)
  // can come: it is read as it comes, and tells the broker is there. A
  // write request is read as it comes.
  const bool listen = acks_now || ledger_.in_flight() == 0 || writes_.take;
  const short events =
      static_cast<short>((listen ? POLLIN : 0) | (mosquitto_want_write(client_) ? POLLOUT : 0));
  pollfd waits[2] = {{socket, events, 0}, {wake_fd_, POLLIN, 0}};
  if (poll(waits, 2, wait_ms) < 0) return errno == EINTR ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
  if ((waits[1].revents & POLLIN) != 0) take_wakes();
  if ((waits[0].revents & POLLIN) != 0) heard_at_ = Clock::now();
  if (!acks_now || (waits[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
    const int rc = mosquitto_loop_read(client_, 1);
    if (rc != MOSQ_ERR_SUCCESS) return rc;
  }
  if ((waits[0].revents & POLLOUT) != 0) {
    const int rc = mosquitto_loop_write(client_, 1);
    if (rc != MOSQ_ERR_SUCCESS) return rc;
  }
  if (Clock::now() < next_misc_) return MOSQ_ERR_SUCCESS;
  next_misc_ = Clock::now() + kMiscEvery;
  return mosquitto_loop_misc(client_);
}

// The acknowledgements are read as they come while they make room for a
// backlog or end a drain. Otherwise they wait for the next turn, which the
// next commit brings: a round then wakes the thread once, not twice, and
// its marks advance a round later, as surely.
bool Northbound::acks_wanted_now() {
  if (ledger_.in_flight() == 0) return false;
  if (more_ || half_the_window_in_flight()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return drain_until_.has_value();
}

// Until the keepalive is due, the broker's silence is too long, or a
// drain's deadline; no longer than the connection's turns while a backlog
// waits for room in the window, which at QoS 0 no acknowledgement makes.
int Northbound::turn_wait_ms() {
  if (more_ && !half_the_window_in_flight()) return kLoopWaitMs;
  auto until = std::min(next_misc_, heard_at_ + silence_limit());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (drain_until_) until = std::min(until, *drain_until_);
  }
  const auto wait = std::chrono::ceil<milliseconds>(until - Clock::now());
  return static_cast<int>(std::max<milliseconds::rep>(0, wait.count()));
}

bool Northbound::half_the_window_in_flight() const { return ledger_.in_flight() >= kWindow / 2; }

void Northbound::publish_pending() {
  publish_handed();
  if (half_the_window_in_flight()) return;
  if (stored_.exchange(false)) more_ = true;
  if (more_) fetch_and_publish();
}

// Commits the last fetch already read are passed by; those after it are
// published as long as each follows the one before without a gap, and
// the rest are left to the next fetch.
void Northbound::publish_handed() {
  std::deque<Committed> handed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handed.swap(handed_);
  }
  for (Committed& committed : handed) {
    if (committed.number <= read_through_) continue;
    const bool follows = !more_ && committed.number == read_through_ + 1 &&
                         !committed.passed_over && ledger_.in_flight() < kWindow;
    if (!follows || !publish_committed(committed)) {
      more_ = true;
      return;
    }
    read_through_ = committed.number;
  }
}

// Whether all of it was published: a round that does not follow its
// device's last one sent leaves it and the rest to the fetch.
bool Northbound::publish_committed(Committed& committed) {
  for (const StoredRound& round : committed.rounds) {
    if (round.seq != ledger_.last_sent(round.data_id) + 1) return false;
    if (!publish_round(round)) return false;
  }
  for (const OutboxEntry& entry : committed.outbox) {
    if (!publish_entry(entry)) return false;
  }
  return true;
}

// One call to the writer fetches a window's worth for every device and the
// outbox; `more_` stays set while a fetch came back full.
void Northbound::fetch_and_publish() {
  const int room = kWindow - ledger_.in_flight();
  struct Fetched {
    std::map<std::uint32_t, RoundMark> marks;
    std::map<std::uint32_t, std::vector<StoredRound>> rounds;
    std::vector<OutboxEntry> outbox;
  };
  Fetched fetched;
  std::uint64_t read_through = 0;
  try {
    fetched = history_.call([this, room, &read_through](HistoryStore& store) {
      Fetched result;
      read_through = history_.last_commit();
      const HistoryConnection& db = store.connection();
      result.marks = read_round_marks(db);
      bound_backlogs(result.marks);
      for (const auto& [data_id, mark] : result.marks) {
        const std::int64_t sent = ledger_.last_sent(data_id);
        if (mark.last_seq > sent) result.rounds[data_id] = rounds_after(db, data_id, sent, room);
      }
      result.outbox = outbox_after(db, ledger_.last_sent_entry(), room);
      return result;
    });
  } catch (const HistoryError& error) {
    report(Priority::kWarning, std::string("cannot read what to deliver: ") + error.what());
    return;
  }
  read_through_ = read_through;
  more_ = static_cast<int>(fetched.outbox.size()) == room;
  for (const auto& [data_id, rounds] : fetched.rounds) {
    if (static_cast<int>(rounds.size()) == room) more_ = true;
    for (const StoredRound& round : rounds) {
      if (!publish_round(round)) return;
    }
  }
  for (OutboxEntry& entry : fetched.outbox) {
    entry.payload = placed_entry_payload(entry.payload, stream_of_rounds(entry.stream));
    if (!publish_entry(entry)) return;
  }
}

bool Northbound::publish_round(const StoredRound& round) {
  int mid = 0;
  if (!publish(topic(round.data_id, "round"), round_payload(db_, round), false, &mid,
               round_properties_.get())) {
    return false;
  }
  ledger_.sent(mid, round);
  return true;
}

bool Northbound::publish_entry(const OutboxEntry& entry) {
  int mid = 0;
  if (!publish(topic(entry.data_id, entry.stream), entry.payload, false, &mid)) return false;
  ledger_.sent(mid, entry);
  return true;
}

// On the writer's thread, in a call.
void Northbound::bound_backlogs(const std::map<std::uint32_t, RoundMark>& marks) {
  for (const auto& [data_id, mark] : marks) {
    if (const auto passed = ledger_.bound_backlog(data_id, mark)) {
      report_passed_over(data_id, *passed);
    }
  }
}

// Without a connection nothing is in flight: the bound holds while no
// broker takes the backlog too, and what it passes over history_keep_days
// may then remove.
void Northbound::bound_backlogs_unsent() {
  try {
    history_.call(
        [this](HistoryStore& store) { bound_backlogs(read_round_marks(store.connection())); });
  } catch (const HistoryError& error) {
    report(Priority::kWarning, std::string("cannot read what to deliver: ") + error.what());
  }
}

// Every pass is an event; the log tells an overflow once.
void Northbound::report_passed_over(std::uint32_t data_id, const PassedOver& passed) {
  Json::Value event(Json::objectValue);
  event["stream"] = "round";
  event["dropped"] = static_cast<Json::Int64>(passed.count());
  event["first_seq"] = static_cast<Json::Int64>(passed.first_seq);
  event["last_seq"] = static_cast<Json::Int64>(passed.last_seq);
  event["max_backlog_rows"] = static_cast<Json::Int64>(config_.max_backlog_rows);
  events_.write("mqtt_backlog_overflow", data_id, event);
  if (!passed.begins_overflow) return;
  report(Priority::kError,
         "data id " + std::to_string(data_id) + ": backlog over max_backlog_rows; rounds " +
             std::to_string(passed.first_seq) + " to " + std::to_string(passed.last_seq) +
             " are not delivered, nor its oldest ones from here on while it stays over");
}

bool Northbound::publish(const std::string& topic, const std::string& payload, bool retain,
                         int* mid, const mosquitto_property* properties) {
  const int rc = mosquitto_publish_v5(client_, mid, topic.c_str(), static_cast<int>(payload.size()),
                                      payload.data(), config_.qos, retain, properties);
  if (rc == MOSQ_ERR_SUCCESS) return true;
  state_.enter(ClientState::kFailing);
  return false;
}

// Queued for the writer's next commit of rows, which they share instead of
// a commit of their own; `now` waits for the commit.
void Northbound::commit_marks(bool now) {
  const DeliveredMarks marks = ledger_.marks_due(Clock::now(), now);
  if (marks.empty()) return;
  history_.queue(marks, [this](const HistoryError& error) {
    log_line_holding(host_lock_, Priority::kWarning,
                     std::string(error.what()) + ": the broker may receive those messages again");
  });
  if (now) history_.call([](HistoryStore&) {});
}

void Northbound::report(Priority priority, const std::string& what) {
  log_line_holding(host_lock_, priority, "mqtt " + config_.broker() + ": " + what);
}

std::string Northbound::topic(std::uint32_t data_id, const std::string& stream) const {
  return stream_topic(config_, data_id, stream);
}

void Northbound::on_connect(mosquitto*, void* self, int rc) {
  auto* northbound = static_cast<Northbound*>(self);
  if (rc != 0) {
    northbound->state_.enter(ClientState::kRefused, connack_text(rc));
    return;
  }
  northbound->connected_at_ = northbound->heard_at_ = Clock::now();
  northbound->state_.enter(ClientState::kAccepted);
}

// While the client connects, the call that closed the connection fails
// too, and its result says why.
void Northbound::on_disconnect(mosquitto*, void* self, int) {
  ClientStateMachine& state = static_cast<Northbound*>(self)->state_;
  if (state.accepted()) state.enter(ClientState::kFailing);
}

// At QoS 0 a message counts as acknowledged once written, which says
// nothing of the broker.
void Northbound::on_publish(mosquitto*, void* self, int mid) {
  auto* northbound = static_cast<Northbound*>(self);
  northbound->ledger_.acknowledged(mid);
  if (northbound->config_.qos > 0) northbound->heard_at_ = Clock::now();
}

// On the client's thread, in its loop; a retained request (one published
// before anyone subscribed) is taken like any other: its time says whether
// it is still to be carried out.
void Northbound::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto* northbound = static_cast<Northbound*>(self);
  northbound->heard_at_ = Clock::now();
  const auto data_id = northbound->write_topic_device(message->topic);
  if (!data_id) return;
  const std::string payload(static_cast<const char*>(message->payload),
                            static_cast<std::size_t>(std::max(0, message->payloadlen)));
  northbound->writes_.take(*data_id, payload);
}

void Northbound::on_connect_v5(mosquitto*, void* self, int reason, int,
                               const mosquitto_property* properties) {
  auto* northbound = static_cast<Northbound*>(self);
  if (reason == 0) {
    on_connect(nullptr, self, 0);
    return;
  }
  northbound->state_.enter(ClientState::kRefused, connack_v5_text(reason),
                           broker_reason(reason, properties));
}

// libmosquitto passes on a DISCONNECT's reason code, or its own result
// when the connection just ended: those stay below 0x80.
void Northbound::on_disconnect_v5(mosquitto*, void* self, int rc,
                                  const mosquitto_property* properties) {
  auto* northbound = static_cast<Northbound*>(self);
  if (reason_is_failure(rc)) northbound->disconnect_reason_ = broker_reason(rc, properties);
  on_disconnect(nullptr, self, rc);
}

// A PUBACK with a failure's reason code: the broker has not taken the
// message, whatever the connection says. Of the collector's status it is
// told once a run and the rest goes on, as under 3.1.1, where the broker
// drops a refused message without a word.
void Northbound::on_publish_v5(mosquitto*, void* self, int mid, int reason,
                               const mosquitto_property* properties) {
  auto* northbound = static_cast<Northbound*>(self);
  if (!reason_is_failure(reason)) {
    on_publish(nullptr, self, mid);
    return;
  }
  northbound->heard_at_ = Clock::now();
  const BrokerReason why = broker_reason(reason, properties);
  const auto refused = northbound->ledger_.refused(mid);
  if (refused) {
    if (!northbound->refusal_) {
      northbound->refusal_.emplace(northbound->topic(refused->data_id, refused->stream), why);
    }
  } else if (mid == northbound->status_mid_ && !northbound->status_refusal_told_) {
    northbound->status_refusal_told_ = true;
    northbound->report(Priority::kWarning, "the broker refused the status on " +
                                               northbound->status_topic_ + " (" + why.words() +
                                               "); rounds and events go on");
  }
}

void Northbound::keep_error(const std::string& text) {
  errors_.push_back(text);
  if (errors_.size() > kErrorsKept) errors_.pop_front();
}

void Northbound::on_log(mosquitto*, void* self, int level, const char* text) {
  if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr)
    static_cast<Northbound*>(self)->keep_error(text);
}

}  // namespace collector
