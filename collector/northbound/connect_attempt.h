// A connection to the broker begun on a thread of its own. libmosquitto
// resolves the broker's name and opens the socket synchronously (and under
// MQTT 5, whose CONNECT carries properties, waits for the socket to open),
// and neither can be cancelled: a name server out of reach would hold the
// client's thread, and a stop with it, for as long as the resolver waits.
// The attempt owns its client handle, the broker's name and a descriptor
// that says it has ended; the client's thread takes the handle once it has
// ended, or leaves the attempt behind at a stop. Whichever of the two lets
// go last destroys what is left, so the thread touches nothing that may be
// gone, and the process may exit under it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collector/northbound/config.h"

struct mosquitto;

namespace collector {

class ConnectAttempt {
 public:
  // Takes `client`, set up but not connected, and starts connecting it on
  // a detached thread to the broker of `config`, for a `persistent`
  // session or a clean one.
  static std::shared_ptr<ConnectAttempt> start(mosquitto* client, const MqttConfig& config,
                                               bool persistent);
  ~ConnectAttempt();
  ConnectAttempt(const ConnectAttempt&) = delete;
  ConnectAttempt& operator=(const ConnectAttempt&) = delete;

  // Readable once the attempt has ended.
  int ended_fd() const { return ended_fd_; }
  bool ended() const;
  // Once ended: the library's result, why it failed in words ("" when it
  // did not), and the errors the library logged meanwhile.
  int result() const;
  std::string failure() const;
  std::vector<std::string> errors() const;
  // Once ended: the client, the caller's from here on, without this
  // attempt's log callback.
  mosquitto* take_client();

 private:
  ConnectAttempt(mosquitto* client, const MqttConfig& config, bool persistent);
  void connect();
  void finish(int result, std::string failure);
  static void on_log(mosquitto*, void* self, int level, const char* text);

  mosquitto* client_;
  const MqttConfig config_;
  const bool persistent_;
  int ended_fd_ = -1;
  mutable std::mutex mutex_;
  bool ended_ = false;
  int result_ = 0;
  std::string failure_;
  std::vector<std::string> errors_;
};

}  // namespace collector
