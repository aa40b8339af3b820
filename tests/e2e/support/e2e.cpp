/*
 * Runs the collector, the simulator and helper tools as real processes in a test's scratch
 * directory, and turns what they leave behind into values a test can compare. Configuration is
 * built bottom up as JSON: devices go into a TCP or RTU line, and lines into a collector
 * configuration. Bench starts an instrument first and then derives the matching line from it,
 * because the address may be known only once the instrument runs. The readers then open the
 * history database, the event file or a tool's log afresh on each call. Most database failures
 * show as empty results rather than as exceptions.
 */
#include "tests/e2e/support/e2e.h"

#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

const std::string& collector_binary() {
  static const std::string path = TMD_COLLECTOR_BINARY;
  return path;
}

const std::string& simulator_binary() {
  static const std::string path = TMD_SIMULATOR_BINARY;
  return path;
}

const std::string& examples_dir() {
  static const std::string path = TMD_EXAMPLES_DIR;
  return path;
}

// The condition is tested before the deadline, so even a zero timeout gets one test, and a
// condition that comes true during the last sleep still counts. With 50 ms and a quick condition
// the tests fall at about 0, 20, 40 and 60 ms, and the one at 60 ms is the last. The wait can
// therefore overrun by one sleep plus the time the condition itself takes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

PtyPair::PtyPair(const TempDir& dir)
    : instrument_(dir.file("instrument.tty")), collector_(dir.file("collector.tty")) {
  socat_.emplace(std::vector<std::string>{"/usr/bin/socat", "pty,raw,echo=0,link=" + instrument_,
                                          "pty,raw,echo=0,link=" + collector_},
                 dir.file("socat.log"));
  struct stat ignored {};
  // socat makes the links some time after it starts. stat follows a link, so it succeeds only when
  // the link and the terminal behind it both exist; opening either end earlier could fail.
  const bool ready = wait_until(
      [&] {
        return stat(instrument_.c_str(), &ignored) == 0 && stat(collector_.c_str(), &ignored) == 0;
      },
      10s);
  if (!ready)
    throw std::runtime_error("socat made no pty pair: " + read_file(dir.file("socat.log")));
}

Finished run(const TempDir& dir, const std::vector<std::string>& argv, const std::string& log_name,
             std::chrono::milliseconds timeout, const std::vector<std::string>& env) {
  const std::string log = dir.file(log_name);
  Finished finished;
  // The command runs with the test directory as its working directory, which is what makes
  // relative paths in a configuration land there. The log is read only after the command has ended
  // or overrun its time.
  finished.status = harness::run_to_end(argv, log, timeout, dir.path(), env).value_or(-1);
  finished.output = read_file(log);
  return finished;
}

Finished run_collector(const TempDir& dir, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{collector_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(dir, argv, "collector.log", timeout);
}

void install_example_model(const TempDir& dir) {
  // The result is ignored, so a directory that already exists does no harm and the model file is
  // simply written again.
  mkdir(dir.file("ini").c_str(), 0755);
  write_file(dir.file("ini/kestrel_tmd.yaml"), read_file(examples_dir() + "/ini/kestrel_tmd.yaml"));
}

Json::Value device_config(std::uint32_t data_id, int unit) {
  Json::Value device;
  device["data_id"] = data_id;
  device["unit"] = unit;
  device["settings"]["appSetting"]["b_mode"] = 1;
  return device;
}

namespace {

// Holds what TCP and RTU lines have in common; the caller adds the "tcp" or "rtu" object. The
// "devices" array comes into being with the first append, so an empty list leaves the key out
// altogether.
Json::Value line_with(const std::vector<Json::Value>& devices, double interval_s, int timeout_ms) {
  Json::Value line;
  line["interval_s"] = interval_s;
  line["timeout_ms"] = timeout_ms;
  line["reconnect_max_s"] = 1;
  for (const auto& device : devices) line["devices"].append(device);
  return line;
}

}  // namespace

Json::Value tcp_line(int port, const std::vector<Json::Value>& devices, double interval_s,
                     int timeout_ms) {
  Json::Value line = line_with(devices, interval_s, timeout_ms);
  line["tcp"]["host"] = "127.0.0.1";
  line["tcp"]["port"] = port;
  return line;
}

Json::Value rtu_line(const std::string& device, const std::string& parity,
                     const std::vector<Json::Value>& devices, double interval_s, int timeout_ms) {
  Json::Value line = line_with(devices, interval_s, timeout_ms);
  line["rtu"]["device"] = device;
  line["rtu"]["parity"] = parity;
  return line;
}

Json::Value collector_config(const std::vector<Json::Value>& lines) {
  Json::Value config;
  config["history_db"] = "history.db";
  for (const auto& line : lines) config["lines"].append(line);
  return config;
}

// The wire's switches go in front of the caller's, which keep their order behind them. The pty
// member is declared before the instrument and so is destroyed after it: the simulator object goes
// first, then the pair it was using.
Bench::Bench(const TempDir& dir, Wire wire, const std::vector<std::string>& simulator_args,
             const std::vector<Json::Value>& devices, double interval_s, int timeout_ms,
             int wire_baud) {
  std::vector<std::string> args = simulator_args;
  if (wire == Wire::kRtuTimed) {
    const std::string link = dir.file("line.tty");
    const std::string baud = std::to_string(wire_baud);
    // Parity and baud are given twice, here to the simulator and below to the collector's line,
    // and the two must agree.
    args.insert(args.begin(),
                {"--rtu-pty", link, "--wire-timing", "--baud", baud, "--parity", "E"});
    instrument.emplace(dir, args);
    line = rtu_line(link, "E", devices, interval_s, timeout_ms);
    line["rtu"]["baud"] = wire_baud;
  } else if (wire == Wire::kRtu) {
    // The pair has to exist before the simulator starts, since the simulator is given one end's
    // path. The collector gets the other end.
    pty.emplace(dir);
    args.insert(args.begin(), {"--rtu", pty->instrument_end()});
    instrument.emplace(dir, args);
    line = rtu_line(pty->collector_end(), "N", devices, interval_s, timeout_ms);
  } else {
    // Port 0 lets the system choose a free port, so the line can be built only after the
    // instrument has started and its port can be asked for.
    args.insert(args.begin(), {"--tcp", "127.0.0.1:0"});
    instrument.emplace(dir, args);
    line = tcp_line(instrument->port(), devices, interval_s, timeout_ms);
  }
}

std::vector<StoredRow> read_history(const std::string& db_path,
                                    std::optional<std::uint32_t> data_id) {
  sqlite3* db = nullptr;
  std::vector<StoredRow> rows;
  // A collector killed in the middle of a commit leaves its journal: only a
  // connection that may write can roll it back, as the next start does,
  // and read what was committed.
  struct stat journal {};
  const bool hot = stat((db_path + "-journal").c_str(), &journal) == 0 && journal.st_size > 0;
  const int flags = hot ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  if (sqlite3_open_v2(db_path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must be closed all the
    // same. The caller gets no rows, just as for an empty table.
    sqlite3_close(db);
    return rows;
  }
  // A collector may be committing while the test reads; a locked database is retried for up to 5
  // seconds before the step fails.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, data_id, saved_at, record FROM history ORDER BY id", -1,
                         &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      StoredRow row;
      row.id = sqlite3_column_int64(statement, 0);
      row.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(statement, 1));
      row.saved_at = reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
      const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 3));
      // SQLite's pointer holds only until the next step, so the bytes are copied into the row
      // here.
      row.record.assign(blob, blob + sqlite3_column_bytes(statement, 3));
      if (!data_id || row.data_id == *data_id) rows.push_back(std::move(row));
    }
  }
  // Finalizing a null statement does nothing, so a failed prepare, such as when the table does not
  // exist yet, passes through here too.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

std::string integrity_check(const std::string& db_path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return result;
}

// An open or prepare that fails gives no rows, the same as a query that matches nothing. The
// connection is read-only, so a statement that would change the database has no effect.
std::vector<std::vector<std::string>> query_rows(const std::string& db_path,
                                                 const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
          const auto* text = sqlite3_column_text(statement, column);
          row.push_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(std::move(row));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

std::vector<Json::Value> read_events(const std::string& path, const std::string& kind) {
  std::vector<Json::Value> events;
  for (const auto& event : harness::json_lines(read_file(path))) {
    // An empty kind lets every event through, in the order of the file.
    if (kind.empty() || event["event"].asString() == kind) events.push_back(event);
  }
  return events;
}

std::vector<unsigned char> unhex(const std::string& text) {
  std::vector<unsigned char> bytes;
  // Takes two digits at a time: "0aff" gives 10 and 255. An odd last digit is dropped, and writing
  // the bound as i + 1 keeps an empty text from wrapping the unsigned size.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

bool has_point_below_zero(const simulator::Temperatures& temperatures) {
  for (const auto& channel : temperatures) {
    for (const std::int16_t point : channel) {
      if (point < 0) return true;
    }
  }
  return false;
}

// Counts lines, not occurrences: a line holding the needle twice adds one. A last line without a
// newline is counted as well.
std::size_t count_lines_with(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

// mbpoll prints "[257]: \t2579", and for words with the top bit set its
// own signed reading after the word: "[513]: \t64880 (-656)". The signed
// reading is taken, so the sign is mbpoll's and not ours.
std::vector<std::int16_t> mbpoll_read(const TempDir& dir, int port, int address, int count) {
  // "-0" makes the address count from zero, as in the Modbus request itself, and "-1" polls once;
  // without it mbpoll would repeat until the time-out.
  const Finished poll =
      run(dir,
          {"/usr/bin/mbpoll", "-m", "tcp", "-a", "1", "-0", "-1", "-r", std::to_string(address),
           "-c", std::to_string(count), "-p", std::to_string(port), "127.0.0.1"},
          "mbpoll.log", 10s);
  std::vector<std::int16_t> words;
  // Group 2 is the unsigned word and group 4 the signed reading, present only when mbpoll printed
  // one. Other lines of its output do not match, so a failed poll gives fewer words than asked
  // for, possibly none.
  static const std::regex line(R"(^\[([0-9]+)\]:\s+([0-9]+)( \((-[0-9]+)\))?)");
  std::istringstream lines(poll.output);
  for (std::string text; std::getline(lines, text);) {
    std::smatch found;
    if (std::regex_search(text, found, line)) {
      // For "64880 (-656)" group 4 gives -656, which is 64880 - 65536; for "2579" group 2 is used,
      // and it fits 16 signed bits.
      const std::string reading = found[4].matched ? found[4].str() : found[2].str();
      words.push_back(static_cast<std::int16_t>(std::stoi(reading)));
    }
  }
  return words;
}

}  // namespace e2e
