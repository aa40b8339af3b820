#include "collector/northbound/client_setup.h"

#include <mosquitto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace collector {
namespace {

// OpenSSL's SSL_VERIFY_PEER, which mosquitto_tls_opts_set takes.
constexpr int kVerifyPeer = 1;

std::string host_name() {
  char name[256] = {};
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
    mosquitto_username_pw_set(client, config.username.c_str(),
                              config.password ? config.password->c_str() : nullptr);
  }
  if (!config.tls) return "";
  const MqttTls& tls = *config.tls;
  int rc = mosquitto_tls_set(client, tls.ca_file.c_str(), nullptr,
                             tls.cert_file.empty() ? nullptr : tls.cert_file.c_str(),
                             tls.key_file.empty() ? nullptr : tls.key_file.c_str(), nullptr);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(client, kVerifyPeer, nullptr, nullptr);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(client, false);
  return rc == MOSQ_ERR_SUCCESS ? "" : mosquitto_strerror(rc);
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

std::string result_text(int rc) {
  return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
}

std::string stream_topic(const MqttConfig& config, std::uint32_t data_id,
                         const std::string& stream) {
  return config.topic_prefix + "/" + std::to_string(data_id) + "/" + stream;
}

}  // namespace collector
