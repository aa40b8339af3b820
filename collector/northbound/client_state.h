// The northbound client's connection to its broker, as one state changed in
// one place. A change is told to the log and the events file (an "mqtt"
// event) once, not at every attempt: a broker away for an hour makes one
// line, and one more when it is back.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "collector/common/event_log.h"
#include "collector/common/log.h"
#include "collector/northbound/client_setup.h"

namespace collector {

enum class ClientState {
  // No connection asked for yet.
  kNew,
  // The library resolves the broker's name and opens the socket, on a
  // thread of its own that a stop may leave behind.
  kOpening,
  // Opened; the broker's answer is awaited.
  kConnecting,
  // The broker accepted it; the collector says so before it announces
  // itself.
  kAccepted,
  kConnected,
  // Connected for long enough that its loss is not one right after it
  // was made.
  kSteady,
  // The library closed the connection or refused a message: the next turn
  // of the client's loop says why.
  kFailing,
  // Disconnected at the stop, its offline status sent.
  kStopped,
  // The client tries again after these, each told with its reason.
  kNoClient,
  kNoTls,
  kCannotConnect,
  kRefused,
  kLost,
  // Connections lost right after they were made, a few in a row: the
  // broker closes a connection without a reason when another client
  // connects with its client id. Told once; the connections made and lost
  // meanwhile are not, until one lasts.
  kIdTaken,
  // Under MQTT 5, a message the broker answered with a failure's reason
  // code: the connection is closed and made again, and what was not
  // acknowledged is sent again. Told once; the connections made meanwhile
  // are not, until one lasts.
  kDeliveryRefused,
};

class ClientStateMachine {
 public:
  // Writes a line of the northbound's to the log.
  using Report = std::function<void(Priority priority, const std::string& text)>;

  ClientStateMachine(std::string broker, std::string client_id, EventLog& events, Report report);

  ClientState current() const { return state_; }
  // What was told last ("connected", "cannot connect: ..."), "connecting"
  // before anything was; from any thread, for the status file.
  std::string told() const;
  // The broker accepted the connection being served.
  bool accepted() const;
  // The one place the state changes; `why` completes the words of a state
  // the client tries again after, and the broker's `reason` (MQTT 5 only)
  // follows them.
  void enter(ClientState next, const std::string& why = "",
             const std::optional<BrokerReason>& reason = std::nullopt);

 private:
  std::string words(ClientState state, const std::string& why) const;
  bool untold_until_steady(ClientState next) const;

  std::string broker_;
  std::string client_id_;
  EventLog& events_;
  Report report_;
  std::atomic<ClientState> state_{ClientState::kNew};
  // The words last told, none since the start or the last stop; under
  // told_mutex_, which other threads read them under.
  mutable std::mutex told_mutex_;
  std::string told_;
};

}  // namespace collector
