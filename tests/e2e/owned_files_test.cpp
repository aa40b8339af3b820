// No output may land on another file the collector owns: an export, its
// temporary file, the events or the history that is the same file as the
// history and the files beside it, the events, the driver's log, the
// configuration, another
// device's export or a model file the driver would read is refused at
// start, naming both, before anything is written. Nor may an output be
// anything but a regular file where something stands at its path: a FIFO
// would hold the run, a device take its lines, a directory turn the status
// file into <dir>.tmp beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/e2e.h"
#include "tests/e2e/support/history_files.h"
#include "tests/support/special_files.h"

namespace e2e {
namespace {

using Options = std::vector<std::string>;

// An output that a run must refuse, in either table below.
struct SharedOutput : NamedCase {
  // Makes the files and changes the configuration; returns the run's
  // options that name outputs (--events, --driver-log).
  std::function<Options(const TempDir&, Json::Value&)> arrange;
  // The text expected after "tmd-collector: config.json: " on one line of output. It may stop
  // short of the line's end, as the journal case does, where the path in the parentheses is left
  // unchecked.
  const char* message;
};

// Returns a reference into config, so an assignment through it changes the caller's document. It
// relies on a line with a device being there already: the non-const operator[] of Json::Value
// would add missing entries without a word.
Json::Value& first_device(Json::Value& config) { return config["lines"][0]["devices"][0]; }

// Refused with status 2 and the message, before anything is written.
void expect_refused_at_start(const TempDir& dir, const SharedOutput& c) {
  // No simulator listens for this line, and none is needed: the refusal has to come before the
  // instrument matters. The data id 701 turns up again in the message about the model file.
  Json::Value config = collector_config({tcp_line(1, {device_config(701, 1)})});
  // Written once before arrange, so that a case finds config.json on disk, and again after it, so
  // that the run reads the changed settings.
  write_json(dir.file("config.json"), config);
  // One call does both halves of a case: it edits config in place and hands back the command line
  // options. It must come before the second write, or the run would see the plain configuration
  // and have nothing to refuse.
  const Options outputs = c.arrange(dir, config);
  write_json(dir.file("config.json"), config);
  // Taken after arrange and the last write, so that the links, FIFOs and histories a case makes
  // count as already there and only the run's own traces can differ.
  const auto before = files_in(dir.path());

  // One round bounds the run: should the collector wrongly accept the outputs, it still ends and
  // the test fails on the status instead of polling on.
  std::vector<std::string> args{"run", "--config", "config.json", "--rounds", "1", "--no-color"};
  args.insert(args.end(), outputs.begin(), outputs.end());
  const auto run = run_collector(dir, args);
  EXPECT_EQ(2, run.status) << run.output;
  // Exactly one line, so a clash reported twice fails as surely as one not reported.
  EXPECT_EQ(1u,
            count_lines_with(run.output, std::string("tmd-collector: config.json: ") + c.message))
      << run.output;
  auto after = files_in(dir.path());
  // The log is no output under test, so it may appear. It is dropped from the later listing only,
  // as no collector has run in the directory when the first is taken.
  after.erase("collector.log");
  EXPECT_EQ(before, after);
}

// A fixture of its own, though OutputsNotRegular takes the same parameter type: gtest ties a table
// to a suite by the fixture's name, and here two tables share one body.
class OwnedFiles : public CaseTest<SharedOutput> {};

TEST_P(OwnedFiles, AnOutputOnAnotherOwnedFileIsRefusedNamingBoth) {
  expect_refused_at_start(dir, c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnedFiles,
    ::testing::Values(
        SharedOutput{{"ExportOnTheHistory"},
                     [](const TempDir&, Json::Value& config) {
                       // Nothing stands at history.db yet, so the clash has to be found from the
                       // paths; there is no file on disk to compare.
                       first_device(config)["export_json"] = "history.db";
                       return Options{};
                     },
                     "lines[0].devices[0].export_json (history.db) is the same file as "
                     "history_db (history.db)"},
        SharedOutput{{"ExportThroughALinkToTheHistory"},
                     [](const TempDir& dir, Json::Value& config) {
                       // The history has to exist here, so that the link leads to a real file and
                       // not to a missing one.
                       write_earlier_history(dir.file("history.db"), 3, 701, "2024-03-05 07:04:09",
                                             false);
                       // A relative target is resolved from the link's own directory, so view.json
                       // leads to the history beside it. The message still names the link as
                       // configured, not its target.
                       symlink("history.db", dir.file("view.json").c_str());
                       first_device(config)["export_json"] = "view.json";
                       return Options{};
                     },
                     "lines[0].devices[0].export_json (view.json) is the same file as "
                     "history_db (history.db)"},
        SharedOutput{{"ExportHardLinkedToTheConfiguration"},
                     [](const TempDir& dir, Json::Value& config) {
                       first_device(config)["export_json"] = "view.json";
                       write_json(dir.file("config.json"), config);
                       // Two hard links have no path in common; only the file's identity on disk
                       // shows that they are one. The helper's later write must therefore keep
                       // that file in place, as replacing it would part the two names.
                       link(dir.file("config.json").c_str(), dir.file("view.json").c_str());
                       return Options{};
                     },
                     "lines[0].devices[0].export_json (view.json) is the same file as --config "
                     "(config.json)"},
        SharedOutput{{"ExportsTemporaryFileOnTheHistory"},
                     [](const TempDir&, Json::Value& config) {
                       // The clash is with a derived name: the export view.json is given the
                       // temporary file view.json.tmp, which is made the history here. The
                       // export's own path is free.
                       config["history_db"] = "view.json.tmp";
                       first_device(config)["export_json"] = "view.json";
                       return Options{};
                     },
                     "lines[0].devices[0].export_json's temporary file (view.json.tmp) is the "
                     "same file as history_db (view.json.tmp)"},
        SharedOutput{{"ExportOnTheHistorysJournal"},
                     [](const TempDir&, Json::Value& config) {
                       // SQLite names its rollback journal by adding -journal to the database's
                       // name, so history.db gives history.db-journal. The file need not exist for
                       // the export to be refused.
                       first_device(config)["export_json"] = "history.db-journal";
                       return Options{};
                     },
                     "lines[0].devices[0].export_json (history.db-journal) is the same file as "
                     "history_db's journal file ("},
        SharedOutput{{"ExportOnTheEvents"},
                     [](const TempDir&, Json::Value& config) {
                       // Spelled differently from the option on purpose: the two must match as
                       // paths, not as strings, while the message quotes each as it was written.
                       first_device(config)["export_json"] = "./events.jsonl";
                       return Options{"--events", "events.jsonl"};
                     },
                     "lines[0].devices[0].export_json (./events.jsonl) is the same file as "
                     "--events (events.jsonl)"},
        SharedOutput{{"TwoExportsOnOneFile"},
                     [](const TempDir&, Json::Value& config) {
                       Json::Value second = device_config(702, 2);
                       // No directory sub is made, so the system could not open this path as it
                       // stands; the match with view.json depends on folding sub/.. away first.
                       second["export_json"] = "sub/../view.json";
                       first_device(config)["export_json"] = "view.json";
                       // append stores a copy, so the export has to be set on second before this.
                       // The message names the later device first and the earlier one as the
                       // file's holder.
                       config["lines"][0]["devices"].append(second);
                       return Options{};
                     },
                     "lines[0].devices[1].export_json (sub/../view.json) is the same file as "
                     "lines[0].devices[0].export_json (view.json)"},
        SharedOutput{{"ExportOnAModelFileTheDriverReads"},
                     [](const TempDir& dir, Json::Value& config) {
                       // Only the directory ini is made, not the model file below it: a candidate
                       // path is guarded even while no file is there.
                       mkdir(dir.file("ini").c_str(), 0755);
                       first_device(config)["export_json"] = "ini/velmora/kestrel_tmd.ini";
                       return Options{};
                     },
                     "lines[0].devices[0].export_json (ini/velmora/kestrel_tmd.ini) is the same "
                     "file as data id 701's model file candidate (./ini/velmora/kestrel_tmd.ini)"},
        SharedOutput{{"EventsOnTheHistory"},
                     [](const TempDir&, Json::Value&) {
                       // The configuration stays as it was: an output named on the command line is
                       // held against the paths from the configuration too.
                       return Options{"--events", "history.db"};
                     },
                     "--events (history.db) is the same file as history_db (history.db)"},
        SharedOutput{{"DriverLogOnTheHistory"},
                     [](const TempDir&, Json::Value&) {
                       return Options{"--driver-log", "history.db"};
                     },
                     "--driver-log (history.db) is the same file as history_db (history.db)"},
        SharedOutput{{"DriverLogsRotatedFileOnTheEvents"},
                     [](const TempDir&, Json::Value&) {
                       // The rotated file is the log's name with .1 added, so driver.log gives
                       // driver.log.1, the very path of the events. The log itself clashes with
                       // nothing.
                       return Options{"--events", "driver.log.1", "--driver-log", "driver.log"};
                     },
                     "--driver-log's rotated file (driver.log.1) is the same file as --events "
                     "(driver.log.1)"},
        SharedOutput{{"HistoryOnTheConfiguration"},
                     [](const TempDir&, Json::Value& config) {
                       // The roles are turned round here: the history is the output at fault, and
                       // the file it would land on is the one the run has just read this setting
                       // from.
                       config["history_db"] = "config.json";
                       return Options{};
                     },
                     "history_db (config.json) is the same file as --config (config.json)"},
        SharedOutput{{"StatusFileOnTheHistory"},
                     [](const TempDir&, Json::Value& config) {
                       config["status_file"] = "./history.db";
                       return Options{};
                     },
                     "status_file (./history.db) is the same file as history_db (history.db)"},
        SharedOutput{{"StatusFilesTemporaryFileOnTheEvents"},
                     [](const TempDir&, Json::Value& config) {
                       // The status file events is written by way of events.tmp, so the two
                       // settings differ and still meet on one file.
                       config["status_file"] = "events";
                       return Options{"--events", "events.tmp"};
                     },
                     "status_file's temporary file (events.tmp) is the same file as --events "
                     "(events.tmp)"}),
    ByName());

// In this table no two outputs share a path; what is refused is the kind of thing standing at a
// single one.
class OutputsNotRegular : public CaseTest<SharedOutput> {};

TEST_P(OutputsNotRegular, AreRefusedAtStartNamingWhatStandsThere) {
  expect_refused_at_start(dir, c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputsNotRegular,
    ::testing::Values(SharedOutput{{"StatusFileIsADirectory"},
                                   [](const TempDir& dir, Json::Value& config) {
                                     mkdir(dir.file("status").c_str(), 0755);
                                     config["status_file"] = "status";
                                     return Options{};
                                   },
                                   "status_file (status): a directory, not a regular file"},
                      SharedOutput{{"StatusFilesTemporaryFileIsAFifo"},
                                   [](const TempDir& dir, Json::Value& config) {
                                     // The FIFO stands at the temporary name, with nothing at
                                     // status.json itself, so a check of the configured path alone
                                     // would miss it.
                                     harness::make_fifo(dir.file("status.json.tmp"));
                                     config["status_file"] = "status.json";
                                     return Options{};
                                   },
                                   "status_file's temporary file (status.json.tmp): a FIFO, not a "
                                   "regular file"},
                      SharedOutput{
                          {"ExportIsALinkToADevice"},
                          [](const TempDir& dir, Json::Value& config) {
                            // The check has to look through the link: the message tells of a
                            // character device, not of a symbolic link.
                            harness::make_link_to_device(dir.file("view.json"));
                            first_device(config)["export_json"] = "view.json";
                            return Options{};
                          },
                          "lines[0].devices[0].export_json (view.json): a character device, not a "
                          "regular file"},
                      SharedOutput{{"EventsIsAFifo"},
                                   [](const TempDir& dir, Json::Value&) {
                                     // Opening a FIFO for writing normally blocks until a reader
                                     // comes, and none does here, so its kind has to be learned
                                     // without such an open.
                                     harness::make_fifo(dir.file("events.jsonl"));
                                     return Options{"--events", "events.jsonl"};
                                   },
                                   "--events (events.jsonl): a FIFO, not a regular file"},
                      SharedOutput{{"DriverLogIsASocket"},
                                   [](const TempDir& dir, Json::Value&) {
                                     harness::make_socket(dir.file("driver.log"));
                                     return Options{"--driver-log", "driver.log"};
                                   },
                                   "--driver-log (driver.log): a socket, not a regular file"}),
    ByName());

// The write command leaves its counters in the status file, under the
// same rule.
TEST(OwnedFilesOfAWrite, AStatusFileOnTheConfigurationIsRefused) {
  TempDir dir;
  Json::Value config = collector_config({tcp_line(1, {device_config(701, 1)})});
  config["status_file"] = "config.json";
  write_json(dir.file("config.json"), config);
  // The content is kept, not just the name, since a status file written over the configuration
  // would leave the same name in the directory.
  const std::string before = read_file(dir.file("config.json"));
  const auto write = run_collector(dir, {"write", "--config", "config.json", "--data-id", "701",
                                         "--register", "0x0105", "--value", "1"});
  // Status 2 marks a refused configuration. A write that fails to connect ends with 1, as
  // one_master_test.cpp expects, so this also shows that the refusal came before any try at the
  // line.
  EXPECT_EQ(2, write.status) << write.output;
  EXPECT_EQ(1u, count_lines_with(write.output,
                                 "tmd-collector: config.json: status_file (config.json) is the "
                                 "same file as --config (config.json)"))
      << write.output;
  EXPECT_EQ(before, read_file(dir.file("config.json")));
}

}  // namespace
}  // namespace e2e
