// How the collector reads a Modbus TCP reply that does not come as one
// whole segment: in parts, or with more behind it. An instrument of the
// test's own on loopback sends each reply as the case says.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "device/register_map.h"
#include "tests/e2e/support/e2e.h"
#include "tests/support/record.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kDataId = 101;
constexpr std::size_t kRequestBytes = 12;

// Point p of channel c reads c * 100 + p: every word of the record says
// where it came from.
std::uint16_t word_at(int address) {
  return static_cast<std::uint16_t>((address >> 8) * 100 + (address & 0xFF));
}

std::vector<std::uint8_t> read_reply(const std::uint8_t* request) {
  const int address = request[8] << 8 | request[9];
  const int count = request[10] << 8 | request[11];
  const int length = 3 + 2 * count;
  std::vector<std::uint8_t> reply{request[0],
                                  request[1],
                                  0,
                                  0,
                                  static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length & 0xFF),
                                  request[6],
                                  request[7],
                                  static_cast<std::uint8_t>(2 * count)};
  for (int i = 0; i < count; ++i) {
    const std::uint16_t word = word_at(address + i);
    reply.push_back(static_cast<std::uint8_t>(word >> 8));
    reply.push_back(static_cast<std::uint8_t>(word & 0xFF));
  }
  return reply;
}

enum class Delivery {
  // The header, the function code and byte count, the words: three
  // segments 20 ms apart.
  kInParts,
  // The first reply of each connection sent twice in one segment.
  kFirstTwice,
};

// Serves read requests on a loopback port, one connection at a time, until
// it goes; every wait is bounded.
class Instrument {
 public:
  explicit Instrument(Delivery delivery) : delivery_(delivery) {
    if (listen(port_.fd(), 4) != 0) throw std::runtime_error("cannot listen");
    thread_ = std::thread([this] { serve(); });
  }
  ~Instrument() {
    done_ = true;
    thread_.join();
  }
  int port() const { return port_.port(); }

 private:
  static bool readable(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    return poll(&waiting, 1, 50) == 1;
  }

  void serve() {
    while (!done_) {
      if (!readable(port_.fd())) continue;
      const int connection = accept(port_.fd(), nullptr, nullptr);
      if (connection < 0) continue;
      const int on = 1;
      setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      answer(connection);
      close(connection);
    }
  }

  void answer(int connection) {
    for (int answered = 0; !done_;) {
      if (!readable(connection)) continue;
      std::uint8_t request[kRequestBytes];
      if (recv(connection, request, sizeof request, MSG_WAITALL) != sizeof request) return;
      const auto reply = read_reply(request);
      if (delivery_ == Delivery::kInParts) {
        send_part(connection, reply, 0, 7);
        std::this_thread::sleep_for(20ms);
        send_part(connection, reply, 7, 9);
        std::this_thread::sleep_for(20ms);
        send_part(connection, reply, 9, reply.size());
      } else {
        std::vector<std::uint8_t> twice = reply;
        if (answered == 0) twice.insert(twice.end(), reply.begin(), reply.end());
        send_part(connection, twice, 0, twice.size());
      }
      ++answered;
    }
  }

  static void send_part(int connection, const std::vector<std::uint8_t>& bytes, std::size_t from,
                        std::size_t to) {
    send(connection, bytes.data() + from, to - from, MSG_NOSIGNAL);
  }

  Delivery delivery_;
  LoopbackPort port_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

Finished run_two_rounds(const TempDir& dir, const Instrument& instrument) {
  write_json(dir.file("config.json"),
             collector_config({tcp_line(instrument.port(), {device_config(kDataId, 1)}, 0.05)}));
  return run_collector(dir, {"run", "--config", "config.json", "--rounds", "2", "--events",
                             "events.jsonl", "--no-color"});
}

TEST(TcpReply, ComingInPartsMakesTheSameRecord) {
  TempDir dir;
  const Instrument instrument(Delivery::kInParts);
  const auto run = run_two_rounds(dir, instrument);
  ASSERT_EQ(0, run.status) << run.output;
  const auto handed = read_events(dir.file("events.jsonl"), "hand_over");
  ASSERT_EQ(2u, handed.size()) << run.output;
  for (const auto& event : handed) {
    const auto record = unhex(event["record"].asString());
    for (int c = 1; c <= tmd::kChannels; ++c) {
      for (int p = 1; p <= tmd::kPointsPerChannel; ++p) {
        ASSERT_EQ(c * 100 + p, harness::record_point(record, c, p))
            << "channel " << c << " point " << p;
      }
    }
  }
}

// What came behind a reply is read as the next one, as in the socket: the
// copy answers the second request with the first one's transaction id,
// which fails it rather than passing for its reply.
TEST(TcpReply, WhatCameBehindAReplyIsNotTakenForTheNextOnesReply) {
  TempDir dir;
  const Instrument instrument(Delivery::kFirstTwice);
  const auto run = run_two_rounds(dir, instrument);
  const auto failed = read_events(dir.file("events.jsonl"), "request_failed");
  ASSERT_EQ(2u, failed.size()) << run.output;
  for (const auto& event : failed) {
    EXPECT_EQ("read 0x0201 x10", event["request"].asString()) << run.output;
  }
  EXPECT_TRUE(read_events(dir.file("events.jsonl"), "hand_over").empty()) << run.output;
}

}  // namespace
}  // namespace e2e
