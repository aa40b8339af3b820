// Register writes through the driver's control codes: the instrument's echo
// decides, and the register really holds what was written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

// Runs the collector's write command against a simulated instrument, once per case, and judges the
// result from two sides. The exit status and the verdict line show what the collector concluded
// from the reply. A separate mbpoll read then shows what the instrument's registers hold, so a
// confirmation is not accepted on the collector's word alone. The simulator has to start first,
// because the configuration needs the port it got.
struct WriteCase : NamedCase {
  std::vector<std::string> write;
  bool wrong_echo;
  // Where the read-back starts. It repeats the register given in the write arguments, so the two
  // must be changed together.
  int address;
  // The values written, whose count is also the number of registers read back. Left empty, it
  // skips the read-back and the case rests on status and verdict.
  std::vector<std::int16_t> written;
  int status;
  const char* verdict;
};

class Write : public CaseTest<WriteCase> {};

TEST_P(Write, ConfirmedOnlyByTheRightEcho) {
  // Port 0 lets the system pick a free port, which instrument.port() then reports.
  std::vector<std::string> args{"--tcp", "127.0.0.1:0", "--hold"};
  if (c.wrong_echo) args.push_back("--wrong-echo");
  Simulator instrument(dir, args);
  write_json(dir.file("config.json"),
             collector_config({tcp_line(instrument.port(), {device_config(301, 1)})}));
  std::vector<std::string> command{"write", "--config", "config.json", "--data-id", "301"};
  command.insert(command.end(), c.write.begin(), c.write.end());
  const auto run = run_collector(dir, command);
  EXPECT_EQ(c.status, run.status) << run.output;
  EXPECT_EQ(1u, count_lines_with(run.output, c.verdict)) << run.output;
  if (!c.written.empty()) {
    const auto held =
        mbpoll_read(dir, instrument.port(), c.address, static_cast<int>(c.written.size()));
    // With the wrong echo the registers must differ from the values sent: after writing -500 to
    // 0x0105, reading -500 there fails the case.
    if (c.wrong_echo) {
      EXPECT_NE(c.written, held);
    } else {
      EXPECT_EQ(c.written, held);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Write,
    ::testing::Values(WriteCase{{"Single"},
                                {"--register", "0x0105", "--value", "-500"},
                                false,
                                0x0105,
                                {-500},
                                0,
                                "(code 206): confirmed by the instrument"},
                      WriteCase{{"Multiple"},
                                {"--register", "0x0203", "--values", "7,-8,9"},
                                false,
                                0x0203,
                                {7, -8, 9},
                                0,
                                "(code 210): confirmed by the instrument"},
                      WriteCase{{"SingleWrongEcho"},
                                {"--register", "0x0105", "--value", "-500"},
                                true,
                                0x0105,
                                {-500},
                                1,
                                "(code 206): NOT confirmed: the instrument's reply did not echo"},
                      WriteCase{{"MultipleWrongEcho"},
                                {"--register", "0x0203", "--values", "7,-8,9"},
                                true,
                                0x0203,
                                {},
                                1,
                                "(code 210): NOT confirmed: the instrument's reply did not echo"},
                      WriteCase{{"OutsideTheBlocks"},
                                {"--register", "0x0001", "--value", "3"},
                                false,
                                0x0001,
                                {},
                                1,
                                "(code 206): NOT confirmed: no write reply reached the driver"}),
    ByName());

}  // namespace
}  // namespace e2e
