// The northbound client's state, driven without a broker: each change is
// told once to the log and as an "mqtt" event, not at every attempt, and
// the states the client only passes through are told to nobody.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "collector/common/host_lock.h"
#include "collector/northbound/client_state.h"
#include "tests/e2e/support/cases.h"

namespace e2e {
namespace {

using collector::ClientState;

// Given to the state machine and expected back unchanged in the broker field of each event.
const std::string kBroker = "127.0.0.1:1883";
// The whole line for a connection, ending in the client id the test gives the constructor. The
// test tells good news from trouble by exact equality with it.
const std::string kConnected = "connected as tmd-test";
// What kNobodyListening must produce: a prefix for the state, the step's why, then the suffix that
// the log line has and the event's reason lacks.
const std::string kAway = "cannot connect: Connection refused; trying again";

// One call of enter. The cases fill it by position, so the order of the members matters. The why
// is left empty where the expected line takes nothing from it.
struct Step {
  ClientState state;
  std::string why;
  // MQTT 5's.
  std::optional<collector::BrokerReason> reason = std::nullopt;
};

// The steps go in, and lines is the complete log expected from them, in order. An empty list means
// that none of the steps may be told. Steps must not be empty, as the test reads the last one.
struct StateCase : NamedCase {
  std::vector<Step> steps;
  std::vector<std::string> lines;
  // The events that carry a broker's reason code.
  std::size_t with_reason = 0;
};

class ClientStates : public CaseTest<StateCase> {};

// Feeds the steps to a fresh state machine, then checks the log lines, their priorities and the
// events file against each other, index by index.
TEST_P(ClientStates, AreToldOnceEachChange) {
  collector::HostLock host_lock;
  collector::EventLog events(dir.file("events.jsonl"), host_lock);
  std::vector<std::string> lines;
  std::vector<collector::Priority> priorities;
  // The callback captures lines and priorities by reference, so both are declared ahead of the
  // machine and outlive it, as do the event log and its lock.
  collector::ClientStateMachine state(kBroker, "tmd-test", events,
                                      [&](collector::Priority priority, const std::string& text) {
                                        // Pushed together with the text, so that priorities[i]
                                        // belongs to lines[i].
                                        priorities.push_back(priority);
                                        lines.push_back(text);
                                      });
  for (const Step& step : c.steps) state.enter(step.state, step.why, step.reason);
  // Compares the full list, so a change told twice fails as surely as one not told.
  EXPECT_EQ(c.lines, lines);
  // One event a line, saying as much.
  const auto told = read_events(dir.file("events.jsonl"), "mqtt");
  // An assertion that ends the test, since the loop below indexes both lists with one counter.
  ASSERT_EQ(lines.size(), told.size());
  std::size_t with_reason = 0;
  for (std::size_t i = 0; i < told.size(); ++i) {
    // A reason code is optional in an event, but one that is there must also be in the log line:
    // code 135 with "Not authorized" is looked for as "(reason 135: Not authorized)".
    if (told[i].isMember("reason_code")) {
      ++with_reason;
      EXPECT_NE(std::string::npos, lines[i].find("(reason " + told[i]["reason_code"].asString() +
                                                 ": " + told[i]["reason_string"].asString() + ")"))
          << lines[i];
    }
    EXPECT_EQ(kBroker, told[i]["broker"].asString());
    if (lines[i] == kConnected) {
      EXPECT_EQ(collector::Priority::kInfo, priorities[i]);
      EXPECT_TRUE(told[i]["connected"].asBool());
      // A connected event has no reason member at all, not an empty one.
      EXPECT_FALSE(told[i].isMember("reason"));
    } else {
      EXPECT_EQ(collector::Priority::kWarning, priorities[i]) << lines[i];
      EXPECT_FALSE(told[i]["connected"].asBool()) << lines[i];
      // The event holds the same text without the suffix: "cannot connect: Connection refused" in
      // the event, kAway in the log.
      EXPECT_EQ(lines[i], told[i]["reason"].asString() + "; trying again");
    }
  }
  // Counts events, not steps: a refusal entered twice with the same code is told once and counts
  // 1.
  EXPECT_EQ(c.with_reason, with_reason);
  // The state is kept even when it was not told: a case ending in kFailing adds no line, yet
  // current() must return kFailing.
  EXPECT_EQ(c.steps.back().state, state.current());
}

// Entered between attempts, this adds no line and does not make the next identical failure count
// as a change.
const Step kConnecting{ClientState::kConnecting, ""};
const Step kAccepted{ClientState::kAccepted, ""};
const Step kOnline{ClientState::kConnected, ""};
const Step kNobodyListening{ClientState::kCannotConnect, "Connection refused"};
// Adds a line only if a connection was held back before it: nothing after a kOnline already told,
// but kConnected once a told kIdTaken or kDeliveryRefused has silenced the connections since.
const Step kSteady{ClientState::kSteady, ""};
const Step kLostRightAfter{ClientState::kLost, "The connection was lost."};
// Needs no why: the line it produces, kTaken, is built around the client id.
const Step kIdTaken{ClientState::kIdTaken, ""};
// Defined ahead of kDeliveryRefused, which copies it during initialisation; objects at namespace
// scope in one file are initialised in the order they are written.
const collector::BrokerReason kNotAuthorized{135, "Not authorized"};
const Step kDeliveryRefused{ClientState::kDeliveryRefused,
                            "the broker refused a message on tmd/1/round", kNotAuthorized};
// Contains tmd-test, so it must change along with the id passed to the state machine in the test.
const std::string kTaken =
    "connections lost right after they were made: another client may be using client id "
    "tmd-test; trying again";

// In AnotherClientWithTheId ten steps give five lines: connected, lost, connected, kTaken, and
// connected again only at kSteady; the three kOnline and two kIdTaken steps between are silent. A
// different trouble ends that silence: in AnotherReasonAfterTheId kNobodyListening is told after
// kTaken, and so is the kOnline that follows. A stop adds no line itself, but the connection after
// it is told anew. The number closing some cases is with_reason, 0 when left out.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientStates,
    ::testing::Values(
        StateCase{{"ABrokerAwayForLong"},
                  {kConnecting, kNobodyListening, kConnecting, kNobodyListening, kConnecting,
                   kNobodyListening},
                  {kAway}},
        StateCase{{"AnotherReason"},
                  {kNobodyListening,
                   kConnecting,
                   {ClientState::kCannotConnect, "no answer from the broker"},
                   kNobodyListening},
                  {kAway, "cannot connect: no answer from the broker; trying again", kAway}},
        StateCase{
            {"BackAfterALoss"},
            {kConnecting,
             kAccepted,
             kOnline,
             {ClientState::kFailing, ""},
             {ClientState::kLost, "The connection was lost."},
             kConnecting,
             kAccepted,
             kOnline},
            {kConnected, "connection lost: The connection was lost.; trying again", kConnected}},
        StateCase{{"AgainAfterAStop"},
                  {kOnline, {ClientState::kStopped, ""}, kConnecting, kAccepted, kOnline},
                  {kConnected, kConnected}},
        StateCase{{"RefusedByTheBroker"},
                  {{ClientState::kRefused, "not authorised by the broker"},
                   kConnecting,
                   {ClientState::kRefused, "not authorised by the broker"}},
                  {"connection refused: not authorised by the broker; trying again"}},
        StateCase{{"NoClient"},
                  {{ClientState::kNoClient, ""}, {ClientState::kNoTls, "Invalid arguments"}},
                  {"cannot make a client; trying again",
                   "cannot set up TLS: Invalid arguments; trying again"}},
        StateCase{
            {"PassedThroughOnly"},
            {{ClientState::kOpening, ""}, kConnecting, kAccepted, {ClientState::kFailing, ""}},
            {}},
        StateCase{{"SteadyAsItWasMade"}, {kConnecting, kAccepted, kOnline, kSteady}, {kConnected}},
        // Knocked off again and again once told, until a connection lasts.
        StateCase{{"AnotherClientWithTheId"},
                  {kOnline, kLostRightAfter, kOnline, kIdTaken, kOnline, kIdTaken, kOnline,
                   kIdTaken, kOnline, kSteady},
                  {kConnected, "connection lost: The connection was lost.; trying again",
                   kConnected, kTaken, kConnected}},
        StateCase{{"AnotherReasonAfterTheId"},
                  {kOnline, kIdTaken, kNobodyListening, kOnline},
                  {kConnected, kTaken, kAway, kConnected}},
        StateCase{{"RefusedWithTheBrokersReason"},
                  {{ClientState::kRefused, "not authorised by the broker", kNotAuthorized},
                   kConnecting,
                   {ClientState::kRefused, "not authorised by the broker", kNotAuthorized}},
                  {"connection refused: not authorised by the broker (reason 135: Not "
                   "authorized); trying again"},
                  1},
        StateCase{{"ClosedWithTheBrokersReason"},
                  {kOnline,
                   {ClientState::kFailing, ""},
                   {ClientState::kLost, "the broker closed the connection",
                    collector::BrokerReason{152, "Administrative action"}}},
                  {kConnected,
                   "connection lost: the broker closed the connection (reason 152: "
                   "Administrative action); trying again"},
                  1},
        // The connections made to send again are not told while the broker
        // refuses what is sent, until one lasts.
        StateCase{{"DeliveryRefusedUntilAConnectionLasts"},
                  {kOnline, kDeliveryRefused, kOnline, kDeliveryRefused, kOnline, kSteady},
                  {kConnected,
                   "delivery refused: the broker refused a message on tmd/1/round (reason 135: "
                   "Not authorized); trying again",
                   kConnected},
                  1}),
    ByName());

}  // namespace
}  // namespace e2e
