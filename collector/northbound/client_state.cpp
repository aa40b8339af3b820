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

void ClientStateMachine::enter(ClientState next, const std::string& why) {
  state_ = next;
  const std::string said = words(next, why);
  {
    std::lock_guard<std::mutex> lock(told_mutex_);
    // A connection made after a stop is told again.
    if (next == ClientState::kStopped) told_.clear();
    // While another client seems to take the client id, the connections it
    // knocks off are not told; one that lasts is, as kSteady.
    if (next == ClientState::kConnected && told_ == words(ClientState::kIdTaken, "")) return;
    if (said.empty() || said == told_) return;
    told_ = said;
  }
  const bool connected = said == words(ClientState::kConnected, "");
  report_(connected ? "connected as " + client_id_ : said + "; trying again");
  Json::Value event(Json::objectValue);
  event["broker"] = broker_;
  event["connected"] = connected;
  if (!connected) event["reason"] = said;
  events_.write("mqtt", 0, event);
}

}  // namespace collector
