// What every client of the collector's broker shares: its default client
// id, its credentials and TLS, the words for a refused connection or a
// failed call and the
// topics of a device's streams. The run's publisher and the resend command
// use them alike, so that a resend has the run's user and rights.
#pragma once

#include <cstdint>
#include <string>

#include "collector/northbound/config.h"

struct mosquitto;

namespace collector {

// Initialised once and never cleaned up: a connection attempt that a stop
// left behind may still be inside the library while the process exits.
void use_mosquitto();
// The configured client_id, or "tmd-<host name>-<history id>".
std::string client_id_of(const MqttConfig& config, const std::string& db);
// The user name, the password and TLS (the broker's certificate and host
// name always verified); "" when set, else the library's words.
std::string set_credentials_and_tls(mosquitto* client, const MqttConfig& config);
// A CONNACK's return code in words.
std::string connack_text(int rc);
// A library call's failed result in words: errno's where the result says
// errno holds them, so it is made on the thread of the call.
std::string result_text(int rc);
// "<prefix>/<data_id>/<stream>"
std::string stream_topic(const MqttConfig& config, std::uint32_t data_id,
                         const std::string& stream);

}  // namespace collector
