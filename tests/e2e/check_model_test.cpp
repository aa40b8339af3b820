// check-model on the model files integrators write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/e2e/support/cases.h"
#include "tests/e2e/support/e2e.h"
#include "tests/support/special_files.h"

namespace e2e {
namespace {

// The file name matters as much as the contents, since its ending decides whether and how the file
// is read. The finding is a fragment of one output line, not the whole line.
struct ModelCase : NamedCase {
  const char* file_name;
  const char* contents;
  int status;
  const char* finding;
};

class CheckModel : public CaseTest<ModelCase> {};

// The collector is given the bare file name, so findings start with that name and not with a path
// that changes from run to run. Exactly one line must match: a finding reported twice fails as
// well.
TEST_P(CheckModel, ReportsWhatTheDriverWouldMisread) {
  write_file(dir.file(c.file_name), c.contents);
  const auto run = run_collector(dir, {"check-model", c.file_name});
  EXPECT_EQ(c.status, run.status) << run.output;
  EXPECT_EQ(1u, count_lines_with(run.output, c.finding)) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckModel,
    ::testing::Values(
        ModelCase{{"GoodYaml"},
                  "m.yaml",
                  "AI:\n  通道1温度1: 0401001001,Busbar A\n  通道16温度10: 0401016010,Last\n",
                  0,
                  "m.yaml: 2 entries, 0 findings"},
        ModelCase{{"GoodIni"},
                  "m.ini",
                  "[AI]\n通道3温度7 = 0401003007,Joint\n",
                  0,
                  "m.ini: 1 entries, 0 findings"},
        ModelCase{{"UnknownPoint"},
                  "m.yaml",
                  "AI:\n  通道17温度1: 0401017001,Nowhere\n",
                  1,
                  "m.yaml:2: \"通道17温度1\" is not one of the 160 point names"},
        ModelCase{{"UpdateTimeIsNoPoint"},
                  "m.ini",
                  "[AI]\n更新时间 = 0401000000,Time\n",
                  1,
                  "\"更新时间\" is not one of the 160 point names"},
        ModelCase{{"ShortSignalId"},
                  "m.yaml",
                  "AI:\n  通道1温度1: 12345678,Short\n",
                  1,
                  "m.yaml:2: signal id \"12345678\" of \"通道1温度1\" is shorter than nine"},
        ModelCase{{"NoComma"},
                  "m.ini",
                  "[AI]\n通道1温度1 = 0401001001\n",
                  1,
                  "\"通道1温度1\" has no comma in \"0401001001\""},
        ModelCase{{"DuplicateYamlKey"},
                  "m.yaml",
                  "AI:\n  通道1温度1: 0401001001,A\n  通道1温度1: 0401001002,B\n",
                  1,
                  "m.yaml:3: duplicate key \"通道1温度1\" (first on line 2)"},
        ModelCase{{"DuplicateIniKey"},
                  "m.ini",
                  "[AI]\n通道1温度1 = 0401001001,A\n通道1温度1 = 0401001002,B\n",
                  1,
                  "m.ini:3: the driver cannot read it: duplicate key name"},
        ModelCase{{"NoAiSection"},
                  "m.ini",
                  "[AO]\n通道1温度1 = 0401001001,A\n",
                  1,
                  "there is no [AI] section"},
        ModelCase{{"YmlIsNotRead"},
                  "m.yml",
                  "AI:\n  通道1温度1: 0401001001,A\n",
                  1,
                  "the driver reads only files ending in .yaml or .ini"}),
    ByName());

// Something other than a file in the model file's place: made at the path,
// and never written to, so that a check that opened it would wait.
struct PathCase : NamedCase {
  // A plain function pointer, so each case can put a different kind of object at the path before
  // the check starts.
  void (*make)(const std::string& path);
  const char* finding;
};

// The assertion returns from this function only, and it compiles here because the function returns
// nothing.
void make_directory(const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0700)); }

class CheckModelPath : public CaseTest<PathCase> {};

TEST_P(CheckModelPath, SaysWhatStandsThereWithoutOpeningIt) {
  c.make(dir.file("m.yaml"));
  // The time limit is part of the test: opening a FIFO for reading blocks until a writer comes,
  // and none ever does, so a check that opened it would run into the limit instead of hanging the
  // suite.
  const auto run = run_collector(dir, {"check-model", "m.yaml"}, 10s);
  EXPECT_EQ(1, run.status) << run.output;
  EXPECT_EQ(1u, count_lines_with(run.output, std::string("m.yaml: ") + c.finding)) << run.output;
}

// A directory gets wording of its own, without the remark about the driver that the other three
// share. The fragments include the kind in brackets, so naming the wrong kind fails too.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckModelPath,
    ::testing::Values(PathCase{{"Fifo"},
                               harness::make_fifo,
                               "not a regular file (a FIFO): the driver refuses to read it"},
                      PathCase{{"Socket"},
                               harness::make_socket,
                               "not a regular file (a socket): the driver refuses to read it"},
                      PathCase{
                          {"DeviceNode"},
                          harness::make_link_to_device,
                          "not a regular file (a character device): the driver refuses to read it"},
                      PathCase{{"Directory"}, make_directory, "is a directory"}),
    ByName());

// A single finding makes the status 1, as the cases above show, so any entry added to the example
// must name a known point and carry a comma and a signal id of at least nine characters.
TEST(CheckModelExample, TheShippedModelFileIsClean) {
  TempDir dir;
  const auto run = run_collector(dir, {"check-model", examples_dir() + "/ini/kestrel_tmd.yaml"});
  EXPECT_EQ(0, run.status) << run.output;
}

}  // namespace
}  // namespace e2e
