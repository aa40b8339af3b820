// The broker out of reach, its client id taken, or frozen, as an operator
// meets them: a stop while the broker cannot be reached ends within
// drain_s and half a second, whatever holds the connection up; two
// collectors with one client id, which knock each other off, each say so
// once; a broker that stops answering is given up within 2 x keepalive_s,
// while it is still frozen. Each case starts its own mosquitto, or a
// socket that stands for a broker, on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <iostream>
#include <thread>

#include "tests/e2e/support/broker.h"
#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDataId = 921;
constexpr double kDrainS = 1;

double seconds_since(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

Json::Value publishing_config(int instrument_port, const Json::Value& mqtt) {
  Json::Value config =
      collector_config({tcp_line(instrument_port, {device_config(kDataId, 1)}, 0.05)});
  config["mqtt"] = mqtt;
  return config;
}

std::unique_ptr<Process> start_collector(const TempDir& dir, const std::string& name,
                                         const std::vector<std::string>& env = {}) {
  return std::make_unique<Process>(
      std::vector<std::string>{collector_binary(), "run", "--config", name + ".json", "--events",
                               name + ".jsonl", "--no-color"},
      dir.file(name + ".log"), dir.path(), env);
}

std::size_t stored_rows(const TempDir& dir, const std::string& db) {
  return std::stoul(query_rows(dir.file(db), "SELECT COUNT(*) FROM history")[0][0]);
}

enum class Away {
  // Refused at once; the back-off waits longer each time.
  kNothingListens,
  // The resolver says so at once.
  kNameDoesNotResolve,
  // The same name with a name server out of reach: the lookup never ends.
  kResolverDoesNotAnswer,
  // A listener whose backlog is full drops the connection's SYNs.
  kSynsDropped,
  // A listener that never reads: the TLS handshake never ends.
  kHandshakeUnanswered,
  // The handshake refused by a broker that speaks plain MQTT.
  kTlsToAPlainBroker,
  // A TLS broker that drops a plain client.
  kPlainToATlsBroker,
};

struct AwayCase : NamedCase {
  Away away;
  // MQTT 5's connection, which libmosquitto makes by a blocking call, for
  // the cases where that call waits: for the resolver, the SYNs' answer,
  // the handshake.
  const char* protocol = nullptr;
};

// What stands for the broker, and the collector's "mqtt" object for it.
class Unreachable {
 public:
  Unreachable(const TempDir& dir, Away away, const char* protocol) {
    if (away == Away::kHandshakeUnanswered || away == Away::kTlsToAPlainBroker ||
        away == Away::kPlainToATlsBroker) {
      certificates_.emplace(dir);
    }
    mqtt_["host"] = "127.0.0.1";
    mqtt_["port"] = port_.port();
    mqtt_["drain_s"] = kDrainS;
    if (protocol != nullptr) mqtt_["protocol"] = protocol;
    switch (away) {
      case Away::kNothingListens:
        break;
      case Away::kNameDoesNotResolve:
      case Away::kResolverDoesNotAnswer:
        mqtt_["host"] = "broker.invalid";
        break;
      case Away::kSynsDropped:
        fill_backlog();
        break;
      case Away::kHandshakeUnanswered:
        listen(port_.fd(), 8);
        use_tls(dir);
        break;
      case Away::kTlsToAPlainBroker:
        broker_.emplace(dir);
        use_tls(dir);
        break;
      case Away::kPlainToATlsBroker:
        broker_.emplace(dir, certificates_->listener(dir));
        break;
    }
    if (broker_) {
      broker_->start();
      mqtt_["port"] = broker_->port();
    }
  }
  ~Unreachable() {
    for (const int filler : fillers_) close(filler);
  }
  bool ready() const { return !certificates_ || certificates_->made; }
  const Json::Value& mqtt() const { return mqtt_; }

 private:
  void use_tls(const TempDir& dir) {
    mqtt_["host"] = "localhost";
    mqtt_["tls"]["ca_file"] = dir.file("ca.pem");
  }
  // Linux keeps one connection waiting on a backlog of 0, and drops the
  // SYNs of the next ones while nobody accepts.
  void fill_backlog() {
    listen(port_.fd(), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_.port()));
    for (int i = 0; i < 2; ++i) {
      fillers_.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      connect(fillers_.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
  }

  std::optional<Certificates> certificates_;
  LoopbackPort port_;
  std::optional<Broker> broker_;
  std::vector<int> fillers_;
  Json::Value mqtt_;
};

class NorthboundStop : public CaseTest<AwayCase> {};

TEST_P(NorthboundStop, EndsWithinDrainWhileTheBrokerCannotBeReached) {
  const Unreachable broker(dir, c.away, c.protocol);
  ASSERT_TRUE(broker.ready()) << read_file(dir.file("openssl.log"));
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0"});
  write_json(dir.file("away.json"), publishing_config(instrument.port(), broker.mqtt()));
  std::vector<std::string> env;
  if (c.away == Away::kResolverDoesNotAnswer) {
    env.push_back(std::string("LD_PRELOAD=") + TMD_STALLED_RESOLVER_LIBRARY);
  }
  const auto collector = start_collector(dir, "away", env);
  // Attempts refused at once are 0.2, 0.4, 0.8 and 1.6 s apart: by now the
  // back-off waits 3.2 s.
  std::this_thread::sleep_for(4s);
  const auto stopped = Clock::now();
  collector->send(SIGTERM);
  const auto status = collector->wait(10s);
  const double took = seconds_since(stopped);
  const std::string log = read_file(dir.file("away.log"));
  ASSERT_EQ(0, status.value_or(-1)) << log;
  EXPECT_LT(took, kDrainS + 0.5) << log;
  std::cout << c.name << ": stopped in " << took << " s" << std::endl;
  // What was stored waits for the next run.
  const auto delivery = read_events(dir.file("away.jsonl"), "mqtt_delivery");
  ASSERT_EQ(1u, delivery.size()) << log;
  EXPECT_EQ(0, delivery[0]["acknowledged"].asInt64());
  EXPECT_EQ(static_cast<std::int64_t>(stored_rows(dir, "history.db")),
            delivery[0]["pending"].asInt64());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NorthboundStop,
    ::testing::Values(AwayCase{{"NothingListens"}, Away::kNothingListens},
                      AwayCase{{"NameDoesNotResolve"}, Away::kNameDoesNotResolve},
                      AwayCase{{"ResolverDoesNotAnswer"}, Away::kResolverDoesNotAnswer},
                      AwayCase{{"SynsDropped"}, Away::kSynsDropped},
                      AwayCase{{"HandshakeUnanswered"}, Away::kHandshakeUnanswered},
                      AwayCase{{"TlsToAPlainBroker"}, Away::kTlsToAPlainBroker},
                      AwayCase{{"PlainToATlsBroker"}, Away::kPlainToATlsBroker},
                      AwayCase{{"ResolverDoesNotAnswerMqtt5"}, Away::kResolverDoesNotAnswer, "5"},
                      AwayCase{{"SynsDroppedMqtt5"}, Away::kSynsDropped, "5"},
                      AwayCase{{"HandshakeUnansweredMqtt5"}, Away::kHandshakeUnanswered, "5"}),
    ByName());

// Mosquitto closes the older of two connections with one client id, and
// says nothing of why; collectors configured alike knock each other off
// over and over. Each says once that another client may use its id, and
// then no more of the connections made and lost.
class NorthboundClientId : public CaseTest<ProtocolCase> {};

// Under MQTT 5 too: mosquitto 2.0 sends no DISCONNECT with "Session taken
// over" first.
TEST_P(NorthboundClientId, TwoCollectorsWithOneClientIdAreToldAsThatOnce) {
  Broker broker(dir);
  broker.start();
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0"});
  const std::vector<std::string> names{"first", "second"};
  std::vector<std::unique_ptr<Process>> collectors;
  for (const std::string& name : names) {
    Json::Value mqtt;
    mqtt["host"] = "127.0.0.1";
    mqtt["port"] = broker.port();
    mqtt["client_id"] = "tmd-shared";
    mqtt["drain_s"] = kDrainS;
    use_protocol(mqtt, c);
    Json::Value config = publishing_config(instrument.port(), mqtt);
    config["history_db"] = name + ".db";
    write_json(dir.file(name + ".json"), config);
    collectors.push_back(start_collector(dir, name));
  }
  const std::string taken = "another client may be using client id tmd-shared";
  const auto told = [&](const std::string& name) {
    return count_lines_with(read_file(dir.file(name + ".log")), taken);
  };
  EXPECT_TRUE(wait_until([&] { return told("first") > 0 && told("second") > 0; }, 15s))
      << read_file(dir.file("first.log")) << read_file(dir.file("second.log"));
  // They go on knocking each other off meanwhile.
  std::this_thread::sleep_for(3s);
  for (const auto& collector : collectors) {
    collector->send(SIGTERM);
    EXPECT_EQ(0, collector->wait(10s).value_or(-1));
  }
  for (const std::string& name : names) {
    const std::string log = read_file(dir.file(name + ".log"));
    EXPECT_EQ(1u, told(name)) << log;
    EXPECT_GE(6u, count_lines_with(log, "tmd-collector: mqtt 127.0.0.1:")) << log;
    std::size_t events = 0;
    for (const auto& event : read_events(dir.file(name + ".jsonl"), "mqtt")) {
      if (event["reason"].asString().find(taken) != std::string::npos) ++events;
    }
    EXPECT_EQ(1u, events) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, NorthboundClientId, both_protocols(), ByName());

// libmosquitto counts its keepalive in whole seconds of the monotonic
// clock, on which the test and the collector agree: a broker frozen just
// after one begins is given up by the library's keepalive alone past
// 2 x keepalive_s.
void wait_until_a_second_has_just_begun() {
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_nsec >= 30'000'000 && now.tv_nsec < 60'000'000) return;
    std::this_thread::sleep_for(2ms);
  }
}

std::size_t connection_events(const TempDir& dir, bool connected) {
  std::size_t count = 0;
  for (const auto& event : read_events(dir.file("frozen.jsonl"), "mqtt")) {
    if (event["connected"].asBool() == connected) ++count;
  }
  return count;
}

// A frozen broker (SIGSTOP) keeps its connections open and answers
// nothing: the collector gives its connection up within 2 x keepalive_s,
// while the broker is still frozen, and connects again once it is back.
TEST(NorthboundFrozenBroker, IsGivenUpWithinTwiceTheKeepalive) {
  constexpr int kKeepaliveS = 5;
  TempDir dir;
  Broker broker(dir);
  broker.start();
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0"});
  Json::Value mqtt;
  mqtt["host"] = "127.0.0.1";
  mqtt["port"] = broker.port();
  mqtt["keepalive_s"] = kKeepaliveS;
  mqtt["drain_s"] = kDrainS;
  write_json(dir.file("frozen.json"), publishing_config(instrument.port(), mqtt));
  const auto collector = start_collector(dir, "frozen");
  ASSERT_TRUE(wait_until([&] { return connection_events(dir, true) == 1; }, 10s))
      << read_file(dir.file("frozen.log"));
  std::this_thread::sleep_for(1s);

  wait_until_a_second_has_just_begun();
  broker.freeze();
  const auto frozen = Clock::now();
  const bool noticed = wait_until([&] { return connection_events(dir, false) == 1; }, 15s);
  const double took = seconds_since(frozen);
  broker.thaw();
  ASSERT_TRUE(noticed) << read_file(dir.file("frozen.log"));
  std::cout << "a frozen broker given up after " << took << " s" << std::endl;
  // The client's own timer: 2 x keepalive_s - 1 s without a word.
  EXPECT_LT(took, 2 * kKeepaliveS);
  EXPECT_EQ(1u, count_lines_with(read_file(dir.file("frozen.log")),
                                 "connection lost: no answer from the broker for 9 s"))
      << read_file(dir.file("frozen.log"));

  EXPECT_TRUE(wait_until([&] { return connection_events(dir, true) == 2; }, 20s))
      << read_file(dir.file("frozen.log"));
  collector->send(SIGTERM);
  EXPECT_EQ(0, collector->wait(10s).value_or(-1));
}

}  // namespace
}  // namespace e2e
