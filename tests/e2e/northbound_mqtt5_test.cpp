// What MQTT 5 adds to the collector's delivery, against a real mosquitto
// started here: a round the broker's ACL refuses (PUBACK 135) is neither
// delivered nor lost, and arrives once the ACL lets it; a broker that
// closes the connection with a reason (the dynamic-security plug-in's
// administrative kick) is told with the reason; the round messages carry
// mqtt.message_expiry_s, which the broker honours for a session that is
// away.
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "tests/e2e/support/broker.h"
#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 931;
const std::string kRounds = "tmd/931/round";
constexpr const char* kPassword = "c0rrect-h0rse";

Json::Value mqtt5_config(const TempDir& dir, int instrument_port, int broker_port) {
  mkdir(dir.file("ini").c_str(), 0755);
  write_file(dir.file("ini/931.yaml"), "AI:\n  通道1温度1: 0401001001,Joint A\n");
  Json::Value device = device_config(kDataId, 1);
  // An alarm at every round.
  device["thresholds"]["0406001011"]["high"] = -100;
  Json::Value config = collector_config({tcp_line(instrument_port, {device}, 0.05)});
  config["mqtt"]["host"] = "127.0.0.1";
  config["mqtt"]["port"] = broker_port;
  config["mqtt"]["protocol"] = "5";
  config["mqtt"]["drain_s"] = 5;
  return config;
}

// The collector's user "tmd", with its password in collector.secret.
void use_credentials(const TempDir& dir, Json::Value& config) {
  config["mqtt"]["username"] = "tmd";
  config["mqtt"]["password_file"] = "collector.secret";
  write_file(dir.file("collector.secret"), std::string(kPassword) + "\n");
  chmod(dir.file("collector.secret").c_str(), 0600);
}

std::unique_ptr<Process> start_collector(const TempDir& dir) {
  return std::make_unique<Process>(
      std::vector<std::string>{collector_binary(), "run", "--config", "config.json", "--events",
                               "events.jsonl", "--no-color"},
      dir.file("collector.log"), dir.path());
}

std::vector<Json::Value> connection_events(const TempDir& dir) {
  return read_events(dir.file("events.jsonl"), "mqtt");
}

std::size_t stored_rows(const TempDir& dir) {
  return std::stoul(query_rows(dir.file("history.db"), "SELECT COUNT(*) FROM history")[0][0]);
}

// Anonymous clients (the subscriber) read everything; the collector's user
// may write nothing, then everything.
void write_acl(const TempDir& dir, bool allowed) {
  write_file(dir.file("broker.acl"),
             std::string("topic read tmd/#\nuser tmd\n") + (allowed ? "topic write tmd/#\n" : ""));
}

TEST(NorthboundMqtt5Refusal, ARoundTheBrokerRefusesIsNotDeliveredAndArrivesOnceAllowed) {
  TempDir dir;
  ASSERT_EQ(0,
            run(dir, {"mosquitto_passwd", "-b", "-c", dir.file("broker.passwd"), "tmd", kPassword},
                "passwd.log", 10s)
                .status);
  chmod(dir.file("broker.passwd").c_str(), 0600);
  write_acl(dir, false);
  // Mosquitto's own queue limit: with none (0), mosquitto 2.0.11 also
  // closes the connection after each publish it refuses.
  Broker broker(dir, {"password_file " + dir.file("broker.passwd"), "allow_anonymous true",
                      "acl_file " + dir.file("broker.acl"), "max_queued_messages 1000"});
  broker.start();
  Subscriber subscriber(dir, broker, "tmd/#");
  subscriber.register_session();
  subscriber.start();
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0"});
  Json::Value config = mqtt5_config(dir, instrument.port(), broker.port());
  use_credentials(dir, config);
  write_json(dir.file("config.json"), config);

  const auto collector = start_collector(dir);
  const std::string refused =
      "delivery refused: the broker refused a message on " + kRounds +
      ", which is sent again on the next connection (reason 135: Not authorized)";
  const auto log = [&] { return read_file(dir.file("collector.log")); };
  ASSERT_TRUE(wait_until([&] { return count_lines_with(log(), refused) == 1; }, 10s)) << log();
  const auto refused_at = broker.log().size();
  std::this_thread::sleep_for(2s);
  // Sent again after the back-off, not in a tight loop, and told once.
  EXPECT_GE(6u, count_lines_with(broker.log().substr(refused_at), "New client connected"))
      << broker.log();
  EXPECT_EQ(1u, count_lines_with(log(), "delivery refused: ")) << log();
  // Its refused status is told once too, and holds nothing up.
  EXPECT_EQ(1u, count_lines_with(log(), "the broker refused the status on tmd/status/")) << log();
  const auto marks = query_rows(dir.file("history.db"),
                                "SELECT delivered_seq FROM outbox_marks WHERE stream = 'round'");
  EXPECT_TRUE(marks.empty() || marks[0][0] == "0") << marks[0][0];
  EXPECT_TRUE(rounds_of(subscriber.received(), kRounds).seqs.empty());
  // resend's client is refused the same.
  const auto resent = run_collector(dir, {"resend", "--config", "config.json", "--data-id", "931",
                                          "--from-seq", "1", "--to-seq", "3"});
  EXPECT_EQ(1, resent.status) << resent.output;
  EXPECT_EQ(1u, count_lines_with(resent.output,
                                 "the broker refused 3 of them (reason 135: Not authorized); 0 "
                                 "of 3 rounds acknowledged"))
      << resent.output;

  write_acl(dir, true);
  broker.reload();
  ASSERT_TRUE(wait_until(
      [&] { return rounds_of(subscriber.received(), kRounds).seqs.size() >= stored_rows(dir); },
      20s))
      << log();
  collector->send(SIGTERM);
  ASSERT_EQ(0, collector->wait(20s).value_or(-1)) << log();

  // Every round, the refused ones among them, from the first seq on.
  const Delivery delivered = rounds_of(subscriber.received(), kRounds);
  EXPECT_FALSE(delivered.out_of_order);
  ASSERT_FALSE(delivered.seqs.empty());
  EXPECT_EQ(1, delivered.seqs.front());
  EXPECT_EQ(stored_rows(dir), delivered.seqs.size());
  const auto told = connection_events(dir);
  const auto refusal = std::find_if(told.begin(), told.end(), [](const Json::Value& event) {
    return event["reason"].asString().rfind("delivery refused: ", 0) == 0;
  });
  ASSERT_NE(told.end(), refusal) << log();
  EXPECT_EQ(135, (*refusal)["reason_code"].asInt());
  EXPECT_EQ("Not authorized", (*refusal)["reason_string"].asString());
  const auto delivery = read_events(dir.file("events.jsonl"), "mqtt_delivery");
  ASSERT_EQ(1u, delivery.size());
  EXPECT_LE(1, delivery[0]["refused"].asInt64());
  EXPECT_EQ(0, delivery[0]["pending"].asInt64());
  std::cout << "refused rounds: stored " << stored_rows(dir) << ", refused "
            << delivery[0]["refused"].asInt64() << " times, received " << delivered.seqs.size()
            << " from seq 1, duplicates " << delivered.duplicates << std::endl;
}

// Where Debian puts mosquitto's dynamic-security plug-in for this machine.
std::string dynamic_security_plugin() {
  glob_t found{};
  std::string path;
  if (glob("/usr/lib/*/mosquitto_dynamic_security.so", 0, nullptr, &found) == 0) {
    path = found.gl_pathv[0];
  }
  globfree(&found);
  return path;
}

// The dynamic-security plug-in kicks a client it disables: MQTT 5's
// DISCONNECT with reason code 152, then CONNACK 135 while it stays so.
TEST(NorthboundMqtt5Disconnect, TheBrokersReasonIsToldWithTheLostConnection) {
  TempDir dir;
  const std::string plugin = dynamic_security_plugin();
  ASSERT_FALSE(plugin.empty()) << "mosquitto's dynamic-security plug-in is not installed";
  const std::string state = dir.file("dynsec.json");
  ASSERT_EQ(0, run(dir, {"mosquitto_ctrl", "dynsec", "init", state, "admin", "adminpw"},
                   "dynsec-init.log", 10s)
                   .status);
  Broker broker(dir,
                {"plugin " + plugin, "plugin_opt_config_file " + state, "allow_anonymous false"});
  broker.start();
  const auto dynsec = [&](std::vector<std::string> args) {
    args.insert(args.begin(),
                {"mosquitto_ctrl", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-u",
                 "admin", "-P", "adminpw", "dynsec"});
    return run(dir, args, "dynsec.log", 10s).status;
  };
  ASSERT_EQ(0, dynsec({"createClient", "tmd", "-p", kPassword}));
  ASSERT_EQ(0, dynsec({"createRole", "publisher"}));
  ASSERT_EQ(0, dynsec({"addRoleACL", "publisher", "publishClientSend", "tmd/#", "allow"}));
  ASSERT_EQ(0, dynsec({"addClientRole", "tmd", "publisher"}));
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0"});
  Json::Value config = mqtt5_config(dir, instrument.port(), broker.port());
  // A round every 5 s, none of them published as the kick comes:
  // libmosquitto 2.0.11 loses (never frees) a PUBLISH packet made just
  // before it reads the broker's DISCONNECT, which the address sanitizer
  // reports as the collector's leak.
  config["lines"][0]["interval_s"] = 5;
  use_credentials(dir, config);
  write_json(dir.file("config.json"), config);

  const auto collector = start_collector(dir);
  const auto connected = [&] {
    std::size_t count = 0;
    for (const auto& event : connection_events(dir)) count += event["connected"].asBool();
    return count;
  };
  const auto log = [&] { return read_file(dir.file("collector.log")); };
  ASSERT_TRUE(wait_until([&] { return connected() == 1; }, 10s)) << log();
  // The first round's alarm, published last, has reached the broker.
  ASSERT_TRUE(
      wait_until([&] { return count_lines_with(broker.log(), "'tmd/931/alarm'") >= 1; }, 10s))
      << broker.log();
  ASSERT_EQ(0, dynsec({"disableClient", "tmd"}));
  const std::string lost =
      "connection lost: the broker closed the connection (reason 152: Administrative action)";
  const std::string refused =
      "connection refused: not authorised by the broker (reason 135: Not authorized)";
  ASSERT_TRUE(wait_until(
      [&] { return count_lines_with(log(), lost) == 1 && count_lines_with(log(), refused) == 1; },
      10s))
      << log();
  ASSERT_EQ(0, dynsec({"enableClient", "tmd"}));
  ASSERT_TRUE(wait_until([&] { return connected() == 2; }, 15s)) << log();
  collector->send(SIGTERM);
  ASSERT_EQ(0, collector->wait(20s).value_or(-1)) << log();

  std::vector<std::pair<int, std::string>> reasons;
  for (const auto& event : connection_events(dir)) {
    if (event.isMember("reason_code")) {
      reasons.emplace_back(event["reason_code"].asInt(), event["reason_string"].asString());
    }
  }
  EXPECT_EQ((std::vector<std::pair<int, std::string>>{{152, "Administrative action"},
                                                      {135, "Not authorized"}}),
            reasons);
}

// One line a message: "TOPIC EXPIRY", the expiry empty on a message
// without one; by stream.
std::map<std::string, std::vector<std::string>> expiries_by_stream(const std::string& output) {
  std::map<std::string, std::vector<std::string>> expiries;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos || line.rfind("tmd/", 0) != 0) continue;
    // "tmd/status/<client id>", or "tmd/<data id>/<stream>".
    const std::string topic = line.substr(0, space);
    const std::string stream =
        topic.rfind("tmd/status/", 0) == 0 ? "status" : topic.substr(topic.rfind('/') + 1);
    expiries[stream].push_back(line.substr(space + 1));
  }
  return expiries;
}

// mosquitto_sub's MQTT 5 session: kept by the broker for an hour once it
// leaves, printing each message's topic and remaining Message Expiry
// Interval.
std::vector<std::string> watcher(const Broker& broker, std::vector<std::string> more) {
  std::vector<std::string> args{"mosquitto_sub",
                                "-V",
                                "5",
                                "-h",
                                "127.0.0.1",
                                "-p",
                                std::to_string(broker.port()),
                                "-i",
                                "tmd-test-watcher",
                                "-c",
                                "-x",
                                "3600",
                                "-q",
                                "1",
                                "-t",
                                "tmd/#"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(NorthboundMqtt5Expiry, RoundsCarryTheMessageExpiryAndExpireAtTheBroker) {
  TempDir dir;
  Broker broker(dir);
  broker.start();
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0"});
  ASSERT_EQ(0, run(dir, watcher(broker, {"-E"}), "watcher-session.log", 10s).status);
  Json::Value config = mqtt5_config(dir, instrument.port(), broker.port());

  // Published while the watcher is away: its rounds expire at the broker
  // a second later; its alarms and the status carry no expiry.
  config["mqtt"]["message_expiry_s"] = 1;
  write_json(dir.file("config.json"), config);
  const auto away = run_collector(dir, {"run", "--config", "config.json", "--rounds", "3"});
  ASSERT_EQ(0, away.status) << away.output;
  std::this_thread::sleep_for(2500ms);
  auto queued = expiries_by_stream(
      run(dir, watcher(broker, {"-F", "%t %E", "-W", "2"}), "queued.log", 10s).output);
  EXPECT_EQ(0u, queued.count("round")) << read_file(dir.file("queued.log"));
  ASSERT_LE(3u, queued["alarm"].size()) << read_file(dir.file("queued.log"));
  for (const auto& expiry : queued["alarm"]) EXPECT_EQ("", expiry);

  // Published while it is there: each round with what is left of an hour.
  config["mqtt"]["message_expiry_s"] = 3600;
  write_json(dir.file("config.json"), config);
  Process watching(watcher(broker, {"-F", "%t %E"}), dir.file("watching.log"));
  ASSERT_TRUE(wait_until(
      [&] { return count_lines_with(broker.log(), "tmd-test-watcher (p5, ") == 3; }, 10s));
  ASSERT_EQ(0, run_collector(dir, {"run", "--config", "config.json", "--rounds", "2"}).status);
  ASSERT_TRUE(wait_until(
      [&] { return expiries_by_stream(read_file(dir.file("watching.log")))["round"].size() >= 2; },
      10s))
      << read_file(dir.file("watching.log"));
  watching.send(SIGTERM);
  watching.wait(5s);
  const auto live = expiries_by_stream(read_file(dir.file("watching.log")));
  for (const auto& expiry : live.at("round")) {
    EXPECT_GE(3600, std::stoi(expiry));
    EXPECT_LE(3595, std::stoi(expiry));
  }
  for (const auto& stream : {"alarm", "status"}) {
    ASSERT_TRUE(live.count(stream) != 0) << stream;
    for (const auto& expiry : live.at(stream)) EXPECT_EQ("", expiry) << stream;
  }
  std::cout << "message expiry: 3 rounds expired at the broker while the watcher was away, "
            << queued.at("alarm").size() << " alarms kept; " << live.at("round").size()
            << " rounds received with " << live.at("round").front() << " s left" << std::endl;
}

// With mqtt.commands the session is persistent: under MQTT 5 the broker
// keeps it for mqtt.session_expiry_s once the collector is gone, and no
// longer.
TEST(NorthboundMqtt5Session, LastsTheSessionExpiryOnceTheCollectorIsGone) {
  TempDir dir;
  Broker broker(dir);
  broker.start();
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0"});
  Json::Value config = mqtt5_config(dir, instrument.port(), broker.port());
  config["mqtt"]["client_id"] = "tmd-test-collector";
  config["mqtt"]["commands"]["write"]["allow"].append(Json::Value(Json::arrayValue));
  config["mqtt"]["commands"]["write"]["allow"][0].append(0x0101);
  config["mqtt"]["commands"]["write"]["allow"][0].append(0x010A);
  const auto run_once = [&](int session_expiry_s) {
    config["mqtt"]["session_expiry_s"] = session_expiry_s;
    write_json(dir.file("config.json"), config);
    const auto done = run_collector(dir, {"run", "--config", "config.json", "--rounds", "1"});
    EXPECT_EQ(0, done.status) << done.output;
  };
  const auto sessions_found = [&] {
    return count_lines_with(broker.log(), "Sending CONNACK to tmd-test-collector (1, 0)");
  };
  run_once(1);
  std::this_thread::sleep_for(2s);
  // Gone a second after the first run; kept for an hour after the second.
  run_once(3600);
  EXPECT_EQ(0u, sessions_found()) << broker.log();
  std::this_thread::sleep_for(2s);
  run_once(3600);
  EXPECT_EQ(1u, sessions_found()) << broker.log();
  EXPECT_EQ(3u, count_lines_with(broker.log(), "as tmd-test-collector (p5, c0, ")) << broker.log();
}

}  // namespace
}  // namespace e2e
