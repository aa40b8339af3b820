// A history that cannot take rows never takes the collector down: it keeps
// polling, says so once when the history stops taking rows and once when
// it takes them again, and stores again by itself.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

constexpr std::uint32_t kDataId = 871;

// A collector storing into store/history.db, with its log and events
// beside the store.
class StoringCollector {
 public:
  StoringCollector(const TempDir& dir, const std::string& store)
      : dir_(dir), instrument_(dir, {"--tcp", "127.0.0.1:0", "--seed", "87"}) {
    Json::Value config =
        collector_config({tcp_line(instrument_.port(), {device_config(kDataId, 1)}, 0.05)});
    config["history_db"] = store + "/history.db";
    write_json(dir.file("config.json"), config);
    process_.emplace(std::vector<std::string>{collector_binary(), "run", "--config", "config.json",
                                              "--events", "events.jsonl", "--no-color"},
                     dir.file("collector.log"), dir.path());
  }

  std::vector<Json::Value> history_events() const {
    return read_events(dir_.file("events.jsonl"), "history");
  }
  // Waits for `count` more history events that stored (or did not).
  bool wait_for(std::size_t count, bool stored) const {
    const auto counted = [&] {
      std::size_t n = 0;
      for (const auto& event : history_events()) n += event["stored"].asBool() == stored;
      return n;
    };
    const std::size_t target = counted() + count;
    return wait_until([&] { return counted() >= target; }, 15s);
  }
  std::optional<int> stop() {
    process_->send(SIGTERM);
    return process_->wait(5s);
  }
  std::string log() const { return read_file(dir_.file("collector.log")); }

 private:
  const TempDir& dir_;
  Simulator instrument_;
  std::optional<Process> process_;
};

// Every row an event says was stored is in the file, and the file is whole.
void expect_stored_rows_kept(const StoringCollector& collector, const std::string& db) {
  std::set<std::int64_t> ids;
  for (const auto& row : read_history(db)) ids.insert(row.id);
  for (const auto& event : collector.history_events()) {
    if (event["stored"].asBool()) {
      EXPECT_EQ(1u, ids.count(event["row_id"].asInt64()));
    }
  }
  EXPECT_EQ("ok", integrity_check(db));
}

void expect_reported_once(const std::string& log, const std::string& stopped_storing) {
  EXPECT_EQ(1u, count_lines_with(log, stopped_storing)) << log;
  EXPECT_EQ(1u, count_lines_with(log, "records are stored again")) << log;
}

// chattr +i for as long as it lasts, and -i whatever happens to the test.
class Immutable {
 public:
  explicit Immutable(std::vector<std::string> paths) : paths_(std::move(paths)) {
    for (const auto& path : paths_) applied_ = applied_ && chattr("+i", path);
  }
  ~Immutable() {
    for (const auto& path : paths_) chattr("-i", path);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool applied() const { return applied_; }

 private:
  static bool chattr(const std::string& flag, const std::string& path) {
    return std::system(("chattr " + flag + " " + path + " 2>/dev/null").c_str()) == 0;
  }
  std::vector<std::string> paths_;
  bool applied_ = true;
};

// Nothing the store could be written through: every file in its directory
// (a WAL's index made immutable like this took the earlier collector down
// with SIGBUS), and the directory, where a journal would be made.
TEST(HistoryFaults, AnImmutableHistoryIsReportedOnceAndStoringResumes) {
  TempDir dir;
  mkdir(dir.file("store").c_str(), 0755);
  const std::string db = dir.file("store/history.db");
  StoringCollector collector(dir, "store");
  ASSERT_TRUE(collector.wait_for(2, true)) << collector.log();
  {
    std::vector<std::string> store{dir.file("store")};
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("store"))) {
      store.push_back(entry.path().string());
    }
    Immutable frozen(store);
    if (!frozen.applied()) GTEST_SKIP() << "chattr +i is not permitted here";
    ASSERT_TRUE(collector.wait_for(4, false)) << collector.log();
  }
  ASSERT_TRUE(collector.wait_for(2, true)) << collector.log();
  EXPECT_EQ(0, collector.stop().value_or(-1)) << collector.log();

  expect_reported_once(collector.log(), "records are not stored until a write succeeds again");
  expect_stored_rows_kept(collector, db);
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("store"))) {
    EXPECT_EQ("history.db", entry.path().filename().string());
  }
}

// A small tmpfs of the test's own, in a mount namespace of its own, which
// the collector it starts shares and which ends with the test's process.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const char* size) : path_(path) {
    mkdir(path.c_str(), 0755);
    const std::string options = std::string("size=") + size;
    mounted_ = unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

TEST(HistoryFaults, AFullDiskIsReportedOnceAndStoringResumes) {
  TempDir dir;
  SmallDisk disk(dir.file("disk"), "64k");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of the test's own: " << disk.error();
  const std::string filler = dir.file("disk/filler");
  // Room for a new history's tables and a few rows, no more.
  write_file(filler, std::string(20 * 1024, 'x'));
  StoringCollector collector(dir, "disk");
  ASSERT_TRUE(collector.wait_for(6, false)) << collector.log();
  const auto refused = collector.history_events().back();
  EXPECT_NE(std::string::npos, refused["reason"].asString().find("full"))
      << refused.toStyledString();

  std::remove(filler.c_str());
  ASSERT_TRUE(collector.wait_for(2, true)) << collector.log();
  EXPECT_EQ(0, collector.stop().value_or(-1)) << collector.log();

  expect_reported_once(collector.log(), "records are not stored until there is room again");
  expect_stored_rows_kept(collector, dir.file("disk/history.db"));
}

}  // namespace
}  // namespace e2e
