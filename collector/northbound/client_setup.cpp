/*
 * Turns an MqttConfig into the settings of a libmosquitto client and puts the library's and the
 * broker's results into words. A client needs use_mosquitto first, then set_protocol and
 * set_credentials_and_tls, and begin_connection last. The protocol version divides the code: MQTT
 * 5 brings property lists and reason codes, 3.1.1 only small return codes.
 */
#include "collector/northbound/client_setup.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace collector {
namespace {

// OpenSSL's SSL_VERIFY_PEER, which mosquitto_tls_opts_set takes.
constexpr int kVerifyPeer = 1;

std::string host_name() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends even a truncated name.
  if (gethostname(name, sizeof name - 1) != 0) return "host";
  return name;
}

}  // namespace

void use_mosquitto() { [[maybe_unused]] static const int initialised = mosquitto_lib_init(); }

std::string client_id_of(const MqttConfig& config, const std::string& db) {
  return config.client_id.empty() ? "tmd-" + host_name() + "-" + db : config.client_id;
}

std::string set_credentials_and_tls(mosquitto* client, const MqttConfig& config) {
  if (!config.username.empty()) {
    // A user name without a password passes null, which sends no password at all rather than an
    // empty one.
    mosquitto_username_pw_set(client, config.username.c_str(),
                              config.password ? config.password->c_str() : nullptr);
  }
  if (!config.tls) return "";
  const MqttTls& tls = *config.tls;
  // Empty certificate and key paths become null: the collector then presents no certificate. Each
  // later step runs only after a success, so rc keeps the first failure.
  int rc = mosquitto_tls_set(client, tls.ca_file.c_str(), nullptr,
                             tls.cert_file.empty() ? nullptr : tls.cert_file.c_str(),
                             tls.key_file.empty() ? nullptr : tls.key_file.c_str(), nullptr);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(client, kVerifyPeer, nullptr, nullptr);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(client, false);
  return rc == MOSQ_ERR_SUCCESS ? "" : mosquitto_strerror(rc);
}

BrokerReason broker_reason(int code, const mosquitto_property* properties) {
  char* sent = nullptr;
  // The library allocates the string it finds; without one, sent stays null and freeing it does
  // nothing. BrokerReason holds its own copy of the text.
  mosquitto_property_read_string(properties, MQTT_PROP_REASON_STRING, &sent, false);
  BrokerReason reason{code, sent != nullptr ? sent : mosquitto_reason_string(code)};
  free(sent);
  return reason;
}

void set_protocol(mosquitto* client, const MqttConfig& config) {
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION,
                       config.v5() ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
}

int begin_connection(mosquitto* client, const MqttConfig& config, bool persistent, bool blocking) {
  const char* host = config.host.c_str();
  if (!config.v5()) {
    return blocking ? mosquitto_connect(client, host, config.port, config.keepalive_s)
                    : mosquitto_connect_async(client, host, config.port, config.keepalive_s);
  }
  Properties properties;
  if (persistent) {
    mosquitto_property* added = nullptr;
    mosquitto_property_add_int32(&added, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                 config.session_expiry_s);
    properties.reset(added);
  }
  // `blocking` is not looked at here. The property list must outlive this call and is freed on
  // return; without one the session ends with the connection.
  return mosquitto_connect_bind_v5(client, host, config.port, config.keepalive_s, nullptr,
                                   properties.get());
}

Properties round_properties(const MqttConfig& config) {
  // The expiry is tested for being set, not for its value: 0 still makes a property.
  if (!config.v5() || !config.message_expiry_s) return nullptr;
  mosquitto_property* added = nullptr;
  mosquitto_property_add_int32(&added, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, *config.message_expiry_s);
  return Properties(added);
}

std::string connack_text(int rc) {
  switch (rc) {
    case 1:
      return "the broker refused the protocol version";
    case 2:
      return "the broker refused the client id";
    case 3:
      return "the broker is unavailable";
    case 4:
      return "the broker refused the user name or password";
    case 5:
      return "not authorised by the broker";
    default:
      return "the broker refused the connection (code " + std::to_string(rc) + ")";
  }
}

// In the words of the 3.1.1 return codes that mean the same; the reason
// that goes with them says more.
std::string connack_v5_text(int reason) {
  static const std::map<int, int> kAs311{
      {MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION, 1}, {MQTT_RC_CLIENTID_NOT_VALID, 2},
      {MQTT_RC_SERVER_UNAVAILABLE, 3},           {MQTT_RC_SERVER_BUSY, 3},
      {MQTT_RC_BAD_USERNAME_OR_PASSWORD, 4},     {MQTT_RC_NOT_AUTHORIZED, 5}};
  // A busy server maps to 3 and reads "the broker is unavailable"; a reason not listed gets
  // general words without its number.
  const auto same = kAs311.find(reason);
  return same != kAs311.end() ? connack_text(same->second) : "the broker refused the connection";
}

std::string result_text(int rc) {
  return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
}

std::string stream_topic(const MqttConfig& config, std::uint32_t data_id,
                         const std::string& stream) {
  // Prefix "tmd", id 7 and stream "x" give "tmd/7/x"; topic_prefix_fault rules out a prefix whose
  // final / would double the slash.
  return config.topic_prefix + "/" + std::to_string(data_id) + "/" + stream;
}

}  // namespace collector
