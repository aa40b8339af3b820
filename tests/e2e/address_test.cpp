// Host names are resolved by the collector and the simulator themselves: a
// name and an IPv6 literal reach the instrument, and a name that does not
// resolve is reported as such, a line fault that the collector retries
// and a start that the simulator refuses. Nothing leaves loopback: the
// name that does not resolve lies under .invalid (RFC 6761).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/checks.h"
#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 821;
// The simulator is started with this seed and the history check is given the same one, so the
// stored readings can be compared with what the instrument produced.
constexpr std::uint64_t kSeed = 82;

// Port 0 lets the system choose, so the bind fails for want of the address and not because a port
// is taken. A failed socket call counts as unavailable too, and the order of the test keeps bind
// from being given -1.
bool ipv6_loopback_available() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound =
      fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return bound;
}

struct HostCase : NamedCase {
  // The simulator takes host and port in one argument, so an IPv6 literal needs brackets there.
  // The line's host stands in a field of its own and is written without them.
  const char* instrument_host;
  const char* line_host;
};

class Host : public CaseTest<HostCase> {};

TEST_P(Host, ReachesTheInstrument) {
  // Only the IPv6 literal contains a colon, so the case with a name is never skipped.
  if (std::string(c.line_host).find(':') != std::string::npos && !ipv6_loopback_available()) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  // Port 0 asks for a free port; the line is then configured with the one the simulator really
  // got.
  Simulator instrument(
      dir, {"--tcp", std::string(c.instrument_host) + ":0", "--seed", std::to_string(kSeed)});
  Json::Value line = tcp_line(instrument.port(), {device_config(kDataId, 1)});
  line["tcp"]["host"] = c.line_host;
  write_json(dir.file("config.json"), collector_config({line}));
  const auto run = run_collector(dir, {"run", "--config", "config.json", "--rounds", "2"});
  ASSERT_EQ(0, run.status) << run.output;
  expect_history_follows_instrument(read_history(dir.file("history.db")), kDataId, kSeed, {1, 2});
}

INSTANTIATE_TEST_SUITE_P(Cases, Host,
                         ::testing::Values(HostCase{{"Name"}, "127.0.0.1", "localhost"},
                                           HostCase{{"Ipv6Literal"}, "[::1]", "::1"}),
                         ByName());

TEST(UnresolvableHost, IsALineFaultRetriedWithTheBackOff) {
  TempDir dir;
  Json::Value line = tcp_line(502, {device_config(kDataId, 1)});
  line["tcp"]["host"] = "name.invalid";
  write_json(dir.file("config.json"), collector_config({line}));
  const auto run = run_collector(
      dir, {"run", "--config", "config.json", "--rounds", "6", "--events", "events.jsonl"});
  EXPECT_EQ(1, run.status) << run.output;

  const std::string unresolved = "cannot resolve name.invalid: ";
  std::size_t attempts = 0, backed_off = 0;
  // A backed-off round repeats the resolver's error inside its own message, so the error is
  // searched for anywhere, while the kind is told by how the text begins. The sum of 6 shows that
  // each failure is of one of the two kinds and that six rounds give six failures.
  for (const auto& event : read_events(dir.file("events.jsonl"), "request_failed")) {
    const std::string error = event["error"].asString();
    EXPECT_NE(std::string::npos, error.find(unresolved)) << error;
    if (error.rfind(unresolved, 0) == 0) ++attempts;
    if (error.rfind("line down, next connection attempt in ", 0) == 0) ++backed_off;
  }
  EXPECT_GE(attempts, 2u);
  EXPECT_GE(backed_off, 1u);
  EXPECT_EQ(6u, attempts + backed_off);
}

TEST(UnresolvableHost, TheSimulatorRefusesToStart) {
  TempDir dir;
  // The qualifier is needed: inside its own initializer the plain name would already mean the
  // variable being declared.
  const auto run =
      e2e::run(dir, {simulator_binary(), "--tcp", "name.invalid:0"}, "simulator.log", 10s);
  EXPECT_EQ(1, run.status) << run.output;
  EXPECT_EQ(1u, count_lines_with(run.output, "tmd-simulator: cannot resolve name.invalid: "))
      << run.output;
  EXPECT_EQ(0u, count_lines_with(run.output, "serving")) << run.output;
}

}  // namespace
}  // namespace e2e
