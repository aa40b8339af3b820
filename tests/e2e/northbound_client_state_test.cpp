// The northbound client's state, driven without a broker: each change is
// told once to the log and as an "mqtt" event, not at every attempt, and
// the states the client only passes through are told to nobody.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/common/host_lock.h"
#include "collector/northbound/client_state.h"
#include "tests/e2e/support/cases.h"

namespace e2e {
namespace {

using collector::ClientState;

const std::string kBroker = "127.0.0.1:1883";
const std::string kConnected = "connected as tmd-test";
const std::string kAway = "cannot connect: Connection refused; trying again";

struct Step {
  ClientState state;
  std::string why;
};

struct StateCase : NamedCase {
  std::vector<Step> steps;
  std::vector<std::string> lines;
};

class ClientStates : public CaseTest<StateCase> {};

TEST_P(ClientStates, AreToldOnceEachChange) {
  collector::HostLock host_lock;
  collector::EventLog events(dir.file("events.jsonl"), host_lock);
  std::vector<std::string> lines;
  collector::ClientStateMachine state(kBroker, "tmd-test", events,
                                      [&](const std::string& text) { lines.push_back(text); });
  for (const Step& step : c.steps) state.enter(step.state, step.why);
  EXPECT_EQ(c.lines, lines);
  // One event a line, saying as much.
  const auto told = read_events(dir.file("events.jsonl"), "mqtt");
  ASSERT_EQ(lines.size(), told.size());
  for (std::size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(kBroker, told[i]["broker"].asString());
    if (lines[i] == kConnected) {
      EXPECT_TRUE(told[i]["connected"].asBool());
      EXPECT_FALSE(told[i].isMember("reason"));
    } else {
      EXPECT_FALSE(told[i]["connected"].asBool()) << lines[i];
      EXPECT_EQ(lines[i], told[i]["reason"].asString() + "; trying again");
    }
  }
  EXPECT_EQ(c.steps.back().state, state.current());
}

const Step kConnecting{ClientState::kConnecting, ""};
const Step kAccepted{ClientState::kAccepted, ""};
const Step kOnline{ClientState::kConnected, ""};
const Step kNobodyListening{ClientState::kCannotConnect, "Connection refused"};
const Step kSteady{ClientState::kSteady, ""};
const Step kLostRightAfter{ClientState::kLost, "The connection was lost."};
const Step kIdTaken{ClientState::kIdTaken, ""};
const std::string kTaken =
    "connections lost right after they were made: another client may be using client id "
    "tmd-test; trying again";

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
                  {kConnected, kTaken, kAway, kConnected}}),
    ByName());

}  // namespace
}  // namespace e2e
