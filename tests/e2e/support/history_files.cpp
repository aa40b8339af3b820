/*
 * Prepares SQLite files in the states a collector may meet at its start: a history closed properly
 * or abandoned by a dying process, a foreign database with an unfinished transaction, and files
 * with damaged pages or misdirected tree links. Abandoned states come from a forked child that
 * exits without closing its connection, while damage is written straight into the file's bytes,
 * with pages numbered from 1. A separate lock object holds the write lock against other writers
 * for as long as it lives. Failures that would leave a test without its intended file are mostly
 * thrown as std::runtime_error.
 */
#include "tests/e2e/support/history_files.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "tests/e2e/support/e2e.h"

namespace e2e {
namespace {

// SQLite's default page size. The byte offsets below rest on it, so they fit only databases
// created with that default.
constexpr int kPageSize = 4096;

sqlite3* open_database(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    throw std::runtime_error("cannot open " + path + ": " + sqlite3_errmsg(db));
  }
  return db;
}

// One string may hold several statements; SQLite runs them in turn and stops at the first that
// fails. Its message is copied before being freed, because the exception outlives it.
void run_sql(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string what = error != nullptr ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(sql + ": " + what);
  }
}

// Runs `write` in a child process that ends with _exit, as a killed
// process does: its SQLite connection is never closed.
void in_a_process_that_dies(const std::function<void()>& write) {
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    try {
      // No exception may leave the child: it would unwind into a second copy of the running test.
      // _exit also skips the exit handlers and static destructors inherited from the parent.
      write();
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  // Waiting makes sure that the files are in their final state when the caller goes on.
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the writing process failed");
  }
}

// All rows are identical apart from their id and go in as one transaction, so they are committed
// together or not at all.
void insert_rows(sqlite3* db, int rows, std::uint32_t data_id, const std::string& saved_at) {
  const auto record = zero_record(data_id);
  run_sql(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO history(data_id, saved_at, record) VALUES(?, ?, ?)", -1,
                     &insert, nullptr);
  for (int i = 0; i < rows; ++i) {
    sqlite3_bind_int64(insert, 1, data_id);
    sqlite3_bind_text(insert, 2, saved_at.c_str(), -1, SQLITE_TRANSIENT);
    // The record outlives the statement, so SQLite may use its bytes in place.
    sqlite3_bind_blob(insert, 3, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    // A statement must be reset before its parameters can be bound again for the next row.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  run_sql(db, "COMMIT");
}

// Of sqlite_schema: the b-tree's root page.
int root_page(const std::string& path, const std::string& btree) {
  sqlite3* db = open_database(path);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE name = ?", -1, &query, nullptr);
  sqlite3_bind_text(query, 1, btree.c_str(), -1, SQLITE_TRANSIENT);
  // Pages count from 1, so 0 can stand for a name that was not found.
  const int page = sqlite3_step(query) == SQLITE_ROW ? sqlite3_column_int(query, 0) : 0;
  sqlite3_finalize(query);
  sqlite3_close(db);
  if (page == 0) throw std::runtime_error("no b-tree " + btree + " in " + path);
  return page;
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at, int length) {
  std::uint32_t value = 0;
  // The cast keeps bytes from 0x80 up from being sign-extended into the higher bits. Bytes 01 02
  // give 1 * 256 + 2 = 258.
  for (int i = 0; i < length; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

// The id takes the first four bytes in the machine's own byte order; the other 327 stay zero.
std::vector<unsigned char> zero_record(std::uint32_t data_id) {
  std::vector<unsigned char> record(331, 0);
  std::memcpy(record.data(), &data_id, sizeof data_id);
  return record;
}

// The connection is opened inside the lambda, so in the killed case it belongs to the child alone;
// an SQLite connection must not be carried across a fork. A proper close moves the write-ahead log
// into the database, whereas the dying child leaves its rows in the log beside it. An existing
// table is kept and the rows are added to it.
void write_earlier_history(const std::string& path, int rows, std::uint32_t data_id,
                           const std::string& saved_at, bool killed) {
  const auto write = [&] {
    sqlite3* db = open_database(path);
    run_sql(db, "PRAGMA journal_mode=WAL");
    run_sql(db,
            "CREATE TABLE IF NOT EXISTS history(id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, "
            "saved_at TEXT NOT NULL, record BLOB NOT NULL)");
    insert_rows(db, rows, data_id, saved_at);
    if (!killed) sqlite3_close(db);
  };
  if (killed) {
    in_a_process_that_dies(write);
  } else {
    write();
  }
}

void write_database(const std::string& path, const std::string& sql) {
  sqlite3* db = open_database(path);
  run_sql(db, sql);
  sqlite3_close(db);
}

void write_foreign_with_hot_journal(const std::string& path) {
  // 200 rows of 300 characters make some 60000 bytes, about 15 pages, far more than the small
  // cache used below can hold.
  write_database(path,
                 "CREATE TABLE notes(n INTEGER, text TEXT);"
                 "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 200) "
                 "INSERT INTO notes SELECT n, printf('%.300c', 'x') FROM k");
  // The child ends inside its transaction, leaving changed pages in the file and the journal that
  // can undo them.
  in_a_process_that_dies([&] {
    sqlite3* db = open_database(path);
    // A cache of two pages spills the changed pages into the file before
    // the commit.
    run_sql(db, "PRAGMA cache_size=2; BEGIN; UPDATE notes SET text = 'changed'");
  });
}

int page_count(const std::string& path) {
  return static_cast<int>(std::filesystem::file_size(path) / kPageSize);
}

void damage_page(const std::string& path, int page) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  // Page 1 starts at offset 0 and page 3 at 8192. Opening for both reading and writing keeps the
  // rest of the file, where writing alone would truncate it.
  file.seekp(static_cast<std::streamoff>(page - 1) * kPageSize);
  const std::string garbage(kPageSize, '\xff');
  file.write(garbage.data(), garbage.size());
  if (!file) throw std::runtime_error("cannot damage " + path);
}

// SQLite's file format: an interior page's header (12 bytes, after the
// file's 100-byte header on page 1) holds its type (2: index, 5: table),
// its cell count at offset 3 and its right-most child at offset 8; its
// cell pointers follow, and each cell starts with its child's page number.
void point_back(const std::string& path, const std::string& btree, TurnedBack which) {
  const int root = root_page(path, btree);
  std::string bytes = read_file(path);
  const std::size_t page = static_cast<std::size_t>(root - 1) * kPageSize;
  // Only the header shifts on page 1; the cell offsets stored in a page count from the page's own
  // start, file header included.
  const std::size_t header = page + (root == 1 ? 100 : 0);
  const auto type = static_cast<unsigned char>(bytes[header]);
  // A leaf has no child links to turn, so the tree must have grown beyond one page.
  if (type != 2 && type != 5) throw std::runtime_error(btree + ": its root is no interior page");
  const std::uint32_t cells = big_endian(bytes, header + 3, 2);
  const auto cell = [&](std::uint32_t index) {
    return page + big_endian(bytes, header + 12 + 2 * index, 2);
  };
  const std::size_t turned = which == TurnedBack::kRightMost ? header + 8 : cell(cells / 2);
  // The chosen link gets the first cell's child number, so a walk through the tree comes to that
  // child a second time. With 5 cells the middle one is cell 2; with a single cell it would be the
  // first itself and nothing would change.
  bytes.replace(turned, 4, bytes, cell(0), 4);
  write_file(path, bytes);
}

// Subdirectories are skipped. Two of these maps, taken before and after a run, show by plain
// comparison whether a file appeared, vanished or changed.
std::map<std::string, std::string> files_in(const std::string& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_file(entry.path());
  }
  return files;
}

// BEGIN IMMEDIATE takes the write lock at once, without changing anything. The busy timeout has to
// be set before it, so that a lock held elsewhere is waited for up to 5 seconds.
HistoryWriteLock::HistoryWriteLock(const std::string& path) {
  // The collector's own commits hold the lock for a moment.
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK || sqlite3_busy_timeout(db_, 5000) != 0 ||
      sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot lock " + path);
  }
}

// Nothing was written, so the rollback only releases the lock.
HistoryWriteLock::~HistoryWriteLock() {
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db_);
}

}  // namespace e2e
