// A broker that refuses the collector's credentials, and one that speaks
// TLS, under MQTT 3.1.1 and 5: the collector says why it cannot deliver
// (under 5 with the broker's reason code), tries again with a back-off,
// never crashes and never shows the password; over TLS it verifies the
// broker's certificate and host name, always. The test makes its own CA
// and broker certificate with openssl.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "tests/e2e/support/broker.h"
#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 911;
const std::string kRounds = "tmd/911/round";
constexpr const char* kPassword = "c0rrect-h0rse";

Json::Value publishing_config(int instrument_port, const std::string& host, int broker_port,
                              const ProtocolCase& protocol) {
  Json::Value config =
      collector_config({tcp_line(instrument_port, {device_config(kDataId, 1)}, 0.05)});
  config["mqtt"]["host"] = host;
  config["mqtt"]["port"] = broker_port;
  config["mqtt"]["drain_s"] = 1;
  use_protocol(config["mqtt"], protocol);
  return config;
}

// The collector refuses a password file that group or others may read, so without the chmod a run
// would stop at its configuration and never reach the broker.
void write_private(const std::string& path, const std::string& text) {
  write_file(path, text);
  chmod(path.c_str(), 0600);
}

// The broker logs this line when it accepts a connection, before it judges the credentials, so
// refused tries count too.
std::size_t connection_attempts(const std::string& broker_log) {
  return count_lines_with(broker_log, "New connection from");
}

class NorthboundCredentials : public CaseTest<ProtocolCase> {};

// Mosquitto 2.0 answers a wrong password as it answers no user at all:
// 3.1.1's return code 5, MQTT 5's reason code 135.
TEST_P(NorthboundCredentials, AWrongPasswordIsRefusedRetriedAndNeverShown) {
  ASSERT_EQ(0,
            run(dir, {"mosquitto_passwd", "-b", "-c", dir.file("broker.passwd"), "tmd", kPassword},
                "passwd.log", 10s)
                .status);
  chmod(dir.file("broker.passwd").c_str(), 0600);
  Broker broker(dir, {"password_file " + dir.file("broker.passwd"), "allow_anonymous false"});
  broker.start();
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0"});
  Json::Value config = publishing_config(instrument.port(), "127.0.0.1", broker.port(), c);
  config["mqtt"]["username"] = "tmd";
  config["mqtt"]["password_file"] = "collector.secret";
  write_json(dir.file("config.json"), config);
  write_private(dir.file("collector.secret"), "wr0ng-h0rse\n");

  Process collector({collector_binary(), "run", "--config", "config.json", "--events",
                     "events.jsonl", "--no-color"},
                    dir.file("collector.log"), dir.path());
  // Tried again, with a back-off: 0.2 s, 0.4 s, 0.8 s ...
  ASSERT_TRUE(wait_until([&] { return connection_attempts(broker.log()) >= 3; }, 10s))
      << broker.log();
  collector.send(SIGTERM);
  EXPECT_EQ(0, collector.wait(10s).value_or(-1));
  const std::string log = read_file(dir.file("collector.log"));
  const bool v5 = c.protocol != nullptr;
  const std::string refused = std::string("connection refused: not authorised by the broker") +
                              (v5 ? " (reason 135: Not authorized)" : "");
  EXPECT_EQ(1u, count_lines_with(log, "mqtt 127.0.0.1:" + std::to_string(broker.port()) + ": " +
                                          refused + "; trying again"))
      << log;
  const auto told = read_events(dir.file("events.jsonl"), "mqtt");
  ASSERT_EQ(1u, told.size()) << log;
  EXPECT_EQ(refused, told[0]["reason"].asString());
  EXPECT_EQ(v5, told[0].isMember("reason_code"));
  EXPECT_EQ(v5, told[0].isMember("reason_string"));
  if (v5) {
    EXPECT_EQ(135, told[0]["reason_code"].asInt());
    EXPECT_EQ("Not authorized", told[0]["reason_string"].asString());
  }
  EXPECT_LT(connection_attempts(broker.log()), 10u) << "no back-off";
  for (const std::string& output : {log, read_file(dir.file("events.jsonl"))}) {
    EXPECT_EQ(std::string::npos, output.find("wr0ng-h0rse"));
  }
  const auto delivery = read_events(dir.file("events.jsonl"), "mqtt_delivery");
  ASSERT_EQ(1u, delivery.size());
  EXPECT_EQ(0, delivery[0]["acknowledged"].asInt());
  EXPECT_LT(0, delivery[0]["pending"].asInt());

  // With the right password the rows kept meanwhile are delivered.
  write_private(dir.file("collector.secret"), std::string(kPassword) + "\n");
  const auto rows = query_rows(dir.file("history.db"), "SELECT COUNT(*) FROM history");
  ASSERT_EQ(0, run_collector(dir, {"run", "--config", "config.json", "--rounds", "2", "--events",
                                   "second.jsonl"})
                   .status);
  const auto second = read_events(dir.file("second.jsonl"), "mqtt_delivery");
  ASSERT_EQ(1u, second.size());
  EXPECT_EQ(0, second[0]["pending"].asInt());
  EXPECT_EQ(std::stoi(rows[0][0]) + 2, second[0]["acknowledged"].asInt());
}

INSTANTIATE_TEST_SUITE_P(Protocols, NorthboundCredentials, both_protocols(), ByName());

// Under MQTT 5 the connection, made by a blocking call, opens the socket
// and begins the handshake on the connection's own thread too.
class NorthboundTls : public CaseTest<ProtocolCase> {};

TEST_P(NorthboundTls, TheBrokersCertificateAndHostNameAreVerified) {
  const Certificates certificates(dir);
  ASSERT_TRUE(certificates.made) << read_file(dir.file("openssl.log"));
  Broker broker(dir, certificates.listener(dir));
  broker.start();
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0"});
  const auto run_with = [&](const std::string& host, const std::string& ca,
                            const std::string& name) {
    Json::Value config = publishing_config(instrument.port(), host, broker.port(), c);
    config["mqtt"]["tls"]["ca_file"] = dir.file(ca);
    config["history_db"] = name + ".db";
    write_json(dir.file(name + ".json"), config);
    const auto finished = run_collector(dir, {"run", "--config", name + ".json", "--rounds", "3",
                                              "--events", name + ".jsonl", "--no-color"});
    EXPECT_EQ(0, finished.status) << finished.output;
    const auto delivery = read_events(dir.file(name + ".jsonl"), "mqtt_delivery");
    EXPECT_EQ(1u, delivery.size()) << finished.output;
    return std::make_pair(finished.output, delivery.empty() ? Json::Value() : delivery[0]);
  };

  const auto [trusted, delivered] = run_with("localhost", "ca.pem", "trusted");
  EXPECT_EQ(3, delivered["acknowledged"].asInt()) << trusted;
  EXPECT_EQ(0, delivered["pending"].asInt()) << trusted;

  // Told apart as far as the library's errors say which: mosquitto checks
  // the host name itself, OpenSSL says only that the chain did not verify.
  for (const auto& [host, ca, name, why] :
       {std::tuple<std::string, std::string, std::string, std::string>{
            "localhost", "other.pem", "unknown-ca",
            "the broker's certificate does not verify against tls.ca_file ("},
        {"127.0.0.1", "ca.pem", "wrong-name",
         "the broker's certificate does not name 127.0.0.1: host name verification failed ("}}) {
    const auto [output, refused] = run_with(host, ca, name);
    EXPECT_EQ(0, refused["acknowledged"].asInt()) << name << "\n" << output;
    EXPECT_EQ(3, refused["pending"].asInt()) << name;
    EXPECT_EQ(1u, count_lines_with(output, "certificate verify failed")) << name << "\n" << output;
    EXPECT_EQ(1u, count_lines_with(output, "cannot connect: " + why)) << name << "\n" << output;
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, NorthboundTls, both_protocols(), ByName());

}  // namespace
}  // namespace e2e
