// check-model on the model files integrators write.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>

#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

struct ModelCase {
  const char* name;
  const char* file_name;
  const char* contents;
  int status;
  const char* finding;
};

// ctest lists the cases by name rather than by their bytes.
void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }

class CheckModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(CheckModel, ReportsWhatTheDriverWouldMisread) {
  const ModelCase& c = GetParam();
  TempDir dir;
  write_file(dir.file(c.file_name), c.contents);
  const auto run = run_collector(dir, {"check-model", c.file_name});
  EXPECT_EQ(c.status, run.status) << run.output;
  EXPECT_EQ(1u, count_lines_with(run.output, c.finding)) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckModel,
    ::testing::Values(
        ModelCase{"GoodYaml", "m.yaml",
                  "AI:\n  通道1温度1: 0401001001,Busbar A\n  通道16温度10: 0401016010,Last\n", 0,
                  "m.yaml: 2 entries, 0 findings"},
        ModelCase{"GoodIni", "m.ini", "[AI]\n通道3温度7 = 0401003007,Joint\n", 0,
                  "m.ini: 1 entries, 0 findings"},
        ModelCase{"UnknownPoint", "m.yaml", "AI:\n  通道17温度1: 0401017001,Nowhere\n", 1,
                  "m.yaml:2: \"通道17温度1\" is not one of the 160 point names"},
        ModelCase{"UpdateTimeIsNoPoint", "m.ini", "[AI]\n更新时间 = 0401000000,Time\n", 1,
                  "\"更新时间\" is not one of the 160 point names"},
        ModelCase{"ShortSignalId", "m.yaml", "AI:\n  通道1温度1: 12345678,Short\n", 1,
                  "m.yaml:2: signal id \"12345678\" of \"通道1温度1\" is shorter than nine"},
        ModelCase{"NoComma", "m.ini", "[AI]\n通道1温度1 = 0401001001\n", 1,
                  "\"通道1温度1\" has no comma in \"0401001001\""},
        ModelCase{"DuplicateYamlKey", "m.yaml",
                  "AI:\n  通道1温度1: 0401001001,A\n  通道1温度1: 0401001002,B\n", 1,
                  "m.yaml:3: duplicate key \"通道1温度1\" (first on line 2)"},
        ModelCase{"DuplicateIniKey", "m.ini",
                  "[AI]\n通道1温度1 = 0401001001,A\n通道1温度1 = 0401001002,B\n", 1,
                  "m.ini:3: the driver cannot read it: duplicate key name"},
        ModelCase{"NoAiSection", "m.ini", "[AO]\n通道1温度1 = 0401001001,A\n", 1,
                  "there is no [AI] section"},
        ModelCase{"YmlIsNotRead", "m.yml", "AI:\n  通道1温度1: 0401001001,A\n", 1,
                  "the driver reads only files ending in .yaml or .ini"}),
    [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

// Something other than a file in the model file's place: made at the path,
// and never written to, so that a check that opened it would wait.
struct PathCase {
  const char* name;
  void (*make)(const std::string& path);
  const char* finding;
};

// ctest lists the cases by name.
void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

void make_fifo(const std::string& path) { ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); }

void make_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_LE(0, listener);
  EXPECT_EQ(0, bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address));
  close(listener);
}

void make_device_link(const std::string& path) { ASSERT_EQ(0, symlink("/dev/null", path.c_str())); }

void make_directory(const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0700)); }

class CheckModelPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(CheckModelPath, SaysWhatStandsThereWithoutOpeningIt) {
  const PathCase& c = GetParam();
  TempDir dir;
  c.make(dir.file("m.yaml"));
  const auto run = run_collector(dir, {"check-model", "m.yaml"}, 10s);
  EXPECT_EQ(1, run.status) << run.output;
  EXPECT_EQ(1u, count_lines_with(run.output, std::string("m.yaml: ") + c.finding)) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckModelPath,
    ::testing::Values(
        PathCase{"Fifo", make_fifo, "not a regular file (a FIFO): the driver refuses to read it"},
        PathCase{"Socket", make_socket,
                 "not a regular file (a socket): the driver refuses to read it"},
        PathCase{"DeviceNode", make_device_link,
                 "not a regular file (a character device): the driver refuses to read it"},
        PathCase{"Directory", make_directory, "is a directory"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST(CheckModelExample, TheShippedModelFileIsClean) {
  TempDir dir;
  const auto run = run_collector(dir, {"check-model", examples_dir() + "/ini/kestrel_tmd.yaml"});
  EXPECT_EQ(0, run.status) << run.output;
}

}  // namespace
}  // namespace e2e
