#include "collector/northbound/client_state.h"

#include <json/value.h>

#include <utility>

namespace collector {

ClientStateMachine::ClientStateMachine(std::string broker, std::string client_id, EventLog& events,
                                       Report report)
    : broker_(std::move(broker)),
      client_id_(std::move(client_id)),
      events_(events),
      report_(std::move(report)) {}

bool ClientStateMachine::accepted() const {
  const ClientState state = state_;
  return state == ClientState::kAccepted || state == ClientState::kConnected ||
         state == ClientState::kSteady || state == ClientState::kFailing;
}

// What the log and the "mqtt" event say of a state; nothing of one that is
// passed through untold. A steady connection says what a new one said: it
// is told only after connections that did not last.
std::string ClientStateMachine::words(ClientState state, const std::string& why) const {
  switch (state) {
    case ClientState::kConnected:
    case ClientState::kSteady:
      return "connected";
    case ClientState::kNoClient:
      return "cannot make a client";
    case ClientState::kNoTls:
      return "cannot set up TLS: " + why;
    case ClientState::kCannotConnect:
      return "cannot connect: " + why;
    case ClientState::kRefused:
      return "connection refused: " + why;
    case ClientState::kLost:
      return "connection lost: " + why;
    case ClientState::kIdTaken:
      return "connections lost right after they were made: another client may be using "
             "client id " +
             client_id_;
    case ClientState::kDeliveryRefused:
      return "delivery refused: " + why;
    case ClientState::kNew:
    case ClientState::kOpening:
    case ClientState::kConnecting:
    case ClientState::kAccepted:
    case ClientState::kFailing:
    case ClientState::kStopped:
      return "";
  }
  return "";
}

std::string ClientStateMachine::told() const {
  std::lock_guard<std::mutex> lock(told_mutex_);
  if (state_ == ClientState::kStopped) return "stopped";
  return told_.empty() ? "connecting" : told_;
}

// While another client seems to take the client id, or the broker refuses
// what is sent, the connections made meanwhile are not told; one that
// lasts is, as kSteady. Under told_mutex_.
bool ClientStateMachine::untold_until_steady(ClientState next) const {
  return next == ClientState::kConnected &&
         (told_ == words(ClientState::kIdTaken, "") ||
          told_.rfind(words(ClientState::kDeliveryRefused, ""), 0) == 0);
}

void ClientStateMachine::enter(ClientState next, const std::string& why,
                               const std::optional<BrokerReason>& reason) {
  state_ = next;
  std::string said = words(next, why);
  if (reason && !said.empty()) said += " (" + reason->words() + ")";
  {
    std::lock_guard<std::mutex> lock(told_mutex_);
    // A connection made after a stop is told again.
    if (next == ClientState::kStopped) told_.clear();
    if (untold_until_steady(next)) return;
    if (said.empty() || said == told_) return;
    told_ = said;
  }
  const bool connected = said == words(ClientState::kConnected, "");
  if (connected) {
    report_(Priority::kInfo, "connected as " + client_id_);
  } else {
    report_(Priority::kWarning, said + "; trying again");
  }
  Json::Value event(Json::objectValue);
  event["broker"] = broker_;
  event["connected"] = connected;
  if (!connected) event["reason"] = said;
  if (reason) {
    event["reason_code"] = reason->code;
    event["reason_string"] = reason->text;
  }
  events_.write("mqtt", 0, event);
}

}  // namespace collector
