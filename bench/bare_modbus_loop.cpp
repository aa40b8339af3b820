// The floor of a collector's poll round on Modbus TCP: libmodbus alone
// sending the round's 16 reads (each channel's 10 points), one connection
// kept open, the rounds paced like the collector's poll cycles. Prints a
// line a round: its time and the process's CPU time (user + system) since
// the end of the round before (its printing and its sleep included; for
// the first, since it connected), both in microseconds.
//
// usage: tmd_bare_modbus_loop HOST PORT ROUNDS INTERVAL_MS [START_NS]
//   START_NS: steady-clock time of the first round (after connecting), so
//   that its rounds fall between another client's
#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "device/register_map.h"

namespace {

using Clock = std::chrono::steady_clock;

// The collector's default reply time-out.
constexpr int kTimeoutMs = 500;

double cpu_us() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

bool read_round(modbus_t* ctx) {
  std::uint16_t words[tmd::kPointsPerChannel];
  for (int channel = 1; channel <= tmd::kChannels; ++channel) {
    if (modbus_read_registers(ctx, tmd::start_register(channel), tmd::kPointsPerChannel, words) !=
        tmd::kPointsPerChannel) {
      std::fprintf(stderr, "tmd_bare_modbus_loop: read of channel %d failed: %s\n", channel,
                   modbus_strerror(errno));
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s HOST PORT ROUNDS INTERVAL_MS [START_NS]\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[3]);
  const auto interval = std::chrono::milliseconds(std::atoi(argv[4]));
  modbus_t* ctx = modbus_new_tcp_pi(argv[1], argv[2]);
  if (ctx == nullptr || modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "tmd_bare_modbus_loop: cannot connect to %s:%s: %s\n", argv[1], argv[2],
                 modbus_strerror(errno));
    return 1;
  }
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 0, kTimeoutMs * 1000);
  int status = 0;
  auto next =
      argc == 6 ? Clock::time_point(std::chrono::nanoseconds(std::atoll(argv[5]))) : Clock::now();
  double cpu_before_us = cpu_us();
  for (int round = 0; round < rounds; ++round) {
    std::this_thread::sleep_until(next);
    const auto started = Clock::now();
    if (!read_round(ctx)) {
      status = 1;
      break;
    }
    const auto ended = Clock::now();
    const double cpu_now_us = cpu_us();
    std::printf("%.3f %.3f\n", std::chrono::duration<double, std::micro>(ended - started).count(),
                cpu_now_us - cpu_before_us);
    cpu_before_us = cpu_now_us;
    next = std::max(started + interval, ended);
  }
  modbus_close(ctx);
  modbus_free(ctx);
  return status;
}
