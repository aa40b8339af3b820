// Exports and the status file are replaced through a temporary file: a
// reader sees the old contents or the new. A replacement that fails says
// which step failed and why, for the collector's log, and leaves the file
// as it was; neither file may be a FIFO, device or directory.
#include "collector/common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

#include "tests/e2e/support/cases.h"
#include "tests/support/small_filesystem.h"

namespace e2e {
namespace {

using collector::write_file_atomically;

TEST(AtomicFile, ReplacesTheFileWholeAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("export.json");
  write_file(path, "the old contents, longer than the new");
  EXPECT_EQ("", write_file_atomically(path, "new"));
  EXPECT_EQ("new", read_file(path));
  EXPECT_NE(0, access((path + ".tmp").c_str(), F_OK));
}

// The disk fills up under the write, after the temporary file was made.
TEST(AtomicFile, OnAFullDiskNamesTheReasonAndKeepsTheFile) {
  TempDir dir;
  const harness::SmallFilesystem disk(dir.file("disk"), 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const std::string path = dir.file("disk/export.json");
  write_file(path, "old");
  disk.fill();
  EXPECT_EQ("cannot write " + path + ".tmp: No space left on device",
            write_file_atomically(path, std::string(16 * 1024, 'n')));
  EXPECT_EQ("old", read_file(path));
}

struct Refused : NamedCase {
  // Makes what the write meets in the directory; the file written is
  // export.json there.
  std::function<void(const TempDir&)> arrange;
  const char* file;
  // With DIR for the test's directory.
  const char* failure;
};

class AtomicFileRefused : public CaseTest<Refused> {};

TEST_P(AtomicFileRefused, NamesTheStepAndTheReasonAndKeepsTheFile) {
  c.arrange(dir);
  const std::string path = dir.file(c.file);
  const std::string before = read_file(path);
  EXPECT_EQ(std::regex_replace(c.failure, std::regex("DIR"), dir.path()),
            write_file_atomically(path, "new"));
  EXPECT_EQ(before, read_file(path));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AtomicFileRefused,
    ::testing::Values(
        Refused{{"ParentMissing"},
                [](const TempDir&) {},
                "missing/export.json",
                "cannot write DIR/missing/export.json.tmp: No such file or directory"},
        // Written, a device would take the contents (or, /dev/full, refuse
        // them) and the rename would put a file in its place.
        Refused{{"TemporaryIsADevice"},
                [](const TempDir& dir) {
                  write_file(dir.file("export.json"), "old");
                  ASSERT_EQ(0, symlink("/dev/full", dir.file("export.json.tmp").c_str()));
                },
                "export.json",
                "cannot write DIR/export.json.tmp: a character device, not a regular file"},
        Refused{{"PathIsADirectory"},
                [](const TempDir& dir) {
                  ASSERT_EQ(0, mkdir(dir.file("export.json").c_str(), 0755));
                  write_file(dir.file("export.json/kept"), "old");
                },
                "export.json",
                "cannot replace DIR/export.json: a directory, not a regular file"}),
    ByName());

}  // namespace
}  // namespace e2e
