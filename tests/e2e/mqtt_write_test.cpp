// Register writes asked for over MQTT, end to end: a real broker
// (mosquitto with a password file and the README's ACL, persistence on in
// the test's directory), the simulator counting the writes it is sent, and
// the collector. Each case prints what was sent and what arrived.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <iostream>

#include "collector/common/record.h"
#include "collector/northbound/write_request.h"
#include "tests/e2e/support/broker.h"
#include "tests/e2e/support/e2e.h"
#include "tests/e2e/support/history_files.h"

namespace e2e {
namespace {

// The topics below spell this number out, so all three have to change together.
constexpr std::uint32_t kDataId = 301;
const std::string kWrite = "tmd/301/write";
const std::string kResults = "tmd/301/write/result";
constexpr const char* kCollectorPassword = "c0llect0r";
constexpr const char* kOperatorPassword = "0perat0r";
constexpr const char* kIntruderPassword = "intrud3r";

// As the README shows it: the collector publishes and reads its own
// topics, one user alone may ask for writes.
constexpr const char* kAcl =
    "user tmd\n"
    "topic write tmd/+/round\n"
    "topic write tmd/+/alarm\n"
    "topic write tmd/+/report\n"
    "topic write tmd/+/unit\n"
    "topic write tmd/+/write/result\n"
    "topic write tmd/status/#\n"
    "topic read tmd/+/write\n"
    "\n"
    "user operator\n"
    "topic write tmd/+/write\n"
    "topic read tmd/+/write/result\n"
    "\n"
    "user intruder\n"
    "topic read tmd/+/write/result\n";

// Whole seconds in UTC with a Z. The text takes 20 characters and its terminator, well inside the
// buffer.
std::string iso_utc(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// A negative argument gives a time in the past: now_iso(-31) is just beyond the 30 s the collector
// is configured with.
std::string now_iso(long seconds_from_now = 0) {
  return iso_utc(std::time(nullptr) + seconds_from_now);
}

// The id and the time go in without escaping, so they must not hold quotes, backslashes or control
// characters. Payloads that are meant to be malformed are written out by hand in their tests.
std::string request(const std::string& id, int address, int value, const std::string& time) {
  return R"({"id":")" + id + R"(","register":)" + std::to_string(address) + R"(,"value":)" +
         std::to_string(value) + R"(,"time":")" + time + R"("})";
}

// Writes the password and ACL files into the test's directory and returns the configuration lines
// that point the broker at them. The directory must exist by then, and the files must be there
// before the broker starts.
std::vector<std::string> broker_lines(const TempDir& dir) {
  const std::string passwords = dir.file("broker.passwd");
  for (const auto& [user, password] :
       {std::pair<const char*, const char*>{"tmd", kCollectorPassword},
        {"operator", kOperatorPassword},
        {"intruder", kIntruderPassword}}) {
    std::vector<std::string> args{"mosquitto_passwd", "-b", passwords, user, password};
    // -c creates the password file and would overwrite one that is there, so it is passed for the
    // first user only; with it each time, only the last user would be left. It goes in right after
    // the program's name, ahead of the file argument.
    if (access(passwords.c_str(), F_OK) != 0) args.insert(args.begin() + 1, "-c");
    run(dir, args, "passwd.log", 10s);
  }
  chmod(passwords.c_str(), 0600);
  write_file(dir.file("broker.acl"), kAcl);
  chmod(dir.file("broker.acl").c_str(), 0600);
  // With anonymous clients shut out, each connection has a user name for the ACL to judge.
  return {"password_file " + passwords, "acl_file " + dir.file("broker.acl"),
          "allow_anonymous false"};
}

// One device on the simulator, its channel 1 writable, under the MQTT
// version of the case.
class MqttWrites : public ::testing::TestWithParam<const char*> {
 protected:
  // Prepares everything but the collector, which each test starts itself, some only after changing
  // what it will find. The broker's port is already needed for the configuration, before the
  // broker is started, and the broker has to be up before the subscriber can register its session
  // with it.
  MqttWrites()
      : instrument(dir, {"--tcp", "127.0.0.1:0", "--hold", "--verbose"}),
        broker(dir, broker_lines(dir)),
        results(dir, broker, kResults, {"-u", "operator", "-P", kOperatorPassword}) {
    config = collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)}, 0.2)});
    config["mqtt"]["host"] = "127.0.0.1";
    config["mqtt"]["port"] = broker.port();
    config["mqtt"]["client_id"] = "tmd-test-collector";
    config["mqtt"]["username"] = "tmd";
    config["mqtt"]["password_file"] = "collector.secret";
    config["mqtt"]["drain_s"] = 2;
    config["mqtt"]["protocol"] = GetParam();
    // Builds [[257, 266]], a list with one range. The tests write to 0x0105 to 0x0109, inside it;
    // 0x0201, which is 513, is the address outside it.
    config["mqtt"]["commands"]["write"]["allow"].append(Json::Value(Json::arrayValue));
    config["mqtt"]["commands"]["write"]["allow"][0].append(0x0101);
    config["mqtt"]["commands"]["write"]["allow"][0].append(0x010A);
    config["mqtt"]["commands"]["max_age_s"] = 30;
    write_json(dir.file("config.json"), config);
    // The configuration names this file without a directory; the collector is started in the
    // test's directory, so it is found there.
    write_file(dir.file("collector.secret"), std::string(kCollectorPassword) + "\n");
    chmod(dir.file("collector.secret").c_str(), 0600);
    broker.start();
    results.register_session();
    results.start();
  }
  // A failed ASSERT leaves the test early with the collector still running. It is stopped here,
  // and its exit status checked, while the broker and the simulator are still up. After a stop in
  // the test itself the optional is empty and this does nothing.
  ~MqttWrites() override {
    if (collector) stop_collector();
  }

  // Starts run number `runs` with a log and an events file of its own, and returns once the broker
  // has logged its subscription, so that a request published next finds a subscriber. An ASSERT
  // that fails in here ends this function, not the calling test.
  void start_collector(const std::vector<std::string>& env = {}) {
    const std::string name = "run-" + std::to_string(++runs);
    collector.emplace(std::vector<std::string>{collector_binary(), "run", "--config", "config.json",
                                               "--events", name + ".jsonl", "--no-color"},
                      dir.file(name + ".log"), dir.path(), env);
    const std::string subscribed = "tmd-test-collector 1 " + kWrite;
    ASSERT_TRUE(wait_until(
        [&] {
          // The broker's log goes on from run to run, so the second run must wait for a second
          // such line; looking for just one would let it through on the first run's.
          return count_lines_with(broker.log(), subscribed) >= static_cast<std::size_t>(runs);
        },
        10s))
        << broker.log() << collector_log();
  }
  // A run that leaves its session at the broker: stopped once it has
  // stored a round, so that it ends as a run that measured something.
  void run_once_to_make_the_session() {
    start_collector();
    const std::string rows = "SELECT COUNT(*) FROM history";
    // COUNT(*) gives one row even for an empty table, so the first cell can be read without asking
    // whether there is a row.
    ASSERT_TRUE(wait_until(
        [&] { return query_rows(dir.file("history.db"), rows).at(0).at(0) != "0"; }, 10s))
        << collector_log();
    stop_collector();
  }
  // Needs a running collector. One that does not end within 20 s counts as status -1 and fails
  // like any other nonzero exit. Emptying the optional afterwards tells the destructor that
  // nothing is left to stop.
  void stop_collector() {
    collector->send(SIGTERM);
    EXPECT_EQ(0, collector->wait(20s).value_or(-1)) << collector_log();
    collector.reset();
  }
  // The log of the latest run; it can still be read after that run was stopped, as `runs` only
  // moves at a start.
  std::string collector_log() const {
    return read_file(dir.file("run-" + std::to_string(runs) + ".log"));
  }

  // At QoS 1 mosquitto_pub waits for the broker's acknowledgement, so on return the broker has
  // dealt with the message, and requests published one after another reach it in that order.
  void publish(const std::string& payload, const std::string& user = "operator",
               const char* password = kOperatorPassword, const std::string& topic = kWrite) {
    const auto published =
        run(dir,
            {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-u", user,
             "-P", password, "-q", "1", "-t", topic, "-m", payload},
            "publisher.log", 10s);
    // Success does not prove the message was let through: under MQTT 3.1.1, the publisher's
    // default, an acknowledgement cannot say that the ACL denied it. The intruder's request passes
    // here too.
    ASSERT_EQ(0, published.status) << published.output;
  }
  // The results received so far, once there are at least `count`.
  std::vector<Json::Value> wait_for_results(std::size_t count) {
    // Returns what has arrived, which may be more than `count` or, after 10 s, less. Callers
    // therefore assert the exact size before they index into it.
    std::vector<Json::Value> found;
    wait_until(
        [&] {
          // Each try reads all the messages again, so the list is emptied first; otherwise earlier
          // results would be counted twice.
          found.clear();
          for (const Received& message : results.received()) {
            if (message.topic == kResults) found.push_back(message.payload);
          }
          return found.size() >= count;
        },
        10s);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_LE(count, found.size()) << collector_log();
    return found;
  }
  // The register writes the simulator was sent, as its log counts them.
  std::size_t writes_sent() const { return count_lines_with(instrument.log(), "(write 0x"); }

  // The order of these members matters: they are constructed from the top and destroyed from the
  // bottom. The simulator and the broker are built with the directory, and the subscriber with the
  // broker.
  TempDir dir;
  Simulator instrument;
  Broker broker;
  Subscriber results;
  Json::Value config;
  std::optional<Process> collector;
  int runs = 0;
};

// Each case prints what it sent and what arrived, so that a run's output shows both.
void note(const std::string& sent, const std::vector<Json::Value>& arrived) {
  std::cout << "sent: " << sent << "\n";
  for (const Json::Value& result : arrived) {
    std::cout << "  arrived: " << result["id"] << " " << result["result"].asString()
              << (result.isMember("reason") ? " (" + result["reason"].asString() + ")" : "")
              << " seq " << result["seq"] << "\n";
  }
  std::cout << std::flush;
}

// Follows one write through all the places that must agree on it: the result message, the
// simulator's count, the stored history, the events file and the log.
TEST_P(MqttWrites, AConfirmedWriteIsSeenInTheNextStoredRound) {
  start_collector();
  const std::string sent = request("set-1", 0x0105, -500, now_iso());
  publish(sent);
  const auto arrived = wait_for_results(1);
  ASSERT_EQ(1u, arrived.size());
  const Json::Value& result = arrived[0];
  EXPECT_EQ("set-1", result["id"].asString());
  EXPECT_EQ("confirmed", result["result"].asString());
  EXPECT_FALSE(result.isMember("reason"));
  EXPECT_EQ(0x0105, result["register"].asInt());
  EXPECT_EQ(-500, result["values"][0].asInt());
  EXPECT_EQ(1, result["seq"].asInt());
  EXPECT_EQ(kDataId, result["data_id"].asUInt());
  // The result names the history it belongs to, by the identity stored in that database.
  EXPECT_EQ(query_rows(dir.file("history.db"), "SELECT db FROM history_identity")[0][0],
            result["db"].asString());
  EXPECT_EQ(1u, writes_sent());
  note(sent, arrived);

  // The round after the result holds what was written: channel 1, point 5.
  const auto rows_then =
      std::stoll(query_rows(dir.file("history.db"), "SELECT MAX(seq) FROM history")[0][0]);
  // The highest seq is read after the result has arrived, so a greater one belongs to a round
  // stored after the write was confirmed. A round already stored by then might still hold the old
  // value.
  ASSERT_TRUE(wait_until(
      [&] {
        return std::stoll(query_rows(dir.file("history.db"),
                                     "SELECT MAX(seq) FROM history")[0][0]) > rows_then;
      },
      10s));
  const auto newest = read_history(dir.file("history.db")).back();
  EXPECT_EQ(-500, collector::record_point(newest.record, 1, 5));
  // Stopped first, so that the events file and the log are finished when they are read.
  stop_collector();
  const auto events = read_events(dir.file("run-1.jsonl"), "mqtt_write");
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("confirmed", events[0]["result"].asString());
  EXPECT_EQ(1u, count_lines_with(collector_log(),
                                 "data id 301: mqtt write \"set-1\": register 0x0105 = -500: "
                                 "confirmed"))
      << collector_log();
}

// The first two copies go out back to back, so the second may arrive while the first is being
// carried out; the third is sent once two results are in. A repeated request gets the kept answer
// under a new seq: the results run 1, 2, 3 for a single write.
TEST_P(MqttWrites, TheSameIdWritesOnceAndItsOtherContentsAreRefused) {
  start_collector();
  const std::string sent = request("once", 0x0106, 1234, now_iso());
  publish(sent);
  publish(sent);
  wait_for_results(2);
  publish(sent);
  // Same id and register but another value, so its digest differs from the one kept with the id.
  const std::string other = request("once", 0x0106, 4321, now_iso());
  publish(other);
  const auto arrived = wait_for_results(4);
  ASSERT_EQ(4u, arrived.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ("confirmed", arrived[i]["result"].asString()) << i;
    EXPECT_EQ(1234, arrived[i]["values"][0].asInt()) << i;
    EXPECT_EQ(i + 1, arrived[i]["seq"].asInt()) << i;
  }
  EXPECT_EQ("refused", arrived[3]["result"].asString());
  EXPECT_EQ("id already used with other contents", arrived[3]["reason"].asString());
  EXPECT_EQ(1u, writes_sent()) << instrument.log();
  // One row for four requests: neither the repeats nor the refused contents add another.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"once"}}),
            query_rows(dir.file("history.db"), "SELECT id FROM write_requests"));
  note("3 x " + sent + ", then " + other, arrived);
}

// Results are matched to requests by position, because some of these payloads have no usable id to
// match by. That relies on the requests being published one at a time and answered in that order.
TEST_P(MqttWrites, ARefusedRequestWritesNothing) {
  start_collector();
  const std::string now = now_iso();
  // The times have room for a slow run: 31 s old only grows older before it is judged, and 300 s
  // ahead stays ahead. The second payload has an unknown key "x" as well, but its size is what
  // gets reported.
  const std::pair<std::string, std::string> refused[] = {
      {"{\"id\":\"a\",", "not one Json object"},
      {R"({"id":"b","register":261,"value":1,"time":")" + now + R"(","x":")" +
           std::string(1024, 'x') + "\"}",
       "over 1024 bytes"},
      {R"({"id":"","register":261,"value":1,"time":")" + now + "\"}",
       "\"id\" must be 1 to 64 printable characters"},
      {request("outside", 0x0201, 1, now),
       "registers 513 to 513 are not inside one mqtt.commands.write.allow range"},
      {request("old", 0x0105, 1, now_iso(-31)), "older than mqtt.commands.max_age_s (30 s)"},
      {request("ahead", 0x0105, 1, now_iso(300)), "\"time\" is ahead of the board's clock"},
      {R"({"id":"text","register":261,"value":"1","time":")" + now + "\"}",
       "each value must be a whole number from -32768 to 65535"},
  };
  for (const auto& [payload, reason] : refused) publish(payload);
  const auto arrived = wait_for_results(std::size(refused));
  // Must stop the test on a mismatch, since the loop uses the same index for both lists.
  ASSERT_EQ(std::size(refused), arrived.size());
  for (std::size_t i = 0; i < arrived.size(); ++i) {
    EXPECT_EQ("refused", arrived[i]["result"].asString()) << i;
    EXPECT_EQ(refused[i].second, arrived[i]["reason"].asString()) << i;
    // Cut to 90 characters, as one of the payloads is longer than 1024 bytes.
    note(refused[i].first.substr(0, 90), {arrived[i]});
  }
  EXPECT_EQ(0u, writes_sent()) << instrument.log();
}

TEST_P(MqttWrites, WithTheBoardsClockUnsetEveryRequestIsRefused) {
  // The library is preloaded into the collector alone. The test's own clock is untouched, so the
  // request carries a current time and would be accepted but for the collector's clock.
  start_collector({std::string("LD_PRELOAD=") + TMD_UNSET_CLOCK_LIBRARY});
  const std::string sent = request("unset", 0x0105, 7, now_iso());
  publish(sent);
  const auto arrived = wait_for_results(1);
  ASSERT_EQ(1u, arrived.size());
  EXPECT_EQ("refused", arrived[0]["result"].asString());
  EXPECT_EQ("the board's clock is not set, so no request's age can be judged",
            arrived[0]["reason"].asString());
  EXPECT_EQ(0u, writes_sent());
  note(sent, arrived);
}

// The broker keeps the collector's session, its subscription and what
// came meanwhile, across its own restart too.
TEST_P(MqttWrites, ARequestPublishedWhileTheCollectorIsStoppedIsCarriedOutOnceAtItsStart) {
  // The broker queues messages for an absent client only if that client has a session with a
  // subscription, so one run has to come first.
  run_once_to_make_the_session();
  const std::string sent = request("while-away", 0x0107, 77, now_iso());
  publish(sent);
  // Restarted with the request still queued, so it has to survive in what the broker persisted.
  broker.stop();
  broker.start();
  results.start();
  start_collector();
  const auto arrived = wait_for_results(1);
  stop_collector();
  ASSERT_EQ(1u, arrived.size());
  EXPECT_EQ("while-away", arrived[0]["id"].asString());
  EXPECT_EQ("confirmed", arrived[0]["result"].asString());
  EXPECT_EQ(1u, writes_sent());
  // Both connections with the clean-session flag off; the second found
  // its session.
  const std::string protocol = std::string(GetParam()) == "5" ? "p5" : "p2";
  EXPECT_EQ(2u, count_lines_with(broker.log(), "as tmd-test-collector (" + protocol + ", c0,"))
      << broker.log();
  // The first number is the session-present flag: 0 at the first connection, 1 at the second, so
  // exactly one line can match.
  EXPECT_EQ(1u, count_lines_with(broker.log(), "Sending CONNACK to tmd-test-collector (1, 0)"))
      << broker.log();
  note(sent + " (collector stopped, broker restarted)", arrived);
}

// A run killed after the write and before its result was kept leaves its
// id pending: the request delivered again is answered, never written.
TEST_P(MqttWrites, ARequestLeftPendingByAStoppedRunIsNeverWrittenAgain) {
  // Besides the session, this run leaves a history database with the write_requests table the row
  // below goes into. The collector is stopped again before the test writes to it.
  run_once_to_make_the_session();
  const std::string sent = request("interrupted", 0x0109, 9, now_iso());
  collector::MqttCommands commands;
  commands.allow = {{0x0101, 0x010A}};
  // The digest comes from the collector's own reader, given the range of the configuration. It has
  // to equal the one the collector works out on delivery, or the request would be refused as an id
  // used with other contents.
  const auto digest = collector::read_write_request(sent, commands, std::time(nullptr)).digest;
  write_database(dir.file("history.db"), "INSERT INTO write_requests VALUES(301, 'interrupted', '" +
                                             digest + "', '', strftime('%s', 'now'))");
  start_collector();
  publish(sent);
  const auto arrived = wait_for_results(1);
  ASSERT_EQ(1u, arrived.size());
  // "failed" and not "refused": the write may have happened, and the reason says so. Trying again
  // could write twice.
  EXPECT_EQ("failed", arrived[0]["result"].asString());
  EXPECT_EQ("the collector stopped while it was carried out: whether it was written is not known",
            arrived[0]["reason"].asString());
  EXPECT_EQ(0u, writes_sent());
  note(sent + " (its id left pending)", arrived);
}

// A reload that adds a line subscribes its devices' write topics, and one
// that removes it unsubscribes them.
TEST_P(MqttWrites, AReloadSubscribesTheLinesItAddsAndLeavesThoseItRemoves) {
  // A log of its own lets the writes to each simulator be counted separately.
  Simulator second(dir, {"--tcp", "127.0.0.1:0", "--hold", "--verbose"}, "second.log");
  start_collector();
  // A copy, so that `config` still describes the single line and can be written back for the
  // second reload.
  Json::Value two_lines = config;
  two_lines["lines"].append(tcp_line(second.port(), {device_config(302, 1)}, 0.2));
  write_json(dir.file("config.json"), two_lines);
  // The file must be complete before the signal, since the reload reads it.
  collector->send(SIGHUP);
  ASSERT_TRUE(wait_until(
      [&] { return count_lines_with(broker.log(), "tmd-test-collector 1 tmd/302/write") == 1; },
      10s))
      << broker.log() << collector_log();
  const std::string sent = request("on-302", 0x0105, 302, now_iso());
  publish(sent, "operator", kOperatorPassword, "tmd/302/write");
  // Waiting for the write before the line is removed keeps the second reload from overtaking the
  // request.
  ASSERT_TRUE(
      wait_until([&] { return count_lines_with(second.log(), "(write 0x0105 = 302)") == 1; }, 10s))
      << second.log() << collector_log();

  write_json(dir.file("config.json"), config);
  collector->send(SIGHUP);
  ASSERT_TRUE(wait_until(
      [&] {
        return count_lines_with(broker.log(), "Received UNSUBSCRIBE from tmd-test-collector") == 1;
      },
      10s))
      << broker.log() << collector_log();
  // The request for 302 went to the second simulator and not to the first, although 0x0105 is a
  // writable address on both.
  EXPECT_EQ(0u, writes_sent());
  std::cout << "sent: " << sent << " on tmd/302/write after a reload added its line; written "
            << "once at its simulator; unsubscribed at the reload that removed it" << std::endl;
}

TEST_P(MqttWrites, AUserWithoutTheRightCannotMakeAWriteHappen) {
  start_collector();
  const std::string denied = request("sneaky", 0x0105, 999, now_iso());
  publish(denied, "intruder", kIntruderPassword);
  // Its own request after it: once its result is in, the other's would be.
  const std::string allowed = request("allowed", 0x0108, 5, now_iso());
  publish(allowed);
  const auto arrived = wait_for_results(1);
  // Had the intruder's request been taken, its result would have come first and arrived[0] would
  // name "sneaky". The two requests use different registers, so the simulator's log can tell them
  // apart as well.
  ASSERT_EQ(1u, arrived.size());
  EXPECT_EQ("allowed", arrived[0]["id"].asString());
  EXPECT_EQ(1u, writes_sent());
  EXPECT_EQ(0u, count_lines_with(instrument.log(), "(write 0x0105"));
  // Shows that it was the broker's ACL that held the request back, not a refusal by the collector.
  EXPECT_EQ(1u, count_lines_with(broker.log(), "Denied PUBLISH from")) << broker.log();
  note(denied + " as intruder, then " + allowed + " as operator", arrived);
}

// Runs each test above once for each protocol version. The names are spelled out because a test
// name may not hold the dots of "3.1.1".
INSTANTIATE_TEST_SUITE_P(Protocols, MqttWrites, ::testing::Values("3.1.1", "5"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Compared as a string: == on two const char* would compare addresses,
                           // not text.
                           return std::string(info.param) == "5" ? "Mqtt5" : "Mqtt311";
                         });

}  // namespace
}  // namespace e2e
