// RTU on the wire's clock: the simulator on a pty pair of its own paces its
// replies as a real line at its speed would and counts the requests that
// do not leave the line its silence after a reply; the collector leaves
// it. Suites named WireTiming are kept out of the sanitized runs, whose
// pauses would split frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "modbus/rtu_line.h"
#include "simulator/rtu_frame.h"
#include "tests/e2e/support/checks.h"
#include "tests/e2e/support/e2e.h"
#include "tests/e2e/support/faults.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDataId = 911;

TEST(SimulatorPty, LeavesAnExistingPathAlone) {
  TempDir dir;
  const std::string taken = dir.file("taken");
  write_file(taken, "mine\n");
  const auto run = e2e::run(dir, {simulator_binary(), "--rtu-pty", taken}, "simulator.log", 10s);
  EXPECT_EQ(1, run.status) << run.output;
  EXPECT_EQ(1u, count_lines_with(run.output, taken + ": exists")) << run.output;
  struct stat after {};
  ASSERT_EQ(0, lstat(taken.c_str(), &after));
  EXPECT_TRUE(S_ISREG(after.st_mode));
  EXPECT_EQ("mine\n", read_file(taken));
}

TEST(SimulatorPty, LinksItsFarEndWhileItServes) {
  TempDir dir;
  const std::string link = dir.file("line.tty");
  Simulator instrument(dir, {"--rtu-pty", link});
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(0, std::string(target).rfind("/dev/pts/", 0)) << target;
  instrument.stop();
  struct stat gone {};
  EXPECT_NE(0, lstat(link.c_str(), &gone));
}

// A master of its own on the simulator's pty: raw bytes, each read bounded.
class RawMaster {
 public:
  explicit RawMaster(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    termios settings{};
    if (fd_ < 0 || tcgetattr(fd_, &settings) != 0) throw std::runtime_error("cannot open " + path);
    cfmakeraw(&settings);
    tcsetattr(fd_, TCSANOW, &settings);
  }
  ~RawMaster() { close(fd_); }
  RawMaster(const RawMaster&) = delete;
  RawMaster& operator=(const RawMaster&) = delete;

  void send(const simulator::Frame& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd_, bytes.data(), bytes.size()));
  }
  // `count` bytes, or fewer when the line stays quiet for a second.
  simulator::Frame receive(std::size_t count) {
    simulator::Frame bytes;
    std::uint8_t buffer[256];
    while (bytes.size() < count) {
      pollfd waiting{fd_, POLLIN, 0};
      if (poll(&waiting, 1, 1000) <= 0) break;
      const ssize_t got = read(fd_, buffer, std::min(sizeof buffer, count - bytes.size()));
      if (got <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
  }

 private:
  int fd_;
};

simulator::Frame read_channel_one() {
  simulator::Frame request{1, 0x03, 0x01, 0x01, 0x00, 0x0A};
  simulator::append_crc(request);
  return request;
}

// At the driver's speed the silence is 4 ms, which leaves a loaded
// machine time to see the back-to-back request within it.
constexpr int kBaud = 9600;

// One read's wire time at the line's speed: request, silence, the
// simulator's 2 ms turnaround and reply.
std::chrono::nanoseconds read_on_the_wire() {
  const tmd::rtu::RoundFrames one_read{1, tmd::rtu::kReadRequestBytes,
                                       tmd::rtu::read_reply_bytes(10)};
  const double silence = tmd::rtu::silence_ns(tmd::rtu::k8E1, kBaud);
  const double ns = tmd::rtu::round_ns(tmd::rtu::k8E1, kBaud, one_read, 2e6) - silence;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// Two requests written at once: the second one's first byte is there as
// the first reply ends. The third comes well after the second reply.
TEST(WireTiming, RepliesTakeTheWiresTimeAndBackToBackRequestsAreCounted) {
  TempDir dir;
  const std::string link = dir.file("line.tty");
  Simulator instrument(dir, {"--rtu-pty", link, "--wire-timing", "--baud", std::to_string(kBaud),
                             "--parity", "E", "--hold"});
  RawMaster master(link);
  const std::size_t reply_bytes = tmd::rtu::read_reply_bytes(10);
  simulator::Frame two = read_channel_one();
  const simulator::Frame one = read_channel_one();
  two.insert(two.end(), one.begin(), one.end());

  const auto sent = Clock::now();
  master.send(two);
  const simulator::Frame replies = master.receive(2 * reply_bytes);
  const auto answered = Clock::now();
  ASSERT_EQ(2 * reply_bytes, replies.size());
  EXPECT_GE(answered - sent, 2 * read_on_the_wire());
  const simulator::Frame first(replies.begin(), replies.begin() + reply_bytes);
  EXPECT_TRUE(simulator::crc_ok(first));
  EXPECT_EQ(first, simulator::Frame(replies.begin() + reply_bytes, replies.end()));

  std::this_thread::sleep_for(20ms);
  master.send(read_channel_one());
  EXPECT_EQ(first, master.receive(reply_bytes));
  instrument.stop();
  EXPECT_EQ("3 requests, 1 silence violations", instrument.counters()) << instrument.log();
  const auto silence_us = static_cast<long>(tmd::rtu::silence_ns(tmd::rtu::k8E1, kBaud)) / 1000;
  EXPECT_EQ(1u, count_lines_with(instrument.log(),
                                 "the line needs " + std::to_string(silence_us) + " us of silence"))
      << instrument.log();
}

// libmodbus alone sends each request as soon as it has read a reply.
TEST(WireTiming, TheCollectorLeavesTheSilenceBeforeEachRequest) {
  TempDir dir;
  Bench bench(dir, Wire::kRtuTimed, {"--seed", "5"}, {device_config(kDataId, 1)}, 0.05, 300);
  write_json(dir.file("config.json"), collector_config({bench.line}));
  const auto run = run_collector(dir, {"run", "--config", "config.json", "--rounds", "3",
                                       "--events", "events.jsonl", "--no-color"});
  ASSERT_EQ(0, run.status) << run.output;
  EXPECT_EQ(3u, read_events(dir.file("events.jsonl"), "hand_over").size());
  bench.instrument->stop();
  EXPECT_EQ("48 requests, 0 silence violations", bench.instrument->counters())
      << bench.instrument->log();
}

// At 9600 baud the late reply takes 29 ms; delayed by 288 ms it is still
// arriving when the collector, 150 ms after its time-out of 150 ms, clears
// the line, and the next cycle (due every 250 ms) starts at once. The
// faulted requests, 20 and 40, end rounds 2 and 4 and nothing else.
TEST(WireTiming, AReplyStillArrivingWhenTheLineIsClearedCostsOnlyItsRound) {
  TempDir dir;
  constexpr std::uint64_t kSeed = 41;
  constexpr int kRounds = 5;
  constexpr int kEvery = 20;
  Bench bench(dir, Wire::kRtuTimed,
              {"--seed", std::to_string(kSeed), "--delay-ms", "288", "--delay-every",
               std::to_string(kEvery)},
              {device_config(kDataId, 1)}, 0.25, 150, kBaud);
  write_json(dir.file("config.json"), collector_config({bench.line}));
  const auto run =
      run_collector(dir, {"run", "--config", "config.json", "--rounds", std::to_string(kRounds),
                          "--events", "events.jsonl", "--no-color"});
  ASSERT_EQ(0, run.status) << run.output;
  const ExpectedRun expected = expected_run(kRounds, kEvery, true);
  EXPECT_EQ(expected.lost, read_events(dir.file("events.jsonl"), "request_failed").size())
      << run.output;
  expect_history_follows_instrument(read_history(dir.file("history.db")), kDataId, kSeed,
                                    expected.sweeps);
  bench.instrument->stop();
  EXPECT_EQ(std::to_string(expected.requests) + " requests, 0 silence violations",
            bench.instrument->counters())
      << bench.instrument->log();
}

}  // namespace
}  // namespace e2e
