// tmd-simulator: the temperature monitor on a Modbus line, for tests, demos
// and integrators without an instrument at hand.
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "simulator/server.h"
#include "tmd_build.h"

namespace {

// Set by the signal handler and read by the server's loops, which get a reference to it through
// serve(). An atomic because a handler may interrupt the main thread at any instruction.
std::atomic<bool> stop_requested{false};

// Does no more than set the flag: few library calls are allowed in a signal handler, so closing
// and printing wait until serve() has returned.
void request_stop(int) { stop_requested = true; }

constexpr const char* kUsage =
    R"(usage: tmd-simulator (--tcp [HOST:]PORT | --rtu DEVICE | --rtu-pty LINK) [options]
  --tcp [HOST:]PORT     serve Modbus TCP (HOST: a name, an IPv4 or an [IPv6] address,
                        127.0.0.1 by default; PORT 0 picks a free one)
  --rtu DEVICE          serve Modbus RTU on a serial device or pty
  --rtu-pty LINK        serve Modbus RTU on a pty pair of its own, the end a master
                        opens linked at LINK (which must not exist; removed at the end)
  --baud N              RTU line speed (default 9600)
  --parity N|E|O        RTU parity (default N)
  --wire-timing         RTU: pace requests and replies as a real line at --baud does,
                        and count requests that break the silence after a reply
  --turnaround-ms MS    with --wire-timing: the instrument's turnaround between a
                        request and its reply (default 2)
  --unit ID[,ID...]     unit ids to answer (default 1)
  --seed N              seed of the temperatures (default 1)
  --hold                keep the temperatures still instead of drifting
fault switches (requests are counted from 1 over all units):
  --drop-every N        no reply to every Nth request
  --delay-ms MS         delay replies by MS milliseconds (every one, or see --delay-every)
  --delay-every N       delay only every Nth reply
  --exception-every N   answer every Nth request with a "server device busy" exception
  --corrupt-every N     RTU: corrupt the checksum of every Nth reply
  --wrong-echo          echo (and store) register writes one off
  --verbose             log every request
  --version             print the version and stop
  --help                print this and stop
)";

// Ends with status 2, apart from the 1 that main returns when the server cannot open. Being
// noreturn, it lets the checks below call it without a return of their own. All of them run before
// a Server exists, so std::exit skips no cleanup of ports or links.
[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "tmd-simulator: " << message << "\n" << kUsage;
  std::exit(2);
}

// Base 0 lets stol read the prefix: "16" and "0x10" both give 16, while "010" is octal and gives
// 8. Text that is empty or not a number, or a value too large for a long, makes stol throw and
// ends in the usage error below.
long number(const std::string& option, const std::string& text) {
  try {
    std::size_t used = 0;
    const long value = std::stol(text, &used, 0);
    // Comparing used with the whole length refuses trailing text: "10ms" stops after 2 of 4
    // characters.
    if (used == text.size() && value >= 0) return value;
  } catch (const std::exception&) {
  }
  usage_error(option + " wants a number, not \"" + text + "\"");
}

// Every flag refuses what it cannot mean: a value out of its range, a flag
// given twice, a fault switch that would never fire, flags that contradict
// each other or the transport. Flags added later follow suit.

long positive(const std::string& option, const std::string& text) {
  // The upper bound matters to callers: parse narrows the result to int, which would change a
  // larger value.
  const long value = number(option, text);
  if (value < 1 || value > INT_MAX) {
    usage_error(option + " wants a number from 1 to " + std::to_string(INT_MAX) + ", not \"" +
                text + "\"");
  }
  return value;
}

// Splits at commas and keeps the order given, which the start message repeats. An empty item, as
// in "1,,2", is refused by number().
std::vector<int> unit_list(const std::string& text) {
  std::vector<int> units;
  std::set<long> seen;
  std::stringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    const long unit = number("--unit", item);
    if (unit < 1 || unit > 247) usage_error("unit ids are 1 to 247");
    // Duplicates are found by value, not spelling: "1,0x1" names unit 1 twice.
    if (!seen.insert(unit).second) usage_error("--unit names unit " + item + " twice");
    units.push_back(static_cast<int>(unit));
  }
  // Reached with an empty list only when the text itself is empty, as the loop then finds no item.
  if (units.empty()) usage_error("--unit wants at least one id");
  return units;
}

// An instrument that takes longer than this to answer is not answering.
constexpr long kLongestTurnaroundMs = 10000;

// The line speeds a serial port is set to; any other would not be what the
// port runs at.
int baud_rate(const std::string& text) {
  static const std::set<long> kRates{1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  const long rate = number("--baud", text);
  if (kRates.count(rate) == 0) {
    usage_error("--baud wants 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200, not \"" +
                text + "\"");
  }
  return static_cast<int>(rate);
}

// Zero is allowed here, unlike with positive(): it means a reply with no turnaround of its own.
int turnaround_ms(const std::string& text) {
  const long ms = number("--turnaround-ms", text);
  if (ms > kLongestTurnaroundMs) {
    usage_error("--turnaround-ms wants 0 to " + std::to_string(kLongestTurnaroundMs) + ", not \"" +
                text + "\"");
  }
  return static_cast<int>(ms);
}

// Accepts a bare port or a host and port. "1502" leaves the default host in place, and
// "[::1]:1502" gives host ::1 and port 1502.
void take_tcp_address(simulator::ServerOptions& options, const std::string& text) {
  options.transport = simulator::ServerOptions::Transport::kTcp;
  // The last colon is the separator, because an IPv6 address has colons of its own.
  const auto colon = text.rfind(':');
  if (colon != std::string::npos) options.host = text.substr(0, colon);
  // An IPv6 literal may come in brackets, as in [::1]:1502.
  std::string& host = options.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Port 0 passes; the system then picks a port when the socket is bound.
  const long port = number("--tcp", colon == std::string::npos ? text : text.substr(colon + 1));
  if (port > 65535) usage_error("TCP ports are 0 to 65535");
  options.port = static_cast<int>(port);
}

// Judges the flags as a whole, from the names that parse collected. It has to run after the last
// argument, since flags may come in any order: --turnaround-ms may stand before the --wire-timing
// it needs.
void check_combination(const std::set<std::string>& given) {
  const auto has = [&given](const char* option) { return given.count(option) > 0; };
  const char* transports[] = {"--tcp", "--rtu", "--rtu-pty"};
  const auto chosen = std::count_if(std::begin(transports), std::end(transports), has);
  // These two checks come first so that the rest can take exactly one transport for granted.
  if (chosen == 0) usage_error("say where to serve: --tcp, --rtu or --rtu-pty");
  if (chosen > 1) usage_error("--tcp, --rtu and --rtu-pty exclude each other");
  if (has("--tcp")) {
    for (const char* serial_only : {"--baud", "--parity", "--wire-timing", "--turnaround-ms"}) {
      if (has(serial_only)) {
        usage_error(std::string(serial_only) +
                    " is for --rtu or --rtu-pty: a Modbus TCP line has no serial settings");
      }
    }
    if (has("--corrupt-every")) {
      usage_error("--corrupt-every needs --rtu: Modbus TCP frames carry no checksum");
    }
  }
  if (has("--turnaround-ms") && !has("--wire-timing")) {
    usage_error("--turnaround-ms needs --wire-timing: without it replies go out at once");
  }
  if (has("--delay-every") && !has("--delay-ms")) {
    usage_error("--delay-every needs --delay-ms: it says which replies wait, not how long");
  }
}

// Walks the arguments once, filling options and noting each flag in given. The first mistake ends
// the program, so a returned ServerOptions has passed every check here.
simulator::ServerOptions parse(int argc, char** argv) {
  simulator::ServerOptions options;
  std::set<std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Compares flags as typed and before their values are read; values never enter the set, so two
    // flags may share the same one.
    if (!given.insert(option).second) usage_error(option + " is given twice");
    // Advances the loop's own index, captured by reference, so the loop does not take the value
    // for a flag. It must be called exactly once for a flag with a value. The next argument is
    // taken as it is, even if it starts with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(option + " wants a value");
      return argv[++i];
    };
    // Yields at least 1, which leaves 0 free to mean that a fault is off. --delay-ms uses it as
    // well, for milliseconds rather than a count.
    auto every = [&]() { return static_cast<int>(positive(option, value())); };
    if (option == "--tcp") {
      take_tcp_address(options, value());
    } else if (option == "--rtu") {
      options.transport = simulator::ServerOptions::Transport::kRtu;
      options.device = value();
    } else if (option == "--rtu-pty") {
      options.transport = simulator::ServerOptions::Transport::kRtu;
      options.pty_link = value();
      // The server tells the two RTU modes apart by whether pty_link is empty, so an empty path
      // would make it open a device instead.
      if (options.pty_link.empty()) usage_error("--rtu-pty wants a path for the link");
    } else if (option == "--wire-timing") {
      options.wire_timing = true;
    } else if (option == "--turnaround-ms") {
      options.turnaround_ms = turnaround_ms(value());
    } else if (option == "--baud") {
      options.baud = baud_rate(value());
    } else if (option == "--parity") {
      const std::string parity = value();
      // Comparing the whole string refuses both "" and "Even", so that parity[0] below is the
      // complete value.
      if (parity != "N" && parity != "E" && parity != "O") usage_error("parity is N, E or O");
      options.parity = parity[0];
    } else if (option == "--unit") {
      options.units = unit_list(value());
    } else if (option == "--seed") {
      options.seed = static_cast<std::uint64_t>(number(option, value()));
    } else if (option == "--hold") {
      options.drift = false;
    } else if (option == "--drop-every") {
      options.faults.drop_every = every();
    } else if (option == "--delay-ms") {
      options.faults.delay_ms = every();
    } else if (option == "--delay-every") {
      options.faults.delay_every = every();
    } else if (option == "--exception-every") {
      options.faults.exception_every = every();
    } else if (option == "--corrupt-every") {
      options.faults.corrupt_every = every();
    } else if (option == "--wrong-echo") {
      options.faults.wrong_echo = true;
    } else if (option == "--verbose") {
      options.verbose = true;
    } else if (option == "--help" || option == "-h") {
      // Takes effect where it stands: a mistake in an earlier argument is reported first, and
      // later arguments are not looked at.
      std::cout << kUsage;
      std::exit(0);
    } else if (option == "--version") {
      std::cout << "tmd-simulator " << tmd_build::kVersion << std::endl;
      std::exit(0);
    } else {
      usage_error("unknown option " + option);
    }
  }
  check_combination(given);
  // --delay-ms alone delays every reply.
  if (options.faults.delay_ms > 0 && given.count("--delay-every") == 0) {
    options.faults.delay_every = 1;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const simulator::ServerOptions options = parse(argc, argv);
  // Installed before the server opens, so that a signal during start-up already leads to an
  // orderly stop, with the pty link removed and the counts printed.
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
  // Without this, writing to a pipe whose reader has gone, such as the log's, would kill the
  // process before it could clean up.
  std::signal(SIGPIPE, SIG_IGN);
  simulator::Server server(options, std::cout);
  try {
    server.open();
  } catch (const std::exception& error) {
    std::cerr << "tmd-simulator: " << error.what() << std::endl;
    // Returning, rather than calling exit, runs the server's destructor, which releases whatever
    // open() had acquired before it failed.
    return 1;
  }
  std::string units;
  for (const int unit : options.units) units += (units.empty() ? "" : ",") + std::to_string(unit);
  // Printed only after open(), because where() knows the real port only then: with --tcp 0 it
  // names the port that was picked. endl flushes the line at once, so a program waiting for it
  // through a pipe sees it.
  std::cout << "tmd-simulator: serving unit " << units << " on " << server.where() << " (seed "
            << options.seed << (options.drift ? "" : ", held") << ")" << std::endl;
  // Blocks until the flag is set; the counts printed below are final because nothing is served
  // after it returns.
  server.serve(stop_requested);
  std::cout << "tmd-simulator: stopped after " << server.counters() << std::endl;
  std::cout << "tmd-simulator: counts " << server.counts().to_json() << std::endl;
  return 0;
}
