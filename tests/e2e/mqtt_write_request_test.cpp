// A write request's bytes judged against "mqtt.commands", without a line,
// a history or a clock: what is carried out and why the rest is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/northbound/write_request.h"
#include "tests/e2e/support/cases.h"

namespace e2e {
namespace {

using collector::MqttCommands;
using collector::read_write_request;
using collector::WriteRequest;

// 2027-01-01T00:00:00Z
constexpr std::int64_t kNow = 1798761600;

// Both ends of a range are allowed: 0x0200 to 0x0203 is 512 to 515, so four values from 512 fit
// and three values from 514, which would reach 516, do not. The cases below spell their addresses
// in decimal, so a change to these ranges or to the 30 s has to be carried over to them by hand.
MqttCommands commands() {
  MqttCommands config;
  config.allow = {{0x0100, 0x0110}, {0x0200, 0x0203}};
  config.max_age_s = 30;
  return config;
}

// The inner braces of a case, as in {{"OneValue"}, ...}, fill the NamedCase base, which ByName()
// turns into the test's name. The payload and the refusal follow.
struct RequestCase : NamedCase {
  std::string payload;
  // "" where it may be carried out.
  std::string refusal;
};

class WriteRequestReading : public CaseTest<RequestCase> {};

// The whole refusal text is compared, not just whether there is one, so rewording a message breaks
// its case here. The payload is printed on failure because the case's name does not show the
// bytes.
TEST_P(WriteRequestReading, RefusesWhatItMustNotCarryOut) {
  const WriteRequest request = read_write_request(c.payload, commands(), kNow);
  EXPECT_EQ(c.refusal, request.refusal) << c.payload;
}

// 08:00 at +08:00 is midnight UTC, which is kNow exactly: a request carrying it has age 0 and
// cannot be refused for its time. It is a bare key and value, so each payload supplies the comma
// and the braces around it.
const std::string kTime = R"("time":"2027-01-01T08:00:00+08:00")";

// Several cases sit one step past a limit: an id of 65 characters, the value 65536, a time 31 s
// old beside one of 30 s that passes. Others show which fault is named when a payload has two: the
// oversized one also has an unknown key, and "valeu" also leaves the value missing. The nested
// payload is 18 + 1000 = 1018 bytes, under the 1024 limit, so its depth decides and not its size.
// 18446744073709551615 and 1e19 exceed a signed 64-bit integer, so a careless conversion could
// wrap or throw.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteRequestReading,
    ::testing::Values(
        RequestCase{{"OneValue"}, R"({"id":"a","register":261,"value":-500,)" + kTime + "}", ""},
        RequestCase{{"ValuesToTheRangesEnd"},
                    R"({"id":"b","register":512,"values":[1,65535,-32768,4],)" + kTime + "}",
                    ""},
        RequestCase{{"UtcAndAFractionOfTheSameSecond"},
                    R"({"id":"c","register":256,"value":1,"time":"2027-01-01T00:00:00.900Z"})",
                    ""},
        RequestCase{{"NotJson"}, "register=261", "not one Json object"},
        RequestCase{{"AnArray"}, "[1]", "not one Json object"},
        RequestCase{{"TwoObjects"},
                    R"({"id":"a","register":261,"value":1,)" + kTime + "}{}",
                    "not one Json object"},
        RequestCase{{"ADuplicateKey"},
                    R"({"id":"a","register":261,"value":1,"value":2,)" + kTime + "}",
                    "not one Json object"},
        RequestCase{{"NestedPastTheReadersDepth"},
                    R"({"id":"a","value":)" + std::string(1000, '['),
                    "not one Json object"},
        RequestCase{{"OverOneKiB"},
                    R"({"id":"a","register":261,"value":1,)" + kTime + R"(,"pad":")" +
                        std::string(1000, 'x') + "\"}",
                    "over 1024 bytes"},
        RequestCase{{"NoId"},
                    R"({"register":261,"value":1,)" + kTime + "}",
                    "\"id\" must be 1 to 64 printable characters"},
        RequestCase{
            {"AnIdTooLong"},
            R"({"id":")" + std::string(65, 'i') + R"(","register":261,"value":1,)" + kTime + "}",
            "\"id\" must be 1 to 64 printable characters"},
        RequestCase{{"AnIdWithAControlCharacter"},
                    R"({"id":"a\nb","register":261,"value":1,)" + kTime + "}",
                    "\"id\" must be 1 to 64 printable characters"},
        RequestCase{{"AnUnknownKey"},
                    R"({"id":"a","register":261,"valeu":1,)" + kTime + "}",
                    "unknown key \"valeu\""},
        RequestCase{
            {"AnUnknownKeyThatWouldStartALogLine"},
            R"({"id":"a","register":261,"value":1,"x\n<3>tmd-collector: \u00e9":1,)" + kTime + "}",
            R"(unknown key "x\n<3>tmd-collector: \u00e9")"},
        RequestCase{{"ARegisterAsText"},
                    R"({"id":"a","register":"261","value":1,)" + kTime + "}",
                    "\"register\" must be a register address from 0 to 65535"},
        RequestCase{{"ARegisterPastEveryWholeNumber"},
                    R"({"id":"a","register":18446744073709551615,"value":1,)" + kTime + "}",
                    "\"register\" must be a register address from 0 to 65535"},
        RequestCase{{"ARegisterAsAnExponentPastEveryWholeNumber"},
                    R"({"id":"a","register":1e19,"value":1,)" + kTime + "}",
                    "\"register\" must be a register address from 0 to 65535"},
        RequestCase{{"BothValueAndValues"},
                    R"({"id":"a","register":261,"value":1,"values":[1],)" + kTime + "}",
                    "needs exactly one of \"value\" and \"values\""},
        RequestCase{{"NoValue"},
                    R"({"id":"a","register":261,)" + kTime + "}",
                    "needs exactly one of \"value\" and \"values\""},
        RequestCase{{"AValueAsText"},
                    R"({"id":"a","register":261,"value":"1",)" + kTime + "}",
                    "each value must be a whole number from -32768 to 65535"},
        RequestCase{{"AValueTooLarge"},
                    R"({"id":"a","register":261,"value":65536,)" + kTime + "}",
                    "each value must be a whole number from -32768 to 65535"},
        RequestCase{{"AValuePastEveryWholeNumber"},
                    R"({"id":"a","register":512,"values":[1,18446744073709551615],)" + kTime + "}",
                    "each value must be a whole number from -32768 to 65535"},
        RequestCase{{"AValueAsAnExponentPastEveryWholeNumber"},
                    R"({"id":"a","register":261,"value":-1e19,)" + kTime + "}",
                    "each value must be a whole number from -32768 to 65535"},
        RequestCase{{"AFraction"},
                    R"({"id":"a","register":261,"value":1.5,)" + kTime + "}",
                    "each value must be a whole number from -32768 to 65535"},
        RequestCase{{"NoValuesInTheArray"},
                    R"({"id":"a","register":261,"values":[],)" + kTime + "}",
                    "\"values\" must be an array of 1 to 123 numbers"},
        RequestCase{{"OutsideEveryRange"},
                    R"({"id":"a","register":255,"value":1,)" + kTime + "}",
                    "registers 255 to 255 are not inside one mqtt.commands.write.allow range"},
        RequestCase{{"RunningOverARangesEnd"},
                    R"({"id":"a","register":514,"values":[1,2,3],)" + kTime + "}",
                    "registers 514 to 516 are not inside one mqtt.commands.write.allow range"},
        RequestCase{{"NoTime"},
                    R"({"id":"a","register":261,"value":1})",
                    "\"time\" must be an ISO 8601 time with its offset"},
        RequestCase{{"ATimeWithoutItsOffset"},
                    R"({"id":"a","register":261,"value":1,"time":"2027-01-01T00:00:00"})",
                    "\"time\" must be an ISO 8601 time with its offset"},
        RequestCase{{"ADayThatIsNot"},
                    R"({"id":"a","register":261,"value":1,"time":"2026-02-31T00:00:00Z"})",
                    "\"time\" must be an ISO 8601 time with its offset"},
        RequestCase{{"JustOlderThanMaxAge"},
                    R"({"id":"a","register":261,"value":1,"time":"2026-12-31T23:59:29Z"})",
                    "older than mqtt.commands.max_age_s (30 s)"},
        RequestCase{{"AsOldAsMaxAge"},
                    R"({"id":"a","register":261,"value":1,"time":"2026-12-31T23:59:30Z"})",
                    ""},
        RequestCase{{"ASecondAhead"},
                    R"({"id":"a","register":261,"value":1,"time":"2027-01-01T00:00:01Z"})",
                    "\"time\" is ahead of the board's clock"}),
    ByName());

// The empty last argument stands for a clock that is not set. The payload is otherwise one that
// may be carried out, so the clock alone causes the refusal. This is a plain TEST: it runs once
// under the bare suite name, while the parameterized cases run under "Cases/WriteRequestReading".
TEST(WriteRequestReading, WithTheBoardsClockUnsetEveryRequestIsRefused) {
  const WriteRequest request =
      read_write_request(R"({"id":"a","register":261,"value":1,)" + kTime + "}", commands(), {});
  EXPECT_EQ("the board's clock is not set, so no request's age can be judged", request.refusal);
}

// The id and the write are what a result names; the digest tells the same
// write from another under the same id, whatever carried its bytes.
TEST(WriteRequestReading, TheDigestIsOfTheWriteNotItsSpelling) {
  // Ranges and clock are the same for each call, so two digests can differ only because of their
  // payloads.
  const auto read = [](const std::string& payload) {
    return read_write_request(payload, commands(), kNow);
  };
  const WriteRequest first = read(R"({"id":"w","register":512,"values":[7,-8],)" + kTime + "}");
  // Stop here on a refusal, since comparing digests below is meant for requests that may be
  // carried out.
  ASSERT_FALSE(first.refused()) << first.refusal;
  EXPECT_EQ("w", first.id);
  // The address is optional; -1 is no register address, so a missing one fails the comparison
  // instead of throwing.
  EXPECT_EQ(512, first.address.value_or(-1));
  EXPECT_EQ((std::vector<int>{7, -8}), first.values);
  EXPECT_TRUE(first.multiple);
  // The +08:00 offset has been taken off: what is kept is the instant in UTC seconds.
  EXPECT_EQ(kNow, first.at);
  EXPECT_EQ(16u, first.digest.size());
  // Same members in another order and with spaces between them, so a digest taken over the raw
  // bytes would differ here.
  const WriteRequest respelt = read(
      "{ \"time\": \"2027-01-01T08:00:00+08:00\", \"values\": [7, -8], \"register\": 512, "
      "\"id\": \"w\" }");
  EXPECT_EQ(first.digest, respelt.digest);
  // The same instant written in UTC instead of +08:00: the digest must come from the time as read,
  // not from its text.
  EXPECT_EQ(
      first.digest,
      read(R"({"id":"w","register":512,"values":[7,-8],"time":"2027-01-01T00:00:00Z"})").digest);
  // Each payload departs from the first in one respect: the last value, the address, the number of
  // values, "value" in place of "values" (which also leaves one value), and a time one second
  // earlier. The last one is wrapped in std::string because the loop's braced list needs all its
  // elements to be of one type, and the others already are strings through the + with kTime.
  for (const std::string& other :
       {R"({"id":"w","register":512,"values":[7,-9],)" + kTime + "}",
        R"({"id":"w","register":513,"values":[7,-8],)" + kTime + "}",
        R"({"id":"w","register":512,"values":[7],)" + kTime + "}",
        R"({"id":"w","register":512,"value":7,)" + kTime + "}",
        std::string(
            R"({"id":"w","register":512,"values":[7,-8],"time":"2026-12-31T23:59:59Z"})")}) {
    EXPECT_NE(first.digest, read(other).digest) << other;
  }
  // A negative value is sent as its two's complement: 65536 - 500 = 65036, which is 0xfe0c. Values
  // from 32768 up keep their bits, so 65535 gives the same word as -1 would.
  EXPECT_EQ(0xfe0cu, collector::register_word(-500));
  EXPECT_EQ(0xffffu, collector::register_word(65535));
}

}  // namespace
}  // namespace e2e
