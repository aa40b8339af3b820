// The "mqtt" object of the configuration: the broker the collector delivers
// its rounds, alarms and change reports to, and how.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace collector {

struct MqttTls {
  std::string ca_file;
  // Both or neither: the collector's own certificate and its key.
  std::string cert_file;
  std::string key_file;
};

// "commands": register writes asked for over MQTT.
struct MqttCommands {
  // Inclusive [first, last] register ranges; every register of a write
  // lies inside one of them.
  std::vector<std::pair<int, int>> allow;
  // A request stamped longer ago than this is refused.
  int max_age_s = 30;
};

enum class MqttProtocol { k311, k5 };

struct MqttConfig {
  std::string host;
  int port = 1883;
  // Empty: "tmd-<host name>-<history id>", made once the history is open.
  std::string client_id;
  std::string topic_prefix = "tmd";
  // 1: delivered means acknowledged by the broker; 0: written to the
  // connection (best effort).
  int qos = 1;
  int keepalive_s = 30;
  std::string username;
  // Read from password_file; never printed.
  std::optional<std::string> password;
  std::optional<MqttTls> tls;
  // Per device: 7 days of rounds at a 10 s interval.
  long long max_backlog_rows = 7 * 24 * 360;
  double drain_s = 2;
  // None: nothing is subscribed to.
  std::optional<MqttCommands> commands;
  MqttProtocol protocol = MqttProtocol::k311;
  // MQTT 5 only: the round messages' Message Expiry Interval; none, they
  // never expire.
  std::optional<std::uint32_t> message_expiry_s;
  // MQTT 5 only: how long the broker keeps a persistent session once the
  // connection is gone.
  std::uint32_t session_expiry_s = 24 * 3600;

  bool v5() const { return protocol == MqttProtocol::k5; }
  // Whether the broker keeps the collector's session (its subscriptions and
  // the requests that come while it is away) across connections: only
  // where requests are subscribed to, so that none waits for it otherwise.
  bool persistent_session() const { return commands.has_value(); }

  // "HOST:PORT"
  std::string broker() const { return host + ":" + std::to_string(port); }
};

// Why a topic prefix cannot be one, or "" when it can.
std::string topic_prefix_fault(const std::string& prefix);
// Each refuses, with std::runtime_error naming `key` and `path`, a file
// that cannot be opened for reading as regular_file.h opens files (missing,
// unreadable, a FIFO, device or directory).
void check_readable_file(const std::string& path, const std::string& key);
// ... and a file that group or others may read.
void check_private_file(const std::string& path, const std::string& key);
// The secret in `path`, one trailing newline removed, refused as
// check_private_file refuses.
std::string read_secret_file(const std::string& path, const std::string& key);

}  // namespace collector
