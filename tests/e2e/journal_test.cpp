// On a service standard output and error are the journal's stream, which
// systemd names in JOURNAL_STREAM: each of the collector's own lines then
// begins with its syslog priority, and the driver's lines stay as they are.
// The stream here is a real file whose device and inode the variable names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

std::string stream_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(0, stat(path.c_str(), &status)) << path;
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether some line is `prefix` followed by text holding `needle`.
bool has_line(const std::string& text, const std::string& prefix, const std::string& needle) {
  for (const std::string& line : lines_of(text)) {
    if (line.rfind(prefix, 0) == 0 && line.find(needle) != std::string::npos) return true;
  }
  return false;
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    instrument_.emplace(dir, std::vector<std::string>{"--tcp", "127.0.0.1:0"});
    install_example_model(dir);
    // Unit 1 answers, unit 9 does not (a warning each round), and unit 1's
    // export cannot be written (an error each round).
    Json::Value answering = device_config(101, 1);
    answering["export_json"] = "missing/export.json";
    write_json(dir.file("config.json"),
               collector_config(
                   {tcp_line(instrument_->port(), {answering, device_config(109, 9)}, 0.05, 100)}));
    write_file(dir.file("out.log"), "");
    write_file(dir.file("err.log"), "");
  }

  // The collector with standard output and error appended to out.log and
  // err.log, JOURNAL_STREAM naming `journal`.
  int run_with_journal(const std::vector<std::string>& args, const std::string& journal) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" >>out.log 2>>err.log", "sh",
                                  collector_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(dir, argv, "sh.log", 30s, {"JOURNAL_STREAM=" + journal}).status;
  }

  TempDir dir;
  std::optional<Simulator> instrument_;
};

TEST_F(Journal, MarksEachOfTheCollectorsLinesWithItsPriority) {
  ASSERT_EQ(0, run_with_journal({"run", "--config", "config.json", "--rounds", "3", "--no-color"},
                                stream_of(dir.file("out.log"))));
  const std::string out = read_file(dir.file("out.log"));
  EXPECT_TRUE(has_line(out, "<6>tmd-collector: data id 101", "no stored record to restore")) << out;
  EXPECT_TRUE(has_line(out, "<4>tmd-collector: data id 109", "failed: ")) << out;
  EXPECT_TRUE(has_line(out, "<3>tmd-collector: data id 101", "export to missing/export.json"))
      << out;
  // Every table line is information; the driver's lines carry nothing.
  EXPECT_TRUE(has_line(out, "<6>", "101")) << out;
  EXPECT_TRUE(has_line(out, "before test ao", "")) << out;
  for (const std::string& line : lines_of(out)) {
    const bool marked =
        line.rfind("<6>", 0) == 0 || line.rfind("<4>", 0) == 0 || line.rfind("<3>", 0) == 0;
    if (line.find("tmd-collector:") != std::string::npos) {
      EXPECT_TRUE(marked) << line;
    }
    if (line.find("before test ao") != std::string::npos) {
      EXPECT_FALSE(marked) << line;
    }
  }
}

TEST_F(Journal, MarksAnErrorOnStandardErrorWhenThatIsTheJournal) {
  write_file(dir.file("broken.json"), "{\"lines\": []}");
  EXPECT_EQ(2,
            run_with_journal({"run", "--config", "broken.json"}, stream_of(dir.file("err.log"))));
  const std::string err = read_file(dir.file("err.log"));
  EXPECT_EQ(0u, err.rfind("<3>tmd-collector: broken.json: lines: needs at least one line\n", 0))
      << err;
}

// A JOURNAL_STREAM handed down to a process whose output went elsewhere
// names another stream: the lines stay as they are.
TEST_F(Journal, LeavesLinesAsTheyAreOnAnyOtherStream) {
  write_file(dir.file("elsewhere.log"), "");
  ASSERT_EQ(0, run_with_journal({"run", "--config", "config.json", "--rounds", "2", "--no-table"},
                                stream_of(dir.file("elsewhere.log"))));
  const std::string out = read_file(dir.file("out.log"));
  EXPECT_TRUE(has_line(out, "tmd-collector: data id 109", "failed: ")) << out;
  for (const std::string& line : lines_of(out))
    EXPECT_EQ(std::string::npos, line.find('<')) << line;
}

}  // namespace
}  // namespace e2e
