// One SQLite connection to the history file. Its failures are thrown as
// HistoryError, naming the file and saying what they leave the history in.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace collector {

// How long a write waits for a reader's batch, or a reader for a commit.
constexpr std::chrono::milliseconds kHistoryBusyWait{5000};

// What the history's last write, read or check left it in.
enum class HistoryState {
  kWritable,
  // SQLite found the disk (or the database) full: rows are refused until
  // there is room again.
  kFull,
  // Any other failure; the next write tries again.
  kFailing,
  // A full check found damage: nothing more is written to the file.
  kDamaged,
};

class HistoryError : public std::runtime_error {
 public:
  // code: SQLite's extended result code, 0 when the collector refuses.
  HistoryError(HistoryState state, const std::string& what, int code = 0)
      : std::runtime_error(what), state_(state), code_(code) {}
  HistoryState state() const { return state_; }
  int code() const { return code_; }
  // SQLite's word for a page it cannot make sense of, or a file that is no
  // database.
  bool reports_damage() const;

 private:
  HistoryState state_;
  int code_;
};

// "history PATH: WHAT"
std::string history_message(const std::string& path, const std::string& what);
// Refuses the file at start: nothing has been written to it.
[[noreturn]] void refuse_history(const std::string& path, const std::string& why);

using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

class HistoryConnection {
 public:
  // Opens `name`, the path or a file: URI for SQLITE_OPEN_URI, with the
  // flags of sqlite3_open_v2; errors name `path`.
  HistoryConnection(const std::string& path, const std::string& name, int flags);
  ~HistoryConnection();
  HistoryConnection(const HistoryConnection&) = delete;
  HistoryConnection& operator=(const HistoryConnection&) = delete;

  sqlite3* get() const { return db_; }
  const std::string& path() const { return path_; }
  Statement prepare(const std::string& sql) const;
  // Runs the statements of `sql`; a failure says what they were for.
  void execute(const std::string& sql, const std::string& what) const;
  // A failure of the last call, "history PATH: WHAT: SQLite's message", in
  // the state its result code leaves the history in.
  HistoryError error(const std::string& what) const;
  [[noreturn]] void fail(const std::string& what) const { throw error(what); }
  // From here on a long statement ends with SQLITE_INTERRUPT once stop is
  // set; null lets statements run to their end.
  void interrupt_on(const std::atomic<bool>* stop) const;

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// A stop request ends the connection's statements while it lasts.
class StopInterrupts {
 public:
  StopInterrupts(const HistoryConnection& db, const std::atomic<bool>& stop) : db_(db) {
    db_.interrupt_on(&stop);
  }
  ~StopInterrupts() { db_.interrupt_on(nullptr); }
  StopInterrupts(const StopInterrupts&) = delete;
  StopInterrupts& operator=(const StopInterrupts&) = delete;

 private:
  const HistoryConnection& db_;
};

}  // namespace collector
