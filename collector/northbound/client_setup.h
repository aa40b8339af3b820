// What every client of the collector's broker shares: its default client
// id, its protocol, credentials and TLS, how it connects, the words for a
// refused connection, a broker's reason or a failed call and the topics of
// a device's streams. The run's publisher and the resend command use them
// alike, so that a resend has the run's user, rights and protocol.
#pragma once

#include <mosquitto.h>

#include <cstdint>
#include <memory>
#include <string>

#include "collector/northbound/config.h"

namespace collector {

struct FreeProperties {
  void operator()(mosquitto_property* properties) const {
    mosquitto_property_free_all(&properties);
  }
};
// An MQTT 5 property list; null is none.
using Properties = std::unique_ptr<mosquitto_property, FreeProperties>;

// An MQTT 5 reason code of the broker's (a CONNACK's, a DISCONNECT's, a
// PUBACK's) and its reason string: the broker's own when it sent one,
// else libmosquitto's name for the code.
struct BrokerReason {
  int code = 0;
  std::string text;
  // "reason 135: Not authorized"
  std::string words() const { return "reason " + std::to_string(code) + ": " + text; }
};
BrokerReason broker_reason(int code, const mosquitto_property* properties);
// Reason codes from 0x80 on are failures; below are successes, 0x10 "No
// matching subscribers" among them.
constexpr bool reason_is_failure(int code) { return code >= 0x80; }

// Initialised once and never cleaned up: a connection attempt that a stop
// left behind may still be inside the library while the process exits.
void use_mosquitto();
// The configured client_id, or "tmd-<host name>-<history id>".
std::string client_id_of(const MqttConfig& config, const std::string& db);
// The user name, the password and TLS (the broker's certificate and host
// name always verified); "" when set, else the library's words.
std::string set_credentials_and_tls(mosquitto* client, const MqttConfig& config);
// Before the client connects.
void set_protocol(mosquitto* client, const MqttConfig& config);
// Begins the connection: under 3.1.1 without waiting for the socket to
// open unless `blocking`; under 5 with the CONNECT's properties (the
// Session Expiry Interval of a `persistent` session), which libmosquitto
// 2.0 sends from a blocking call only. Either way the broker's name is
// resolved on the calling thread.
int begin_connection(mosquitto* client, const MqttConfig& config, bool persistent, bool blocking);
// Under 5 with message_expiry_s: the round messages' Message Expiry
// Interval.
Properties round_properties(const MqttConfig& config);
// A CONNACK's 3.1.1 return code, or its MQTT 5 reason code, in words.
std::string connack_text(int rc);
std::string connack_v5_text(int reason);
// A library call's failed result in words: errno's where the result says
// errno holds them, so it is made on the thread of the call.
std::string result_text(int rc);
// "<prefix>/<data_id>/<stream>"
std::string stream_topic(const MqttConfig& config, std::uint32_t data_id,
                         const std::string& stream);

}  // namespace collector
