// Stopping a run: a stop request ends whatever wait the line is in, keeps
// the rounds that completed and nothing of the one cut short; a second
// SIGINT ends the process outright; a run whose standard output is gone
// stops by itself. The lines wait up to a minute for a reply, so that only
// a stop that is not seen overruns the few seconds each test allows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/checks.h"
#include "tests/e2e/support/e2e.h"
#include "tests/e2e/support/history_files.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 801;
constexpr std::uint64_t kSeed = 81;
constexpr int kMinuteMs = 60000;

std::vector<std::string> run_until_stopped() {
  return {collector_binary(), "run",          "--config",  "config.json",
          "--events",         "events.jsonl", "--no-color"};
}

// The status of a collector that must end within a few seconds of the
// signal; -1 when it did not.
int stop_with(Process& collector, int signal) {
  collector.send(signal);
  return collector.wait(5s).value_or(-1);
}

struct StopCase : NamedCase {
  bool rtu;
  std::vector<std::string> switches;
  // The simulator's line that shows the collector's line is waiting.
  const char* waiting;
  // Time for the collector to take a reply the instrument sent.
  std::chrono::milliseconds settle;
  int signal;
  int status;
  std::size_t rows;
  // The collector's line on the request the stop caught.
  const char* abandoned;
  std::size_t failed_requests;
};

class Stop : public CaseTest<StopCase> {};

TEST_P(Stop, EndsTheWaitAtOnceAndKeepsOnlyCompletedRounds) {
  std::vector<std::string> args{"--seed", std::to_string(kSeed)};
  args.insert(args.end(), c.switches.begin(), c.switches.end());
  const Bench bench(dir, c.rtu, args, {device_config(kDataId, 1)}, 0.2, kMinuteMs);
  write_json(dir.file("config.json"), collector_config({bench.line}));
  Process collector(run_until_stopped(), dir.file("collector.log"), dir.path());
  ASSERT_TRUE(
      wait_until([&] { return bench.instrument->log().find(c.waiting) != std::string::npos; }, 15s))
      << bench.instrument->log();
  std::this_thread::sleep_for(c.settle);

  EXPECT_EQ(c.status, stop_with(collector, c.signal));
  const std::string output = read_file(dir.file("collector.log"));
  EXPECT_EQ(1u, count_lines_with(output, c.abandoned)) << output;
  EXPECT_EQ(c.status != 0, count_lines_with(output, "no device completed a round in 1 cycle") == 1)
      << output;
  std::vector<int> sweeps;
  for (std::size_t i = 1; i <= c.rows; ++i) sweeps.push_back(static_cast<int>(i));
  expect_history_follows_instrument(read_history(dir.file("history.db")), kDataId, kSeed, sweeps);
  const std::string events = dir.file("events.jsonl");
  EXPECT_EQ(c.failed_requests, read_events(events, "request_failed").size());
  EXPECT_EQ(c.failed_requests, count_lines_with(output, "SPModbus get error"));
  const auto rounds = read_events(events, "round");
  ASSERT_EQ(c.rows + 1, rounds.size());
  EXPECT_FALSE(rounds.back()["completed"].asBool());
  EXPECT_EQ(c.failed_requests == 0, rounds.back()["stopped"].asBool());
}

// Request 21 is the fifth of round 2. The garbled reply makes the serial
// line wait one more time-out for quiet, which the stop must end too.
INSTANTIATE_TEST_SUITE_P(
    Cases, Stop,
    ::testing::Values(
        StopCase{{"TcpEveryReplyHeldAMinute"},
                 false,
                 {"--delay-ms", "60000", "--delay-every", "1"},
                 "request 1 for unit 1 (read 0x0101 x10): reply delayed",
                 0ms,
                 SIGINT,
                 1,
                 0,
                 "read 0x0101 x10 cut short by the stop request; round abandoned",
                 0},
        StopCase{{"TcpSecondRoundHeld"},
                 false,
                 {"--delay-ms", "60000", "--delay-every", "21"},
                 "request 21 for unit 1 (read 0x0501 x10): reply delayed",
                 0ms,
                 SIGTERM,
                 0,
                 1,
                 "read 0x0501 x10 cut short by the stop request; round abandoned",
                 0},
        StopCase{{"RtuSecondRoundHeld"},
                 true,
                 {"--delay-ms", "60000", "--delay-every", "21"},
                 "request 21 for unit 1 (read 0x0501 x10): reply delayed",
                 0ms,
                 SIGINT,
                 0,
                 1,
                 "read 0x0501 x10 cut short by the stop request; round abandoned",
                 0},
        StopCase{{"RtuQuietWaitAfterAGarbledReply"},
                 true,
                 {"--corrupt-every", "21"},
                 "request 21 for unit 1 (read 0x0501 x10): reply with a corrupted checksum",
                 1s,
                 SIGTERM,
                 0,
                 1,
                 "read 0x0501 x10 failed: Invalid CRC; round abandoned",
                 1}),
    ByName());

// A listener that never accepts, its one-place queue taken: the kernel
// drops the collector's connection request, which then waits the whole
// time-out for an answer.
class UnansweredListener {
 public:
  UnansweredListener() : queued_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_.port()));
    if (listen(port_.fd(), 0) != 0 ||
        connect(queued_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot set up the listener");
    }
  }
  ~UnansweredListener() { close(queued_); }
  int port() const { return port_.port(); }

 private:
  LoopbackPort port_;
  int queued_;
};

TEST(StopWhileConnecting, EndsTheWaitForAnUnansweredConnection) {
  TempDir dir;
  const UnansweredListener listener;
  write_json(
      dir.file("config.json"),
      collector_config({tcp_line(listener.port(), {device_config(kDataId, 1)}, 0.2, kMinuteMs)}));
  Process collector(run_until_stopped(), dir.file("collector.log"), dir.path());
  // The last word before the first round's connection attempt.
  ASSERT_TRUE(wait_until(
      [&] {
        return read_file(dir.file("collector.log")).find("no stored record to restore") !=
               std::string::npos;
      },
      15s));
  std::this_thread::sleep_for(300ms);

  EXPECT_EQ(1, stop_with(collector, SIGTERM));
  const std::string output = read_file(dir.file("collector.log"));
  EXPECT_EQ(1u, count_lines_with(output, "read 0x0101 x10 cut short by the stop request"))
      << output;
  EXPECT_TRUE(read_events(dir.file("events.jsonl"), "request_failed").empty());
}

TEST(SecondSigint, EndsARunThatTheFirstCouldNotEnd) {
  TempDir dir;
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", std::to_string(kSeed)});
  write_json(dir.file("config.json"),
             collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)})}));
  Process collector(run_until_stopped(), dir.file("collector.log"), dir.path());
  const std::string events = dir.file("events.jsonl");
  ASSERT_TRUE(wait_until([&] { return !read_events(events, "history").empty(); }, 15s));
  const HistoryWriteLock lock(dir.file("history.db"));
  // The next round's record is handed over; its insert waits for the lock.
  const std::size_t handed = read_events(events, "hand_over").size();
  ASSERT_TRUE(wait_until([&] { return read_events(events, "hand_over").size() > handed; }, 15s));

  collector.send(SIGINT);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(128 + SIGINT, stop_with(collector, SIGINT));
}

TEST(StandardOutputGone, StopsTheRunWithAFailure) {
  TempDir dir;
  Simulator instrument(dir, {"--tcp", "127.0.0.1:0", "--seed", std::to_string(kSeed)});
  write_json(dir.file("config.json"),
             collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)})}));
  // A pipe whose reader leaves after the first bytes, as `run | head -1`
  // does.
  const std::string fifo = dir.file("output.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // Not inherited: the collector must not hold a reader of its own output.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Process collector(run_until_stopped(), fifo, dir.path());
  pollfd readable{reader, POLLIN, 0};
  ASSERT_EQ(1, poll(&readable, 1, 15000));
  close(reader);

  EXPECT_EQ(1, collector.wait(10s).value_or(-1));
  // Rounds completed: the status is the lost output's.
  EXPECT_FALSE(read_history(dir.file("history.db")).empty());
}

}  // namespace
}  // namespace e2e
