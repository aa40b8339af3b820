/*
 * Runs begin_connection on a detached thread, so that resolving the broker's name does not hold up
 * the caller. The outcome is kept under mutex_ and its end signalled on ended_fd_. The attempt
 * owns the client until take_client hands it over; one never taken is destroyed with the attempt.
 */
#include "collector/northbound/connect_attempt.h"

#include <mosquitto.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "collector/northbound/client_setup.h"

namespace collector {

ConnectAttempt::ConnectAttempt(mosquitto* client, const MqttConfig& config, bool persistent)
    : client_(client), config_(config), persistent_(persistent) {}

std::shared_ptr<ConnectAttempt> ConnectAttempt::start(mosquitto* client, const MqttConfig& config,
                                                      bool persistent) {
  std::shared_ptr<ConnectAttempt> attempt(new ConnectAttempt(client, config, persistent));
  attempt->ended_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (attempt->ended_fd_ < 0) {
    // Without the descriptor the end could not be signalled, so no thread is started and the
    // attempt comes back already ended.
    attempt->finish(MOSQ_ERR_ERRNO, std::strerror(errno));
    return attempt;
  }
  mosquitto_user_data_set(client, attempt.get());
  mosquitto_log_callback_set(client, &ConnectAttempt::on_log);
  try {
    // The thread's copy of the shared pointer keeps the attempt and its client alive until
    // connect() returns, even when the caller has let go.
    std::thread([attempt] { attempt->connect(); }).detach();
  } catch (const std::system_error& error) {
    attempt->finish(MOSQ_ERR_ERRNO, std::string("cannot start a thread: ") + error.what());
  }
  return attempt;
}

ConnectAttempt::~ConnectAttempt() {
  if (client_ != nullptr) mosquitto_destroy(client_);
  if (ended_fd_ >= 0) close(ended_fd_);
}

// errno is this thread's own: the failure's words are made here.
void ConnectAttempt::connect() {
  const int rc = begin_connection(client_, config_, persistent_, false);
  finish(rc, rc == MOSQ_ERR_SUCCESS ? "" : result_text(rc));
}

void ConnectAttempt::finish(int result, std::string failure) {
  {
    // The outcome is stored before the descriptor is signalled, so whoever wakes on it finds
    // ended_ true.
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
    failure_ = std::move(failure);
    ended_ = true;
  }
  const std::uint64_t one = 1;
  if (ended_fd_ >= 0 && write(ended_fd_, &one, sizeof one) < 0) {
    // Only a counter at its maximum refuses, and it is readable then too.
  }
}

bool ConnectAttempt::ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

int ConnectAttempt::result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_;
}

std::string ConnectAttempt::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

std::vector<std::string> ConnectAttempt::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

mosquitto* ConnectAttempt::take_client() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The destructor then finds null and leaves the client alone, and a second call returns null.
  // Take it only after the end: connect() uses client_ without the lock.
  mosquitto* client = std::exchange(client_, nullptr);
  if (client != nullptr) {
    // The user data points at this attempt, which the client may outlive.
    mosquitto_log_callback_set(client, nullptr);
    mosquitto_user_data_set(client, nullptr);
  }
  return client;
}

void ConnectAttempt::on_log(mosquitto*, void* self, int level, const char* text) {
  // The level is a bit mask; only errors are kept.
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  auto* attempt = static_cast<ConnectAttempt*>(self);
  std::lock_guard<std::mutex> lock(attempt->mutex_);
  attempt->errors_.emplace_back(text);
}

}  // namespace collector
