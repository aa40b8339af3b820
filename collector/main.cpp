// tmd-collector: the reference collector. It loads kestrel_tmd.so the way a
// collector does and drives real Modbus instruments (or the simulated one)
// with it, keeping history in SQLite.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "collector/commands/commands.h"
#include "collector/common/log.h"
#include "collector/config/config.h"
#include "collector/demo/demo.h"
#include "tmd_build.h"

namespace {

// Turns the command line into one options structure and hands it to one command, whose return
// value becomes the exit status. main installs the signal handlers, picks the command by the first
// argument and gives it a copy of the argument cursor set behind that word. Each command then
// walks the cursor, converts texts through number and its wrappers, and checks required and
// conflicting options after the walk, so that options may come in any order. Bad input ends the
// process in usage_error, before a command has started its work. Signals reach a running command
// through the shared stop_requested and reload_requested.
constexpr const char* kUsage = R"(usage:
  tmd-collector run --config FILE [--rounds N] [--events FILE [--events-kib N]] [--no-color]
                    [--no-table] [--driver-log FILE [--driver-log-kib N]]
  tmd-collector write --config FILE --data-id ID --register ADDR (--value V | --values V1,V2,...)
  tmd-collector history --db FILE [--data-id ID] [--last N | --from-seq S]
  tmd-collector resend --config FILE --data-id ID --from-seq S [--to-seq E]
  tmd-collector status --config FILE
  tmd-collector check-model FILE
  tmd-collector demo [--rounds N] [--no-color] [--mqtt HOST:PORT]
  tmd-collector --version | --help
)";

// Help that was asked for is a success: it goes to standard output with status 0, where
// usage_error writes to standard error with status 2.
[[noreturn]] void print_usage() {
  std::cout << kUsage;
  std::exit(0);
}

bool asks_for_help(const std::string& argument) { return argument == "--help" || argument == "-h"; }

// Since it never returns, callers use it as a guard and rely on what they checked from the next
// line on; the parsers also need no return value after it.
[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << collector::error_line(message) << kUsage;
  std::exit(2);
}

// Both bounds are inclusive. Text that is no number, or one too large for long long, makes stoll
// throw; it ends in the same message as a value out of range.
long long number(const std::string& option, const std::string& text, long long low,
                 long long high) {
  try {
    std::size_t used = 0;
    // Base 0 takes the base from the prefix: 0x10 is 16 and 010 is 8. A register address may thus
    // be given in hex, but a leading zero makes a number octal.
    const long long value = std::stoll(text, &used, 0);
    // stoll stops at the first character it cannot use, so "12x" gives 12 with used at 2;
    // comparing with the text's size of 3 refuses it.
    if (used == text.size() && value >= low && value <= high) return value;
  } catch (const std::exception&) {
  }
  usage_error(option + " wants a number from " + std::to_string(low) + " to " +
              std::to_string(high) + ", not \"" + text + "\"");
}

// A rotated file's bound: 1 KiB to 1 GiB.
std::uintmax_t kib(const std::string& option, const std::string& text) {
  // The upper bound of 1048576 gives 1073741824 bytes.
  return 1024 * static_cast<std::uintmax_t>(number(option, text, 1, 1048576));
}

std::uint32_t data_id_of(const std::string& option, const std::string& text) {
  // The range ends at the largest 32-bit value, so the cast loses nothing.
  return static_cast<std::uint32_t>(number(option, text, 0, 4294967295LL));
}

std::int64_t seq_of(const std::string& option, const std::string& text) {
  return number(option, text, 1, 9223372036854775807LL);
}

// Register values may be given signed, as temperatures are, or unsigned.
std::uint16_t register_value(const std::string& option, const std::string& text) {
  // A negative value becomes its two's complement word: -1 is sent as 65535 and -32768 as 32768.
  // The mask leaves 0 to 65535 as they are.
  return static_cast<std::uint16_t>(number(option, text, -32768, 65535) & 0xFFFF);
}

// A cursor over argv that moves only forward. Commands take it by value, so each works on its own
// position and its own set of names seen.
class Arguments {
 public:
  Arguments(int argc, char** argv, int first) : argc_(argc), argv_(argv), next_(first) {}
  bool more() const { return next_ < argc_; }
  // It checks no bound: the caller must have seen more() return true.
  std::string take() { return argv_[next_++]; }
  // An option given twice is refused: the later would silently replace the
  // earlier.
  std::string option() {
    std::string name = take();
    // Help is recognised only where an option's name is expected, also after other options; behind
    // an option that wants a value, --help is taken as that value.
    if (asks_for_help(name)) print_usage();
    if (!seen_.insert(name).second) usage_error(name + " is given twice");
    return name;
  }
  // The next argument is taken even when it begins with a dash, which is what lets "--value -5"
  // through.
  std::string value_of(const std::string& option) {
    if (!more()) usage_error(option + " wants a value");
    return take();
  }
  // An empty name would be taken for the option not given (--events "":
  // no events file) or name no file at all.
  std::string path_of(const std::string& option) {
    std::string path = value_of(option);
    if (path.empty()) usage_error(option + " wants a file name, not an empty one");
    return path;
  }

 private:
  int argc_;
  char** argv_;
  int next_;
  std::set<std::string> seen_;
};

// Given both --value and --values, the write would carry one and drop the
// other without a word.
void take_values(const std::string& option, const std::string& text,
                 collector::RegisterWrite& write) {
  // The two options have different names, so the check for repeated names does not catch the pair.
  // The flag is tested as well as the values, because an empty --values list sets the flag and
  // leaves no value behind.
  if (write.multiple || !write.values.empty()) {
    usage_error("write takes --value or --values, not both");
  }
  write.multiple = option == "--values";
  if (!write.multiple) {
    write.values = {register_value(option, text)};
    return;
  }
  std::stringstream items(text);
  // "1,2,3" gives three values in that order; an empty item, as in "1,,3", is refused by number.
  for (std::string item; std::getline(items, item, ',');) {
    write.values.push_back(register_value(option, item));
  }
}

bool colour_wanted(bool no_color) {
  // NO_COLOR counts by being set at all, even to an empty text. Output into a pipe or a file is
  // left uncoloured.
  return !no_color && isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr;
}

int run(Arguments args) {
  collector::RunOptions options;
  bool no_color = false, driver_log_size_given = false, events_size_given = false;
  while (args.more()) {
    const std::string option = args.option();
    if (option == "--config") {
      options.config_path = args.path_of(option);
    } else if (option == "--rounds") {
      options.rounds = static_cast<int>(number(option, args.value_of(option), 1, 1000000000));
    } else if (option == "--events") {
      options.events_path = args.path_of(option);
    } else if (option == "--events-kib") {
      options.events_max_bytes = kib(option, args.value_of(option));
      events_size_given = true;
    } else if (option == "--no-color") {
      no_color = true;
    } else if (option == "--no-table") {
      options.tables = false;
    } else if (option == "--driver-log") {
      options.driver_log = args.path_of(option);
    } else if (option == "--driver-log-kib") {
      options.driver_log_max_bytes = kib(option, args.value_of(option));
      driver_log_size_given = true;
    } else {
      usage_error("run: unknown option " + option);
    }
  }
  if (options.config_path.empty()) usage_error("run wants --config FILE");
  // A size without its file is refused here rather than in the loop, since the size may come
  // before the file.
  if (driver_log_size_given && options.driver_log.empty()) {
    usage_error("--driver-log-kib wants --driver-log FILE");
  }
  if (events_size_given && options.events_path.empty()) {
    usage_error("--events-kib wants --events FILE");
  }
  options.colour = colour_wanted(no_color);
  return collector::run_command(options);
}

int write(Arguments args) {
  collector::WriteOptions options;
  // 0 is a valid data id and a valid register address, so flags, not the values, tell whether they
  // were given.
  bool data_id_given = false, address_given = false;
  while (args.more()) {
    const std::string option = args.option();
    if (option == "--config") {
      options.config_path = args.path_of(option);
    } else if (option == "--data-id") {
      options.data_id = data_id_of(option, args.value_of(option));
      data_id_given = true;
    } else if (option == "--register") {
      options.write.address = static_cast<int>(number(option, args.value_of(option), 0, 65535));
      address_given = true;
    } else if (option == "--value" || option == "--values") {
      take_values(option, args.value_of(option), options.write);
    } else {
      usage_error("write: unknown option " + option);
    }
  }
  if (options.config_path.empty() || !data_id_given || !address_given ||
      options.write.values.empty()) {
    usage_error("write wants --config, --data-id, --register and --value or --values");
  }
  // A Modbus request's PDU holds at most 253 bytes: function code, address, count and byte count
  // take 6, and 123 registers take 246, which makes 252. One more register would make 254.
  if (options.write.values.size() > 123) usage_error("one write carries at most 123 registers");
  return collector::write_command(options);
}

int history(Arguments args) {
  collector::HistoryOptions options;
  while (args.more()) {
    const std::string option = args.option();
    if (option == "--db") {
      options.db_path = args.path_of(option);
    } else if (option == "--data-id") {
      options.data_id = data_id_of(option, args.value_of(option));
    } else if (option == "--last") {
      options.last = static_cast<int>(number(option, args.value_of(option), 1, 1000000000));
    } else if (option == "--from-seq") {
      options.from_seq = seq_of(option, args.value_of(option));
    } else {
      usage_error("history: unknown option " + option);
    }
  }
  if (options.db_path.empty()) usage_error("history wants --db FILE");
  // number lets no --last below 1 through, so a value above 0 marks the option as given.
  if (options.last > 0 && options.from_seq)
    usage_error("history takes --last or --from-seq, not both");
  return collector::history_command(options);
}

int resend(Arguments args) {
  collector::ResendOptions options;
  bool data_id = false;
  bool from_seq = false;
  while (args.more()) {
    const std::string option = args.option();
    if (option == "--config") {
      options.config_path = args.path_of(option);
    } else if (option == "--data-id") {
      options.data_id = data_id_of(option, args.value_of(option));
      data_id = true;
    } else if (option == "--from-seq") {
      options.from_seq = seq_of(option, args.value_of(option));
      from_seq = true;
    } else if (option == "--to-seq") {
      options.to_seq = seq_of(option, args.value_of(option));
    } else {
      usage_error("resend: unknown option " + option);
    }
  }
  if (options.config_path.empty() || !data_id || !from_seq) {
    usage_error("resend wants --config, --data-id and --from-seq");
  }
  // Equal ends pass and name a single sequence number. Without --to-seq there is nothing to
  // compare.
  if (options.to_seq && *options.to_seq < options.from_seq) {
    usage_error("resend: --to-seq is below --from-seq");
  }
  return collector::resend_command(options);
}

int status(Arguments args) {
  std::string config_path;
  while (args.more()) {
    const std::string option = args.option();
    if (option == "--config") {
      config_path = args.path_of(option);
    } else {
      usage_error("status: unknown option " + option);
    }
  }
  if (config_path.empty()) usage_error("status wants --config FILE");
  return collector::status_command(config_path);
}

int check_model(Arguments args) {
  if (!args.more()) usage_error("check-model wants a FILE");
  // The file is a bare argument, not an option, so the help and empty-name checks of option and
  // path_of are made here by hand.
  const std::string path = args.take();
  if (asks_for_help(path)) print_usage();
  if (path.empty()) usage_error("check-model wants a file name, not an empty one");
  if (args.more()) usage_error("check-model takes one FILE");
  return collector::check_model_command(path);
}

// HOST:PORT, [IPV6]:PORT
collector::DemoBroker demo_broker(const std::string& option, const std::string& text) {
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[::1]:1883" splits into "[::1]" and 1883, and the brackets are then taken off, leaving "::1".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) usage_error(option + " wants HOST:PORT");
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, static_cast<int>(number(option, text.substr(colon + 1), 1, 65535))};
}

int demo(Arguments args) {
  int rounds = 3;
  bool no_color = false;
  std::optional<collector::DemoBroker> broker;
  while (args.more()) {
    const std::string option = args.option();
    if (option == "--rounds") {
      rounds = static_cast<int>(number(option, args.value_of(option), 1, 1000000));
    } else if (option == "--no-color") {
      no_color = true;
    } else if (option == "--mqtt") {
      broker = demo_broker(option, args.value_of(option));
    } else {
      usage_error("demo: unknown option " + option);
    }
  }
  return collector::demo_command(rounds, colour_wanted(no_color), broker);
}

// The first stop request ends every wait and lets the command finish
// cleanly; a second one ends the process at once, should something still
// hold it.
void request_stop(int signal) {
  // request() returning true means a stop was already asked for, by either signal. _exit may be
  // called from a signal handler, where exit may not; it runs no destructors and flushes no
  // streams. The status follows the shell's custom: 130 for SIGINT, 143 for SIGTERM.
  if (collector::stop_requested.request()) _exit(128 + signal);
}

void request_reload(int) { collector::reload_requested.request(); }

}  // namespace

// The handlers come before anything else, so that the first stop request
// reaches every command.
int main(int argc, char** argv) {
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
  // Writing to a pipe or socket whose reader has gone then fails with EPIPE, which the writer can
  // handle, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) usage_error("say what to do");
  const std::string command = argv[1];
  const Arguments args(argc, argv, 2);
  try {
    // A hang-up asks a run alone to read its configuration again; in a
    // terminal's, the run then stops once its standard output is gone.
    if (command == "run") {
      // Set before run starts, so that an early hang-up is kept as a request; the other commands
      // leave SIGHUP as the process inherited it.
      std::signal(SIGHUP, request_reload);
      return run(args);
    }
    if (command == "write") return write(args);
    if (command == "history") return history(args);
    if (command == "resend") return resend(args);
    if (command == "status") return status(args);
    if (command == "check-model") return check_model(args);
    if (command == "demo") return demo(args);
    if (asks_for_help(command)) print_usage();
    if (command == "--version") {
      std::cout << "tmd-collector " << tmd_build::kVersion << std::endl;
      return 0;
    }
  } catch (const std::exception& error) {
    // An exception that escapes a command ends with status 2, the same as a usage error, but
    // without the usage text.
    std::cerr << collector::error_line(error.what()) << std::flush;
    return 2;
  }
  usage_error("unknown command " + command);
}
