// A line's connection attempts on a link of the test's own, which opens
// only when the test lets it: the wait between two attempts doubles from
// 0.2 s up to reconnect_max_s, and starts again from 0.2 s once a
// connection was made.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collector/line/link_config.h"
#include "collector/line/modbus_line.h"
#include "collector/line/transport.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct LinkLog {
  std::vector<Clock::time_point> attempts;
  bool opens = false;
};

// Every request on it times out, and the line drops it after each, as it
// drops a TCP connection in doubt.
class RefusingLink final : public collector::Transport {
 public:
  explicit RefusingLink(LinkLog& log) : log_(log) {}

  void set_baud(int) override {}
  Step open(std::string& error) override {
    log_.attempts.push_back(Clock::now());
    if (log_.opens) return Step::kDone;
    error = "refused";
    return Step::kFailed;
  }
  void close() override {}
  bool wait_to_send() override { return true; }
  bool send(const Frame&, int&) override { return true; }
  Step receive(std::uint8_t&, Frame&, int& error) override {
    error = ETIMEDOUT;
    return Step::kFailed;
  }
  void exchange_ended() override {}
  long discard_pending() override { return 0; }
  bool settle_after(int, long&) override { return false; }

 private:
  LinkLog& log_;
};

// How late an attempt may come after its wait ended: the test asks every
// 5 ms, and a wait twice as long must not pass.
constexpr auto kSlack = 150ms;

TEST(LineBackOff, DoublesUpToTheLongestWaitAndStartsAgainAfterAConnection) {
  collector::LinkConfig config;
  config.reconnect_max_s = 0.4;
  LinkLog log;
  collector::ModbusLine line(config, std::make_unique<RefusingLink>(log));
  const auto request_until = [&](std::size_t attempts) {
    const auto give_up = Clock::now() + 5s;
    while (log.attempts.size() < attempts && Clock::now() < give_up) {
      line.read_registers(1, 0, 1);
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(attempts, log.attempts.size());
  };
  request_until(4);
  log.opens = true;
  // The fifth opens; its request times out and the sixth opens at once.
  request_until(6);
  log.opens = false;
  request_until(8);

  const std::vector<std::chrono::milliseconds> waits{200ms, 400ms, 400ms, 400ms, 0ms, 0ms, 200ms};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const auto waited = log.attempts[i + 1] - log.attempts[i];
    EXPECT_GE(waited, waits[i]) << "before attempt " << i + 2;
    EXPECT_LT(waited, waits[i] + kSlack) << "before attempt " << i + 2;
  }
  EXPECT_EQ(1, line.stats().unit(1).counters.reconnects);
}

}  // namespace
}  // namespace e2e
