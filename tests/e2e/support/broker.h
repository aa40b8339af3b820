// A real MQTT broker for the northbound tests: Debian's mosquitto, started
// by the test on a free loopback port with a configuration file of its own
// (persistence on in the test's directory, queues unlimited, so that the
// broker loses nothing on its side) and stopped by its process id; and a
// subscriber with a persistent session (mosquitto_sub) recording what
// arrives.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/e2e.h"

namespace e2e {

// The protocol a broker case runs under: 3.1.1, as a configuration without
// "protocol" has it, or 5.
struct ProtocolCase : NamedCase {
  const char* protocol;
};
inline auto both_protocols() {
  return ::testing::Values(ProtocolCase{{"Mqtt311"}, nullptr}, ProtocolCase{{"Mqtt5"}, "5"});
}
// The "mqtt" object of a collector's configuration under it.
inline void use_protocol(Json::Value& mqtt, const ProtocolCase& protocol) {
  if (protocol.protocol != nullptr) mqtt["protocol"] = protocol.protocol;
}
// What mosquitto's log says of a client connected under it, after the
// client id: "(p2, " for 3.1.1, "(p5, " for 5.
inline std::string connected_under(const ProtocolCase& protocol) {
  return protocol.protocol != nullptr ? " (p5, " : " (p2, ";
}

// One message as a subscriber received it.
struct Received {
  std::string topic;
  Json::Value payload;
  std::string text;
};

class Broker {
 public:
  // `extra` lines are added to the listener's configuration (its TLS
  // files, a password file).
  Broker(const TempDir& dir, const std::vector<std::string>& extra = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int port() const { return port_; }
  // Starts it and waits until it takes connections; the port stays the
  // same across restarts.
  void start();
  // SIGTERM by pid: the broker saves its sessions and queues, then exits.
  void stop();
  bool running() const { return process_.has_value(); }
  // SIGSTOP and SIGCONT: frozen, it keeps its connections open and
  // answers nothing.
  void freeze();
  void thaw();
  // SIGHUP: the broker reads its ACL and password files again.
  void reload();
  std::string log() const;

 private:
  const TempDir& dir_;
  int port_ = 0;
  std::string conf_;
  int starts_ = 0;
  std::optional<Process> process_;
};

// Made with openssl in the test's directory: a CA (ca.pem), a broker
// certificate it signed for the name "localhost" alone (broker.pem,
// broker.key), and another CA that signed nothing (other.pem).
struct Certificates {
  explicit Certificates(const TempDir& dir);
  // The broker's configuration lines for a TLS listener with them.
  std::vector<std::string> listener(const TempDir& dir) const;
  bool made = false;
};

// mosquitto_sub with a persistent session (clean session off, QoS 1) on
// `topic`: the broker keeps what arrives while it is away. Each start
// appends to a log of its own. `login`: mosquitto_sub's -u and -P, for a
// broker that lets no anonymous client in.
class Subscriber {
 public:
  Subscriber(const TempDir& dir, const Broker& broker, const std::string& topic,
             std::vector<std::string> login = {});
  // Makes the session and its subscription, then leaves: from here on the
  // broker queues for it.
  void register_session();
  void start();
  void stop();
  // Everything received so far, over every start, in arrival order; read
  // on from where the last call ended.
  const std::vector<Received>& received();

 private:
  std::vector<std::string> arguments(const char* last) const;

  const TempDir& dir_;
  const Broker& broker_;
  std::string topic_;
  std::vector<std::string> login_;
  int starts_ = 0;
  std::optional<Process> process_;
  std::vector<Received> received_;
  // Of the log being read: its number and the bytes taken from it.
  int reading_ = 1;
  std::size_t taken_ = 0;
};

// What a consumer that deduplicates by db and seq makes of a device's
// rounds.
struct Delivery {
  // Round messages received, duplicates among them.
  std::size_t received = 0;
  std::size_t duplicates = 0;
  // The seqs, first arrivals only, in arrival order.
  std::vector<std::int64_t> seqs;
  // Each seq's record, decoded from its base64.
  std::map<std::int64_t, std::vector<unsigned char>> records;
  // A first arrival that was not the one after the last.
  bool out_of_order = false;
};
Delivery rounds_of(const std::vector<Received>& received, const std::string& topic);

// The history's rows of a device: seq -> record.
std::map<std::int64_t, std::vector<unsigned char>> history_by_seq(const std::string& db_path,
                                                                  std::uint32_t data_id);

std::vector<unsigned char> from_base64(const std::string& text);

}  // namespace e2e
