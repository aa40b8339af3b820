// The floor of a collector's poll round on Modbus TCP: libmodbus alone
// sending the round's 16 reads (each channel's 10 points), one connection
// kept open, the rounds paced like the collector's poll cycles. Prints a
// line a round: its time and the process's CPU time (user + system) since
// the end of the round before (its printing and its sleep included; for
// the first, since it connected), both in microseconds; the time is the
// reads', the CPU time includes the commit below.
//
// With a history file, each round also commits its row as the collector's
// history does: the file made by the collector's own store (its tables,
// indexes and pragmas), then per round one transaction in the rollback
// journal with synchronous=FULL holding the row (data id, local time, UTC
// offset, seq, the 331-byte record) and its device's seq mark. That is the
// floor of a collector round with its durable commit.
//
// With TMD_BARE_COMMIT_THREAD=1 in its environment, each round's row is
// handed to a second thread that commits it, as the collector's history
// writer does, while the loop goes on: the floor of that hand-over.
//
// usage: tmd_bare_modbus_loop HOST PORT ROUNDS INTERVAL_MS [START_NS [HISTORY_DB]]
//   ROUNDS: 0 polls until SIGTERM, which ends the loop after its round
//   START_NS: steady-clock time of the first round (after connecting), so
//   that its rounds fall between another client's; 0 for at once
#include <modbus/modbus.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "collector/history/store.h"
#include "device/interface.h"
#include "device/register_map.h"

namespace {

using Clock = std::chrono::steady_clock;

// The collector's default reply time-out.
constexpr int kTimeoutMs = 500;

std::int64_t cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Microseconds to three places, as "%.3f" prints them, but in whole
// numbers: the board's count of a round includes this line, and a double's
// printing costs more or less with its digits, by some hundreds of
// instructions a round from run to run.
void print_us(std::int64_t ns, char end) {
  std::printf("%lld.%03lld%c", static_cast<long long>(ns / 1000), static_cast<long long>(ns % 1000),
              end);
}

constexpr std::uint32_t kDataId = 1;

using Record = unsigned char[tmd::kRecordSize];

volatile sig_atomic_t stop_asked = 0;

// SA_RESTART, and libmodbus's waits going on after EINTR, keep a round
// that the signal lands in whole.
void stop_after_this_round() {
  struct sigaction action {};
  action.sa_handler = [](int) { stop_asked = 1; };
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
}

bool read_round(modbus_t* ctx, Record& record) {
  std::uint16_t words[tmd::kPointsPerChannel];
  for (int channel = 1; channel <= tmd::kChannels; ++channel) {
    if (modbus_read_registers(ctx, tmd::start_register(channel), tmd::kPointsPerChannel, words) !=
        tmd::kPointsPerChannel) {
      std::fprintf(stderr, "tmd_bare_modbus_loop: read of channel %d failed: %s\n", channel,
                   modbus_strerror(errno));
      return false;
    }
    std::memcpy(record + tmd::block_offset(channel), words, sizeof words);
  }
  return true;
}

// One row a round, committed before the next round starts.
class DurableHistory {
 public:
  explicit DurableHistory(const std::string& path) {
    make_collector_file(path);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + path);
    }
    execute("PRAGMA synchronous=FULL; PRAGMA journal_mode=DELETE");
    begin_ = prepare("BEGIN IMMEDIATE");
    insert_ = prepare(
        "INSERT INTO history(data_id, saved_at, record, seq, utc_offset) VALUES(?, ?, ?, ?, ?)");
    mark_ = prepare(
        "INSERT INTO outbox_marks(data_id, stream, last_seq, delivered_seq, dropped) "
        "VALUES(?, 'round', ?, 0, 0) ON CONFLICT(data_id, stream) DO UPDATE SET last_seq = "
        "excluded.last_seq");
    commit_ = prepare("COMMIT");
  }
  DurableHistory(const DurableHistory&) = delete;
  DurableHistory& operator=(const DurableHistory&) = delete;
  ~DurableHistory() {
    for (sqlite3_stmt* statement : {begin_, insert_, mark_, commit_}) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }

  void store(const Record& record) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char saved_at[32];
    std::strftime(saved_at, sizeof saved_at, "%Y-%m-%d %H:%M:%S", &local);
    ++seq_;
    step(begin_);
    sqlite3_bind_int64(insert_, 1, kDataId);
    sqlite3_bind_text(insert_, 2, saved_at, -1, SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 3, record, tmd::kRecordSize, SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 4, seq_);
    sqlite3_bind_int64(insert_, 5, local.tm_gmtoff);
    step(insert_);
    sqlite3_bind_int64(mark_, 1, kDataId);
    sqlite3_bind_int64(mark_, 2, seq_);
    step(mark_);
    step(commit_);
  }

 private:
  // The collector's store makes the file, so that its schema is the
  // collector's to the index.
  static void make_collector_file(const std::string& path) {
    std::remove(path.c_str());
    const std::atomic<bool> stop{false};
    collector::HistoryStore store(path);
    store.begin_run(stop);
    store.end_run();
  }
  void execute(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) fail();
    return statement;
  }
  void step(sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) fail();
    sqlite3_reset(statement);
  }
  [[noreturn]] void fail() const { throw std::runtime_error(sqlite3_errmsg(db_)); }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* mark_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  std::int64_t seq_ = 0;
};

// Commits each row handed to it on a thread of its own, the last one
// handed before the thread ends included.
class CommitThread {
 public:
  explicit CommitThread(DurableHistory& history) : history_(history), thread_([this] { run(); }) {}
  CommitThread(const CommitThread&) = delete;
  CommitThread& operator=(const CommitThread&) = delete;
  ~CommitThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void hand(const Record& record) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handed_.emplace_back();
      std::memcpy(handed_.back().data(), record, sizeof record);
    }
    changed_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !handed_.empty() || ending_; });
      if (handed_.empty()) return;
      Record record;
      std::memcpy(record, handed_.front().data(), sizeof record);
      handed_.pop_front();
      lock.unlock();
      history_.store(record);
      lock.lock();
    }
  }

  DurableHistory& history_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::array<unsigned char, tmd::kRecordSize>> handed_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr, "usage: %s HOST PORT ROUNDS INTERVAL_MS [START_NS [HISTORY_DB]]\n",
                 argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[3]);
  if (rounds == 0) stop_after_this_round();
  const auto interval = std::chrono::milliseconds(std::atoi(argv[4]));
  modbus_t* ctx = modbus_new_tcp_pi(argv[1], argv[2]);
  if (ctx == nullptr || modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "tmd_bare_modbus_loop: cannot connect to %s:%s: %s\n", argv[1], argv[2],
                 modbus_strerror(errno));
    return 1;
  }
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 0, kTimeoutMs * 1000);
  std::unique_ptr<DurableHistory> history;
  if (argc == 7) history = std::make_unique<DurableHistory>(argv[6]);
  const char* commit_thread = std::getenv("TMD_BARE_COMMIT_THREAD");
  std::unique_ptr<CommitThread> committer;
  if (history && commit_thread != nullptr && std::string(commit_thread) == "1") {
    committer = std::make_unique<CommitThread>(*history);
  }
  Record record{};
  std::memcpy(record + tmd::kDataIdOffset, &kDataId, sizeof kDataId);
  int status = 0;
  const long long start_ns = argc >= 6 ? std::atoll(argv[5]) : 0;
  auto next = start_ns != 0 ? Clock::time_point(std::chrono::nanoseconds(start_ns)) : Clock::now();
  std::int64_t cpu_before_ns = cpu_ns();
  for (int round = 0; (rounds == 0 || round < rounds) && stop_asked == 0; ++round) {
    std::this_thread::sleep_until(next);
    const auto started = Clock::now();
    if (!read_round(ctx, record)) {
      status = 1;
      break;
    }
    const auto ended = Clock::now();
    if (committer) {
      committer->hand(record);
    } else if (history) {
      history->store(record);
    }
    const std::int64_t cpu_now_ns = cpu_ns();
    print_us(std::chrono::nanoseconds(ended - started).count(), ' ');
    print_us(cpu_now_ns - cpu_before_ns, '\n');
    cpu_before_ns = cpu_now_ns;
    next = std::max(started + interval, ended);
  }
  committer.reset();
  modbus_close(ctx);
  modbus_free(ctx);
  return status;
} catch (const std::exception& error) {
  std::fprintf(stderr, "tmd_bare_modbus_loop: history: %s\n", error.what());
  return 1;
}
