// History files made and looked at by hand: as the earlier collector left
// them, someone else's, damaged ones; and every file of a directory as
// bytes, to compare before and after a run that must leave them alone.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct sqlite3;

namespace e2e {

// A record of the data id with every point at zero.
std::vector<unsigned char> zero_record(std::uint32_t data_id);

// A history file as the earlier collector left it: WAL mode, its history
// table alone, user_version 0, `rows` records of the data id saved at
// `saved_at`. `killed` leaves them in the WAL, as a collector killed
// before its first checkpoint did; else it was stopped cleanly.
void write_earlier_history(const std::string& path, int rows, std::uint32_t data_id,
                           const std::string& saved_at, bool killed);

// Runs `sql` on the database, made new when there is none.
void write_database(const std::string& path, const std::string& sql);

// Someone else's database with a hot journal beside it: a write that its
// process left unfinished, some of its pages already in the file.
void write_foreign_with_hot_journal(const std::string& path);

int page_count(const std::string& path);
// Overwrites page `page` (from 1) with bytes that no page can hold.
void damage_page(const std::string& path, int page);

// Which child pointer of a b-tree's root page is turned back at its
// first child: one in the middle of its cells, or its right-most one.
enum class TurnedBack { kMiddleCell, kRightMost };
// Damage that SQLite does not see as such at once: a root page (of a
// table or index that spans a few pages, so that its root is an interior
// page) whose child pointer leads back to a leaf already read, and a
// cursor going on from there gives rows it has given before.
void point_back(const std::string& path, const std::string& btree, TurnedBack which);

// Every regular file in the directory, by name, with its bytes.
std::map<std::string, std::string> files_in(const std::string& directory);

// Holds the history's write lock, so that the collector's next commit
// waits SQLite's busy time-out (5 s) for it.
class HistoryWriteLock {
 public:
  explicit HistoryWriteLock(const std::string& path);
  ~HistoryWriteLock();
  HistoryWriteLock(const HistoryWriteLock&) = delete;
  HistoryWriteLock& operator=(const HistoryWriteLock&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace e2e
