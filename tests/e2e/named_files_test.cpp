// Every file a command opens by name, but the serial device, must be a
// regular file: a FIFO in its place would hold the command for ever, a
// device feed it without end (/dev/zero as configuration) or take what it
// writes. Each is refused at once, naming the path and what stands there,
// and nothing a user stored is changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/e2e.h"
#include "tests/e2e/support/history_files.h"
#include "tests/support/special_files.h"

namespace e2e {
namespace {

// The configuration every case starts from: one device on a line nobody
// serves.
Json::Value unserved_config() { return collector_config({tcp_line(1, {device_config(701, 1)})}); }

void write_config(const TempDir& dir, const Json::Value& config) {
  write_json(dir.file("config.json"), config);
}

struct NamedFile : NamedCase {
  // Makes what stands at the path; config.json is unserved_config() before.
  std::function<void(const TempDir&)> arrange;
  std::vector<std::string> args;
  int status;
  // Each in the one line that refuses.
  std::vector<std::string> said;
};

class NamedFiles : public CaseTest<NamedFile> {};

bool says_all(const std::string& line, const std::vector<std::string>& said) {
  for (const std::string& part : said) {
    if (line.find(part) == std::string::npos) return false;
  }
  return true;
}

std::size_t lines_saying(const std::string& output, const std::vector<std::string>& said) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (says_all(output.substr(start, end - start), said)) ++count;
    start = end + 1;
  }
  return count;
}

// A command that waited on what it opened would overrun the 10 s.
TEST_P(NamedFiles, AreRefusedAtOnceNamingThePath) {
  write_config(dir, unserved_config());
  c.arrange(dir);
  const auto before = files_in(dir.path());
  const auto run = run_collector(dir, c.args, 10s);
  EXPECT_EQ(c.status, run.status) << run.output;
  EXPECT_EQ(1u, lines_saying(run.output, c.said)) << run.output;
  auto after = files_in(dir.path());
  after.erase("collector.log");
  EXPECT_EQ(before, after);
}

const std::vector<std::string> kRun{"run", "--config", "config.json", "--rounds", "1"};

std::vector<std::string> run_with(const std::string& config) {
  return {"run", "--config", config, "--rounds", "1"};
}

void configure(const TempDir& dir, const std::function<void(Json::Value&)>& change) {
  Json::Value config = unserved_config();
  change(config);
  write_config(dir, config);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamedFiles,
    ::testing::Values(
        NamedFile{{"ConfigurationIsAFifo"},
                  [](const TempDir& dir) { harness::make_fifo(dir.file("config.fifo")); },
                  run_with("config.fifo"),
                  2,
                  {"tmd-collector: config.fifo: cannot be read: a FIFO, not a regular file"}},
        NamedFile{{"ConfigurationIsADevice"},
                  [](const TempDir&) {},
                  run_with("/dev/zero"),
                  2,
                  {"tmd-collector: /dev/zero: cannot be read: a character device, not a regular "
                   "file"}},
        NamedFile{{"ConfigurationIsASocket"},
                  [](const TempDir& dir) { harness::make_socket(dir.file("config.sock")); },
                  run_with("config.sock"),
                  2,
                  {"tmd-collector: config.sock: cannot be read: a socket, not a regular file"}},
        NamedFile{{"ConfigurationIsADirectory"},
                  [](const TempDir& dir) { ASSERT_EQ(0, mkdir(dir.file("conf.d").c_str(), 0755)); },
                  run_with("conf.d"),
                  2,
                  {"tmd-collector: conf.d: cannot be read: a directory, not a regular file"}},
        NamedFile{{"ConfigurationMissing"},
                  [](const TempDir&) {},
                  run_with("none.json"),
                  2,
                  {"tmd-collector: none.json: cannot be read: No such file or directory"}},
        // A valid document, spaces after it taking it past 1 MiB.
        NamedFile{{"ConfigurationOver1MiB"},
                  [](const TempDir& dir) {
                    write_file(dir.file("big.json"),
                               unserved_config().toStyledString() + std::string(1024 * 1024, ' '));
                  },
                  run_with("big.json"),
                  2,
                  {"tmd-collector: big.json: cannot be read: larger than 1 MiB"}},
        NamedFile{{"ConfigurationOfAWriteIsAFifo"},
                  [](const TempDir& dir) { harness::make_fifo(dir.file("config.fifo")); },
                  {"write", "--config", "config.fifo", "--data-id", "701", "--register", "0x0105",
                   "--value", "1"},
                  2,
                  {"tmd-collector: config.fifo: cannot be read: a FIFO, not a regular file"}},
        NamedFile{{"ConfigurationOfStatusIsAFifo"},
                  [](const TempDir& dir) { harness::make_fifo(dir.file("config.fifo")); },
                  {"status", "--config", "config.fifo"},
                  2,
                  {"tmd-collector: config.fifo: cannot be read: a FIFO, not a regular file"}},
        NamedFile{{"StatusFileIsAFifo"},
                  [](const TempDir& dir) {
                    configure(dir, [](Json::Value& config) { config["status_file"] = "st.json"; });
                    harness::make_fifo(dir.file("st.json"));
                  },
                  {"status", "--config", "config.json"},
                  1,
                  {"tmd-collector: status file st.json: cannot be read: a FIFO, not a regular "
                   "file"}},
        // dlopen would wait on it.
        NamedFile{{"PluginIsAFifo"},
                  [](const TempDir& dir) {
                    configure(dir, [](Json::Value& config) { config["plugin"] = "./plugin.so"; });
                    harness::make_fifo(dir.file("plugin.so"));
                  },
                  kRun,
                  2,
                  {"tmd-collector: cannot load the plug-in: ./plugin.so: a FIFO, not a regular "
                   "file"}},
        // SQLite opens it by name.
        NamedFile{{"HistorysJournalIsAFifo"},
                  [](const TempDir& dir) { harness::make_fifo(dir.file("history.db-journal")); },
                  kRun,
                  2,
                  {"tmd-collector: config.json: history_db's journal file (",
                   "/history.db-journal): a FIFO, not a regular file"}},
        NamedFile{{"HistorysJournalIsAFifoToTheHistoryCommand"},
                  [](const TempDir& dir) {
                    write_earlier_history(dir.file("history.db"), 2, 701, "2024-03-05 07:04:09",
                                          false);
                    harness::make_fifo(dir.file("history.db-journal"));
                  },
                  {"history", "--db", "history.db"},
                  2,
                  {"tmd-collector: history history.db: ",
                   "/history.db-journal: a FIFO, not a regular file"}}),
    ByName());

// What a shell hands over as a file name: a pipe, or a standard stream.
struct ShellFile : NamedCase {
  // Run by bash, with the collector as $0.
  const char* script;
  const char* said;
};

class ShellFiles : public CaseTest<ShellFile> {};

TEST_P(ShellFiles, AreRefusedAtOnce) {
  write_config(dir, unserved_config());
  const auto run = e2e::run(
      dir, {"/bin/bash", "-c", std::string("set -o pipefail; ") + c.script, collector_binary()},
      "collector.log", 10s);
  EXPECT_EQ(2, run.status) << run.output;
  EXPECT_EQ(1u, count_lines_with(run.output, c.said)) << run.output;
  EXPECT_FALSE(files_in(dir.path()).count("history.db"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellFiles,
    ::testing::Values(
        ShellFile{{"ConfigurationFromProcessSubstitution"},
                  R"("$0" run --config <(cat config.json) --rounds 1)",
                  ": cannot be read: a FIFO, not a regular file"},
        // Standard error is a pipe here, a terminal on a desk, the
        // journal's socket on a service.
        ShellFile{{"DriverLogOnStandardError"},
                  R"("$0" run --config config.json --rounds 1 --driver-log /dev/stderr 2>&1 | cat)",
                  "tmd-collector: config.json: --driver-log (/dev/stderr): a FIFO, not a regular "
                  "file"}),
    ByName());

}  // namespace
}  // namespace e2e
