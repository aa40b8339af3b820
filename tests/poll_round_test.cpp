// The poll sequence: reads of the 16 channels, the replies' way into the
// record, write replies, and what interrupts a round.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/device_test.h"
#include "tests/support/fake_clock.h"

namespace {

using harness::DeviceTest;
using harness::Readings;

class PollRound : public DeviceTest {
 protected:
  // Gives the registers that answer the read of one channel, counted from 1. Negative points
  // become their two's complement word, for example -1234 becomes 64302.
  std::vector<unsigned short> block(const Readings& readings, int channel) {
    const auto& points = readings[channel - 1];
    return {points.begin(), points.end()};
  }
};

// The framework's own refresh comes first and the read second. The start register is channel * 256
// + 1, so channel 1 begins at 0x0101, and its tag is 10 + 1 = 11.
TEST_F(PollRound, RefreshStatusTagsThenReadsChannelOne) {
  EXPECT_EQ(1, device->RefreshStatus());
  const auto calls = host.calls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(CallKind::kRefreshStatus, calls[0].kind);
  EXPECT_EQ(CallKind::kRead, calls[1].kind);
  EXPECT_EQ(0x0101, calls[1].address);
  EXPECT_EQ(10, calls[1].count);
  EXPECT_EQ(11, calls[1].tab);
  EXPECT_EQ(11, device->tab_);
}

TEST_F(PollRound, EachReplyIsStoredBeforeTheNextChannelIsRead) {
  const Readings readings = harness::distinct_readings();
  device->RefreshStatus();
  for (int channel = 1; channel < harness::kChannels; ++channel) {
    // Cleared before each reply, so the calls seen below are those which this one reply caused.
    host.clear();
    // 1 means the round goes on. The reply to the last channel gives 0 instead.
    EXPECT_EQ(1, reply(block(readings, channel)));
    const auto calls = host.calls();
    ASSERT_EQ(1u, calls.size()) << "channel " << channel;
    EXPECT_EQ(CallKind::kRead, calls[0].kind);
    // After the reply of channel 1 the next read starts at 2 * 256 + 1 = 513 under tag 12.
    EXPECT_EQ((channel + 1) * 256 + 1, calls[0].address);
    EXPECT_EQ(10, calls[0].count);
    EXPECT_EQ(11 + channel, calls[0].tab) << "the tag is set before the read is sent";
  }
  host.clear();
  EXPECT_EQ(0, reply(block(readings, 16)));
  EXPECT_EQ(0u, host.count(CallKind::kRead));
  // The tag keeps the value of channel 16, 10 + 16, after the round has ended.
  EXPECT_EQ(26, device->tab_);
  EXPECT_EQ(1u, host.count(CallKind::kSendSp));
}

TEST_F(PollRound, FullRoundReadsTheRegisterMapInOrderAndHandsOverOneRecord) {
  Readings readings = harness::distinct_readings();
  readings[2][6] = -1234;
  // The lowest 16-bit value sits in the very last point, so both the sign handling and the end of
  // the record are covered.
  readings[15][9] = -32768;
  run_round(readings);

  const auto reads = host.calls(CallKind::kRead);
  ASSERT_EQ(16u, reads.size());
  for (int c = 1; c <= 16; ++c) {
    EXPECT_EQ(c * 256 + 1, reads[c - 1].address);
    EXPECT_EQ(10, reads[c - 1].count);
  }
  ASSERT_EQ(1u, host.count(CallKind::kSendSp));
  ASSERT_EQ(1u, host.count(CallKind::kHistory));
  const auto handed = host.calls(CallKind::kSendSp)[0];
  EXPECT_EQ(5156, handed.data_type);
  EXPECT_EQ(331u, handed.length);
  EXPECT_FALSE(handed.flag);
  // The history gets the same bytes as the first hand-over, time stamp included.
  EXPECT_EQ(handed.bytes, last_record(CallKind::kHistory));
  for (int c = 1; c <= 16; ++c) {
    for (int p = 1; p <= 10; ++p) {
      EXPECT_EQ(readings[c - 1][p - 1], harness::record_point(handed.bytes, c, p));
    }
  }
  // Stamped with the local time of the round's end: 2024-03-05 07:04:09.
  const std::vector<unsigned char> stamp(handed.bytes.begin() + 324, handed.bytes.end());
  // The year takes two bytes, low byte first, and month, day, hour, minute and second take one
  // each.
  EXPECT_EQ((std::vector<unsigned char>{2024 & 0xff, 2024 >> 8, 3, 5, 7, 4, 9}), stamp);
}

TEST_F(PollRound, RefreshStatusMidRoundStartsAgainAndKeepsStoredBlocks) {
  const Readings first = harness::distinct_readings(1);
  device->RefreshStatus();
  reply(block(first, 1));
  reply(block(first, 2));
  host.clear();
  // The tag stood at 13 after two replies. The refresh puts it back to 11 but leaves the stored
  // points alone.
  device->RefreshStatus();
  EXPECT_EQ(11, device->tab_);
  ASSERT_EQ(1u, host.count(CallKind::kRead));
  EXPECT_EQ(0x0101, host.calls(CallKind::kRead)[0].address);

  // Channel 1 replaced, channel 2 still the interrupted round's until read.
  const Readings second = harness::distinct_readings(2);
  reply(block(second, 1));
  // Jumping to the tag of channel 16 ends the round with one more reply, so channels 2 to 15 are
  // not read again and keep what they had.
  device->tab_ = 26;
  reply(block(second, 16));
  const auto record = last_record();
  EXPECT_EQ(second[0][0], harness::record_point(record, 1, 1));
  EXPECT_EQ(first[1][3], harness::record_point(record, 2, 4));
}

// The tag stays at 26 after a round, so a second reply is taken as channel 16 once more. It hands
// over another record without sending any read, which leaves the read count at 16.
TEST_F(PollRound, ReplyUnderTheLastTagCompletesEachTime) {
  const Readings readings = harness::distinct_readings();
  run_round(readings);
  EXPECT_EQ(0, reply(block(readings, 16)));
  EXPECT_EQ(26, device->tab_);
  EXPECT_EQ(2u, host.count(CallKind::kSendSp));
  EXPECT_EQ(2u, host.count(CallKind::kHistory));
  EXPECT_EQ(16u, host.count(CallKind::kRead));
}

TEST_F(PollRound, RepliesUnderUnknownTagsChangeNothing) {
  run_round();
  const auto record_before = last_record();
  const std::string view_before = export_view();
  // The list includes the direct neighbours of the tags in use: 10 and 27 around the channels, 205
  // and 207 around 206, 209 and 211 around 210.
  for (int tag : {-1, -100, 0, 5, 10, 27, 100, 205, 207, 208, 209, 211, 310, 320, 801, 100000}) {
    host.clear();
    out->take();
    device->tab_ = tag;
    EXPECT_EQ(1, reply({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << tag;
    EXPECT_TRUE(host.calls().empty()) << tag;
    EXPECT_EQ(tag, device->tab_);
    EXPECT_EQ("", out->take()) << tag;
  }
  host.clear();
  // Hands the record over again without new data. Comparing it whole, stamp included, works as
  // long as the test clock stands still between the two.
  device->RoundDone();
  auto record_after = last_record();
  EXPECT_EQ(record_before, record_after);
  EXPECT_EQ(view_before, export_view());
}

TEST_F(PollRound, TransportArgumentsAreNotConsulted) {
  const Readings readings = harness::distinct_readings();
  device->RefreshStatus();
  const std::vector<unsigned short> words = block(readings, 1);
  // The words go straight into the device's reply buffer, so that process_payload can be called
  // with arguments that fit no real reply. The tag alone decides: 11 moves to 12, then 12 to 13,
  // whatever the two numbers say.
  std::copy(words.begin(), words.end(), device->reply_regs_);
  EXPECT_EQ(1, device->process_payload(206, 0));
  EXPECT_EQ(12, device->tab_);
  std::copy(words.begin(), words.end(), device->reply_regs_);
  EXPECT_EQ(1, device->process_payload(-7, 125));
  EXPECT_EQ(13, device->tab_);
  EXPECT_EQ(0x0301, host.calls(CallKind::kRead).back().address);
}

struct WriteReplyCase {
  int tag;
  // For tag 206 this is the value written to the register, for tag 210 the number of registers
  // written.
  int expect;
  std::vector<unsigned short> words;
  // 1 when the reply confirms the write, 3 when it does not.
  int result;
};

// googletest finds this function by its name and uses it to describe the case in failure messages.
void PrintTo(const WriteReplyCase& c, std::ostream* os) {
  *os << "tag " << c.tag << " expecting " << c.expect << " -> " << c.result;
}

class WriteReply : public DeviceTest, public ::testing::WithParamInterface<WriteReplyCase> {};

TEST_P(WriteReply, SetsTheWriteResultAndResets) {
  const auto& c = GetParam();
  std::vector<unsigned char> output(4);
  int length = 0;
  if (c.tag == 206) {
    io_control(206, harness::words_input({0x0105, static_cast<unsigned short>(c.expect)}), 0,
               output, length);
  } else {
    // The input is the start address followed by as many values as the case expects, so expect 4
    // makes five words.
    std::vector<unsigned short> input(static_cast<std::size_t>(c.expect) + 1, 7);
    input[0] = 0x0105;
    io_control(210, harness::words_input(input), 0, output, length);
  }
  // Drops the calls of the write itself, which leaves the reset as the one call the reply makes.
  host.clear();
  EXPECT_EQ(0, reply(c.words));
  EXPECT_EQ(c.tag, device->tab_);
  EXPECT_EQ(std::vector<CallKind>{CallKind::kReset}, host.kinds());
  EXPECT_EQ(c.result, write_result());
}

// A reply to 206 must repeat the value written. 65535 matches 65535, which would break if one side
// alone were read as signed. A reply to 210 must be Modbus function code 16 followed by the
// register count: {6, 4} has the wrong code, {16, 5} the wrong count, and {4, 16} the right
// numbers in the wrong order.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteReply,
    ::testing::Values(WriteReplyCase{206, 1234, {1234}, 1}, WriteReplyCase{206, 1234, {1235}, 3},
                      WriteReplyCase{206, 65535, {65535}, 1}, WriteReplyCase{206, 0, {0}, 1},
                      WriteReplyCase{206, 65535, {32767}, 3}, WriteReplyCase{210, 4, {16, 4}, 1},
                      WriteReplyCase{210, 4, {6, 4}, 3}, WriteReplyCase{210, 4, {16, 5}, 3},
                      WriteReplyCase{210, 1, {16, 1}, 1}, WriteReplyCase{210, 4, {4, 16}, 3}));

}  // namespace
