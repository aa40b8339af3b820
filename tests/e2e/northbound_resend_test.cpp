// resend publishes a device's stored rounds again to a real broker
// (mosquitto, started here): exactly the seqs asked for, each message's
// bytes as the run published them, and names the seqs the history no
// longer holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>

#include "tests/e2e/support/broker.h"
#include "tests/e2e/support/e2e.h"
#include "tests/e2e/support/history_files.h"

namespace e2e {
namespace {

// A run of the collector first stores six rounds of one data id and delivers them, and the fixture
// keeps the text of each by seq. Each test then calls the resend command against the same history
// and checks its exit status, its printed lines and what the subscriber received beyond those
// first six messages. The tests therefore depend on the fixture's delivery being complete before
// any resend starts.
constexpr std::uint32_t kDataId = 902;
const std::string kRounds = "tmd/902/round";
constexpr int kStored = 6;

// Six rounds stored and delivered by a run under `protocol`; the
// subscriber's copy of each is what a resend must repeat byte for byte.
class Resend : public ::testing::Test {
 protected:
  explicit Resend(const ProtocolCase& protocol = {{"Mqtt311"}, nullptr})
      : instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", "92"}),
        broker(dir),
        subscriber(dir, broker, "tmd/+/round") {
    config = collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)}, 0.05)});
    config["mqtt"]["host"] = "127.0.0.1";
    config["mqtt"]["port"] = broker.port();
    config["mqtt"]["client_id"] = "tmd-test-collector";
    config["mqtt"]["drain_s"] = 10;
    use_protocol(config["mqtt"], protocol);
    write_json(dir.file("config.json"), config);
    broker.start();
    // The session and the subscriber are in place before SetUp runs the collector, so the first
    // delivery is captured from seq 1.
    subscriber.register_session();
    subscriber.start();
  }

  // The run is here and not in the constructor because ASSERT macros need a function returning
  // void; a fatal failure here also keeps the test body from running.
  void SetUp() override {
    const auto run =
        run_collector(dir, {"run", "--config", "config.json", "--rounds", std::to_string(kStored)});
    ASSERT_EQ(0, run.status) << run.output;
    ASSERT_TRUE(wait_for_messages(kStored));
    for (const Received& message : subscriber.received()) {
      first_text[message.payload["seq"].asInt64()] = message.text;
    }
    // The map holds one text per seq, so six messages with one seq repeated would leave five
    // entries and fail here.
    ASSERT_EQ(static_cast<std::size_t>(kStored), first_text.size());
  }

  // True as soon as at least `count` messages are there; surplus ones do not fail it, so exactness
  // is left to the callers' comparisons.
  bool wait_for_messages(std::size_t count) {
    return wait_until([&] { return subscriber.received().size() >= count; }, 20s);
  }
  // Asserts nothing about the exit status, because some tests expect 1.
  Finished resend(const std::vector<std::string>& seqs,
                  const std::string& config_file = "config.json") {
    std::vector<std::string> args{"resend", "--config", config_file, "--data-id",
                                  std::to_string(kDataId)};
    args.insert(args.end(), seqs.begin(), seqs.end());
    return run_collector(dir, args);
  }
  // The round messages after the first `skip`, by seq in arrival order,
  // once the subscriber has `count` of them and a moment more for any
  // that should not be there.
  std::vector<std::int64_t> resent_seqs(std::size_t skip, std::size_t count) {
    // EXPECT, since ASSERT cannot be used in a function that returns a value. After a timeout the
    // seqs that did arrive are still returned, and the caller's comparison shows them.
    EXPECT_TRUE(wait_for_messages(skip + count));
    std::this_thread::sleep_for(300ms);
    std::vector<std::int64_t> seqs;
    const auto& received = subscriber.received();
    for (std::size_t i = skip; i < received.size(); ++i) {
      const std::int64_t seq = received[i].payload["seq"].asInt64();
      seqs.push_back(seq);
      // A seq outside the first delivery makes at() throw, which fails the test.
      EXPECT_EQ(first_text.at(seq), received[i].text) << "seq " << seq;
      EXPECT_EQ(kRounds, received[i].topic);
    }
    return seqs;
  }

  // Members are built in this order and destroyed in reverse: the directory must exist before the
  // three that are constructed with it, and the broker before its subscriber.
  TempDir dir;
  Simulator instrument;
  Broker broker;
  Subscriber subscriber;
  Json::Value config;
  std::map<std::int64_t, std::string> first_text;
};

// Resend's own client speaks the configured protocol.
class ResendUnder : public Resend, public ::testing::WithParamInterface<ProtocolCase> {
 protected:
  // GetParam is static and gtest sets the parameter before it builds the fixture, so it can be
  // read while the bases are still being constructed.
  ResendUnder() : Resend(GetParam()) {}
};

TEST_P(ResendUnder, DeliversExactlyTheAskedSeqsByteForByte) {
  // Both bounds are inclusive: 2 to 4 is three rounds.
  const auto done = resend({"--from-seq", "2", "--to-seq", "4"});
  EXPECT_EQ(0, done.status) << done.output;
  EXPECT_EQ(
      1u, count_lines_with(done.output, "resend: data id 902: 3 rounds acknowledged by 127.0.0.1:" +
                                            std::to_string(broker.port())))
      << done.output;
  EXPECT_EQ((std::vector<std::int64_t>{2, 3, 4}), resent_seqs(kStored, 3));
  std::cout << "resend 2 to 4: sent 3 rounds, arrived seqs 2 3 4, bytes as first published"
            << std::endl;
  // Through the last seq when --to-seq is left out; the run's marks stay.
  const auto marks_before = query_rows(dir.file("history.db"), "SELECT * FROM outbox_marks");
  EXPECT_EQ(0, resend({"--from-seq", "5"}).status);
  // The skip is still the first six, so the list holds both resends: 2, 3, 4 and then 5, 6, five
  // messages in all.
  EXPECT_EQ((std::vector<std::int64_t>{2, 3, 4, 5, 6}), resent_seqs(kStored, 5));
  EXPECT_EQ(marks_before, query_rows(dir.file("history.db"), "SELECT * FROM outbox_marks"));
  // The -resend suffix tells these connections from the run's own in the broker's log. Two resends
  // have connected by now, hence at least one line and not exactly one.
  EXPECT_LE(
      1u, count_lines_with(broker.log(), "tmd-test-collector-resend" + connected_under(GetParam())))
      << broker.log();
}

// Only this suite runs once per protocol; the TEST_F cases below use the constructor's default.
INSTANTIATE_TEST_SUITE_P(Protocols, ResendUnder, both_protocols(), ByName());

TEST_F(Resend, NamesTheSeqsTheHistoryNoLongerHolds) {
  // Removed only after the first delivery, so first_text still has all six.
  write_database(dir.file("history.db"), "DELETE FROM history WHERE seq IN (2, 3)");
  const auto done = resend({"--from-seq", "1", "--to-seq", "9"});
  // Status 1 although four rounds are sent: of 1 to 9, seqs 2 and 3 are deleted and 7 to 9 were
  // never stored, which leaves 1, 4, 5 and 6.
  EXPECT_EQ(1, done.status) << done.output;
  EXPECT_EQ(1u, count_lines_with(done.output,
                                 "tmd-collector: resend: data id 902: seqs 2 to 3 no longer in "
                                 "the history history.db (passed over and removed)"))
      << done.output;
  EXPECT_EQ(1u, count_lines_with(done.output,
                                 "tmd-collector: resend: data id 902: seqs 7 to 9 not stored (its "
                                 "last seq is 6)"))
      << done.output;
  EXPECT_EQ((std::vector<std::int64_t>{1, 4, 5, 6}), resent_seqs(kStored, 4));
}

TEST_F(Resend, UnderQosZeroSaysNothingWasAcknowledged) {
  // A copy in its own file, so that only the resend uses QoS 0 and the six rounds were stored
  // under the original settings.
  Json::Value qos0 = config;
  qos0["mqtt"]["qos"] = 0;
  write_json(dir.file("qos0.json"), qos0);
  // 6 is the last stored seq, so exactly one round is selected and the message uses the singular.
  const auto done = resend({"--from-seq", "6"}, "qos0.json");
  EXPECT_EQ(0, done.status) << done.output;
  EXPECT_EQ(1u, count_lines_with(done.output, "resend: data id 902: 1 round written to 127.0.0.1:" +
                                                  std::to_string(broker.port()) +
                                                  "; at QoS 0 the broker acknowledged nothing"))
      << done.output;
  EXPECT_EQ((std::vector<std::int64_t>{6}), resent_seqs(kStored, 1));
}

TEST_F(Resend, ABrokerAwayIsAFailure) {
  // Stopped only now, with all six rounds in the history, so the failure comes from the connection
  // and not from missing seqs.
  broker.stop();
  const auto done = resend({"--from-seq", "1"});
  EXPECT_EQ(1, done.status) << done.output;
  EXPECT_EQ(1u,
            count_lines_with(done.output, "tmd-collector: resend: data id 902: mqtt 127.0.0.1:" +
                                              std::to_string(broker.port()) + ": cannot connect: "))
      << done.output;
}

}  // namespace
}  // namespace e2e
