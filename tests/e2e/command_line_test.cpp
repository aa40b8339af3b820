// The programs' command lines: a flag that contradicts another, or says
// nothing it could mean, is refused with status 2 before anything runs;
// --version and --help answer on standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/e2e.h"
#include "tmd_build.h"

namespace e2e {
namespace {

using Binary = const std::string& (*)();

// One command line that must be refused. The binary is held as a function and called in the test
// body, so building the table needs no path yet.
struct RefusalCase : NamedCase {
  Binary binary;
  std::vector<std::string> args;
  const char* message;
};

// The fixture ties the test body to its table: TEST_P runs once for each row instantiated under
// this same name.
class Refusal : public CaseTest<RefusalCase> {};

// A simulator that took its flags would serve until killed: the time limit
// turns that into a status of -1.
TEST_P(Refusal, SaysWhyAndStopsAtOnce) {
  // The program's path goes first and the case's arguments follow in their order, which matters to
  // the rows that give an option twice.
  std::vector<std::string> argv{c.binary()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const auto run = e2e::run(dir, argv, "refusal.log", 10s);
  EXPECT_EQ(2, run.status) << run.output;
  // The count must be exactly one, so a refusal that prints its message on two lines fails just as
  // a missing one does.
  EXPECT_EQ(1u, count_lines_with(run.output, c.message)) << run.output;
}

// Port 0 lets the system choose a free port, so a simulator that wrongly got as far as listening
// would not collide with another.
const std::vector<std::string> kOnTcp{"--tcp", "127.0.0.1:0"};
// No serial line is needed, since these cases are to be refused for their flags; /dev/null is
// merely a path that exists.
const std::vector<std::string> kOnRtu{"--rtu", "/dev/null"};

// A simulator told where to serve, and then the flags it must refuse.
RefusalCase simulator_case(std::vector<std::string> serve, const char* name,
                           const std::vector<std::string>& args, const char* message) {
  serve.insert(serve.end(), args.begin(), args.end());
  return {{name}, simulator_binary, serve, message};
}

// Each row should break one rule only, or another refusal could answer first. DelayEveryZero
// therefore gives --delay-ms too, the turnaround range rows give --wire-timing, and
// RtuPtyWithoutALink starts from no serving flags. Limits are tried just outside: unit ids 0 and
// 248 around 1 to 247, and a turnaround of 10001 over 10000. In "2,248" the bad id follows a good
// one, so checking the first id alone would not pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(
        RefusalCase{{"WriteValueAndValues"},
                    collector_binary,
                    {"write", "--config", "c.json", "--data-id", "1", "--register", "0x0105",
                     "--value", "1", "--values", "2,3"},
                    "write takes --value or --values, not both"},
        RefusalCase{{"CollectorOptionTwice"},
                    collector_binary,
                    {"run", "--config", "a.json", "--config", "b.json"},
                    "--config is given twice"},
        RefusalCase{{"DriverLogSizeWithoutDriverLog"},
                    collector_binary,
                    {"run", "--config", "c.json", "--driver-log-kib", "64"},
                    "--driver-log-kib wants --driver-log FILE"},
        // An empty name would pass for the option not given.
        RefusalCase{{"EventsNamedEmpty"},
                    collector_binary,
                    {"run", "--config", "c.json", "--events", ""},
                    "--events wants a file name, not an empty one"},
        RefusalCase{{"DriverLogNamedEmpty"},
                    collector_binary,
                    {"run", "--config", "c.json", "--driver-log", ""},
                    "--driver-log wants a file name, not an empty one"},
        RefusalCase{{"ModelFileNamedEmpty"},
                    collector_binary,
                    {"check-model", ""},
                    "check-model wants a file name, not an empty one"},
        simulator_case(kOnTcp, "UnitTwice", {"--unit", "1,1"}, "--unit names unit 1 twice"),
        simulator_case(kOnTcp, "UnitZero", {"--unit", "0"}, "unit ids are 1 to 247"),
        simulator_case(kOnTcp, "UnitAbove247", {"--unit", "2,248"}, "unit ids are 1 to 247"),
        simulator_case(kOnTcp, "DropEveryZero", {"--drop-every", "0"},
                       "--drop-every wants a number from 1"),
        simulator_case(kOnTcp, "ExceptionEveryNegative", {"--exception-every", "-3"},
                       "--exception-every wants a number"),
        simulator_case(kOnRtu, "CorruptEveryZero", {"--corrupt-every", "0"},
                       "--corrupt-every wants a number from 1"),
        simulator_case(kOnTcp, "DelayEveryZero", {"--delay-ms", "100", "--delay-every", "0"},
                       "--delay-every wants a number from 1"),
        simulator_case(kOnTcp, "DelayEveryWithoutDelay", {"--delay-every", "3"},
                       "--delay-every needs --delay-ms"),
        simulator_case(kOnTcp, "NegativeDelay", {"--delay-ms", "-5"}, "--delay-ms wants a number"),
        simulator_case(kOnTcp, "TcpAndRtu", {"--rtu", "/dev/null"},
                       "--tcp, --rtu and --rtu-pty exclude each other"),
        simulator_case(kOnRtu, "RtuAndRtuPty", {"--rtu-pty", "line.tty"},
                       "--tcp, --rtu and --rtu-pty exclude each other"),
        simulator_case({}, "RtuPtyWithoutALink", {"--rtu-pty", ""},
                       "--rtu-pty wants a path for the link"),
        simulator_case(kOnTcp, "WireTimingWithTcp", {"--wire-timing"},
                       "--wire-timing is for --rtu or --rtu-pty"),
        simulator_case(kOnRtu, "WireTimingTwice", {"--wire-timing", "--wire-timing"},
                       "--wire-timing is given twice"),
        simulator_case(kOnRtu, "TurnaroundAlone", {"--turnaround-ms", "3"},
                       "--turnaround-ms needs --wire-timing"),
        simulator_case(kOnRtu, "TurnaroundNegative", {"--wire-timing", "--turnaround-ms", "-1"},
                       "--turnaround-ms wants a number"),
        simulator_case(kOnRtu, "TurnaroundOverTenSeconds",
                       {"--wire-timing", "--turnaround-ms", "10001"},
                       "--turnaround-ms wants 0 to 10000"),
        simulator_case(kOnTcp, "BaudWithTcp", {"--baud", "19200"}, "--baud is for --rtu"),
        simulator_case(kOnTcp, "ParityWithTcp", {"--parity", "E"}, "--parity is for --rtu"),
        simulator_case(kOnRtu, "BaudOffTheList", {"--baud", "9601"}, "--baud wants 1200, 2400"),
        simulator_case(kOnTcp, "SimulatorOptionTwice", {"--seed", "1", "--seed", "2"},
                       "--seed is given twice")),
    ByName());

// One flag that the program answers before it ends. The expected line is a std::string because the
// version rows join it at run time, and a plain pointer would not keep the joined text alive.
struct AnswerCase : NamedCase {
  Binary binary;
  const char* flag;
  std::string first_line;
};

class Answer : public CaseTest<AnswerCase> {};

TEST_P(Answer, OnStandardOutput) {
  // The shell takes the words after its script as $0 and $1, here the binary and the flag; the
  // quotes keep a path with spaces in one piece. Dropping standard error inside the shell means
  // that an answer printed there leaves the output without its first line and fails the case.
  const auto run = e2e::run(dir, {"/bin/sh", "-c", "\"$0\" \"$1\" 2>/dev/null", c.binary(), c.flag},
                            "answer.log", 10s);
  EXPECT_EQ(0, run.status) << run.output;
  // The whole first line is compared, not a prefix: "usage:" passes only if nothing else stands on
  // that line. Output without a newline is compared entire, since find() then gives npos and
  // substr() takes everything.
  EXPECT_EQ(c.first_line, run.output.substr(0, run.output.find('\n'))) << run.output;
}

// The version rows build on tmd_build::kVersion, so a new version needs no edit here. The
// simulator's help row spells out its full usage line and has to change together with it, for
// instance when a new way to serve is added.
INSTANTIATE_TEST_SUITE_P(
    Cases, Answer,
    ::testing::Values(
        AnswerCase{{"CollectorVersion"},
                   collector_binary,
                   "--version",
                   std::string("tmd-collector ") + tmd_build::kVersion},
        AnswerCase{{"SimulatorVersion"},
                   simulator_binary,
                   "--version",
                   std::string("tmd-simulator ") + tmd_build::kVersion},
        AnswerCase{{"CollectorHelp"}, collector_binary, "--help", "usage:"},
        AnswerCase{
            {"SimulatorHelp"},
            simulator_binary,
            "--help",
            "usage: tmd-simulator (--tcp [HOST:]PORT | --rtu DEVICE | --rtu-pty LINK) [options]"}),
    ByName());

}  // namespace
}  // namespace e2e
