// Under a service manager (a unit of Type=notify) the collector says on
// NOTIFY_SOCKET when it is ready, what it does, that it is alive and that
// it stops. The test is the manager: it binds the datagram socket and
// reads what arrives, each message with the time it came.
//
// A line's thread is made to hang for real: the test stops that one
// thread with ptrace (PTRACE_INTERRUPT stops a single thread of the
// process, as a driver call or a system call that never returns would
// hold it), while the rest of the process, the watchdog's thread among
// them, runs on.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

struct Notification {
  Clock::time_point at;
  std::string text;
};

// An abstract socket ("@name"), which sd_notify takes as systemd's own
// path: no path length to mind in a deep scratch directory.
class NotifySocket {
 public:
  NotifySocket() : name_("tmd-notify-" + std::to_string(getpid()) + "-" + std::to_string(++made_)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name_.copy(address.sun_path + 1, sizeof address.sun_path - 2);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      throw std::runtime_error("cannot bind the notify socket");
    }
    timeval wait{0, 50000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    reader_ = std::thread([this] { read(); });
  }
  ~NotifySocket() {
    ending_ = true;
    reader_.join();
    close(fd_);
  }

  std::string variable() const { return "NOTIFY_SOCKET=@" + name_; }
  std::vector<Notification> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Whether a message holding `assignment` arrived within `timeout`.
  bool wait_for(const std::string& assignment, std::chrono::milliseconds timeout) {
    return wait_until([&] { return !with(assignment).empty(); }, timeout);
  }
  // The messages holding `assignment` as one of their lines.
  std::vector<Notification> with(const std::string& assignment) {
    std::vector<Notification> found;
    for (const Notification& message : received()) {
      if (("\n" + message.text + "\n").find("\n" + assignment + "\n") != std::string::npos) {
        found.push_back(message);
      }
    }
    return found;
  }

 private:
  void read() {
    char buffer[4096];
    while (!ending_) {
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back({Clock::now(), std::string(buffer, static_cast<std::size_t>(got))});
    }
  }

  static inline int made_ = 0;
  std::string name_;
  int fd_ = -1;
  std::atomic<bool> ending_{false};
  std::mutex mutex_;
  std::vector<Notification> received_;
  std::thread reader_;
};

// The collector started as systemd starts a service, its environment
// naming the socket and, where given, the watchdog; WATCHDOG_PID is the
// collector's own pid unless `watchdog_pid` names another.
Process start_service(const TempDir& dir, const NotifySocket& socket,
                      const std::vector<std::string>& args, const std::string& watchdog_usec,
                      const std::string& watchdog_pid = "$$") {
  std::vector<std::string> argv{"/bin/sh", "-c", "WATCHDOG_PID=" + watchdog_pid + " exec \"$@\"",
                                "sh", collector_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env{socket.variable()};
  if (!watchdog_usec.empty()) env.push_back("WATCHDOG_USEC=" + watchdog_usec);
  return Process(argv, dir.file("collector.log"), dir.path(), env);
}

// The thread the collector names "tmd line N", found in /proc.
pid_t line_thread(pid_t pid, int line) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const std::string wanted = "tmd line " + std::to_string(line) + "\n";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (read_file(tasks + "/" + entry->d_name + "/comm") == wanted)
      found = std::stoi(entry->d_name);
  }
  closedir(dir);
  return found;
}

// Stops one thread where it is until the object goes.
class HungThread {
 public:
  explicit HungThread(pid_t tid) : tid_(tid) {
    int status = 0;
    attached_ = ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) == 0 &&
                ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) == 0 &&
                waitpid(tid_, &status, __WALL) == tid_;
  }
  ~HungThread() {
    if (attached_) ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
  }
  HungThread(const HungThread&) = delete;
  HungThread& operator=(const HungThread&) = delete;
  bool hung() const { return attached_; }

 private:
  pid_t tid_;
  bool attached_ = false;
};

std::size_t pings_between(NotifySocket& socket, Clock::time_point from, Clock::time_point to) {
  std::size_t pings = 0;
  for (const Notification& ping : socket.with("WATCHDOG=1"))
    pings += ping.at >= from && ping.at < to;
  return pings;
}

class ServiceNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    instrument_.emplace(dir, std::vector<std::string>{"--tcp", "127.0.0.1:0"});
    // Unit 2 never answers: down after its first failed round, and tried
    // again only after a minute.
    Json::Value line =
        tcp_line(instrument_->port(), {device_config(101, 1), device_config(102, 2)}, 0.1, 200);
    line["dead_after"] = 1;
    line["dead_retry_s"] = 60;
    write_json(dir.file("config.json"), collector_config({line}));
  }

  TempDir dir;
  std::optional<Simulator> instrument_;
};

TEST_F(ServiceNotify, ReadyStatusWatchdogWhileLinesPollAndStopping) {
  NotifySocket socket;
  // A ping every 200 ms; the line stalls 3 x 0.1 s + 0.2 s after its
  // last cycle.
  Process collector =
      start_service(dir, socket, {"run", "--config", "config.json", "--no-table"}, "400000");
  ASSERT_TRUE(socket.wait_for("READY=1", 10s)) << read_file(dir.file("collector.log"));
  // Ready once the history is open: the file and its tables are there.
  EXPECT_FALSE(query_rows(dir.file("history.db"), "SELECT name FROM sqlite_master").empty());
  EXPECT_TRUE(socket.wait_for("STATUS=1 line, 2 units, 1 down", 10s))
      << read_file(dir.file("collector.log"));

  // Pings at half the watchdog's interval while the line polls.
  const auto polling = Clock::now();
  std::this_thread::sleep_for(1200ms);
  const std::size_t while_polling = pings_between(socket, polling, Clock::now());
  EXPECT_GE(while_polling, 4u);
  EXPECT_LE(while_polling, 8u);

  const pid_t tid = line_thread(collector.pid(), 0);
  ASSERT_GT(tid, 0) << "no thread named tmd line 0";
  {
    const HungThread hung(tid);
    ASSERT_TRUE(hung.hung()) << "ptrace: " << std::strerror(errno);
    const auto stalled = Clock::now();
    std::this_thread::sleep_for(2000ms);
    // Past the stall bound and one ping interval, no ping goes out.
    EXPECT_EQ(0u, pings_between(socket, stalled + 900ms, Clock::now()));
    EXPECT_TRUE(wait_until(
        [&] {
          return count_lines_with(read_file(dir.file("collector.log")),
                                  "watchdog: not telling the service manager the run is alive: "
                                  "line tcp 127.0.0.1:" +
                                      std::to_string(instrument_->port()) + " is stalled") == 1;
        },
        5s))
        << read_file(dir.file("collector.log"));
  }
  // Let go, the line polls on and the pings come again.
  const auto freed = Clock::now();
  EXPECT_TRUE(wait_until([&] { return pings_between(socket, freed, Clock::now()) >= 2; }, 5s));
  EXPECT_EQ(1u, count_lines_with(read_file(dir.file("collector.log")),
                                 "watchdog: the run makes progress again"));

  collector.send(SIGTERM);
  EXPECT_EQ(0, collector.wait(10s));
  ASSERT_EQ(1u, socket.with("STOPPING=1").size());
  // Nothing after the stop's message but the end.
  EXPECT_TRUE(socket.with("WATCHDOG=1").back().at <= socket.with("STOPPING=1").front().at);
}

// After an unclean stop the history is checked fully before the run is
// ready: the manager hears how long to wait and why. A watchdog meant for
// another process is not this one's.
TEST_F(ServiceNotify, ExtendsTheStartWhileTheHistoryIsCheckedFully) {
  {
    Process first({collector_binary(), "run", "--config", "config.json", "--no-table"},
                  dir.file("first.log"), dir.path());
    ASSERT_TRUE(wait_until([&] { return read_history(dir.file("history.db")).size() >= 2; }, 10s));
    first.send(SIGKILL);
    first.wait(5s);
  }
  NotifySocket socket;
  Process collector =
      start_service(dir, socket, {"run", "--config", "config.json", "--no-table", "--rounds", "2"},
                    "400000", "1");
  EXPECT_EQ(0, collector.wait(20s)) << read_file(dir.file("collector.log"));
  const auto extended = socket.with("EXTEND_TIMEOUT_USEC=15000000");
  ASSERT_FALSE(extended.empty()) << read_file(dir.file("collector.log"));
  EXPECT_NE(std::string::npos,
            extended.front().text.find("STATUS=checking the history history.db fully: "))
      << extended.front().text;
  ASSERT_EQ(1u, socket.with("READY=1").size());
  EXPECT_LE(extended.front().at, socket.with("READY=1").front().at);
  EXPECT_TRUE(socket.with("WATCHDOG=1").empty());
  EXPECT_EQ(1u, socket.with("STOPPING=1").size());
}

}  // namespace
}  // namespace e2e
