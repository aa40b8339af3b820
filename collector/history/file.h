// The history file as it lies on disk, judged before the collector writes a
// byte to it: whether it is a SQLite database at all, whether it and the
// files beside it can be written, what its tables are without rolling back
// a hot journal, and whether its pages are whole.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "collector/common/file_lock.h"
#include "collector/history/connection.h"
#include "collector/history/schema.h"

namespace collector {

// The files SQLite keeps beside the database: its rollback journal, and the
// WAL and WAL index that a file of the earlier collector may still have.
// Named, as SQLite names them, after the database's resolved path.
std::vector<std::string> history_companions(const std::string& path);

enum class HistoryFileKind { kMissing, kEmpty, kDatabase };
// Refuses, without opening it with SQLite, a file that is not a regular
// file or whose first 16 bytes are not SQLite's header. It opens and closes
// the file, so it comes before this process's first connection to it.
HistoryFileKind check_history_header(const std::string& path);

// Refuses a database or companion file that cannot be written, or a
// directory in which SQLite could not make its journal.
void check_history_writable(const std::string& path);

// A run's claim on its history file: two writers would give out the same
// seqs and clear each other's run mark. It is made before SQLite opens the
// file and let go after the run's last connection closed it, since closing
// any descriptor of the file drops the POSIX locks SQLite holds on it.
class HistoryClaim {
 public:
  // Makes the file, empty, where it does not exist; refuses it while
  // another run holds it.
  explicit HistoryClaim(const std::string& path);
  // A file the claim made and nothing wrote to (its run was refused later
  // on) is removed again.
  ~HistoryClaim();
  HistoryClaim(const HistoryClaim&) = delete;
  HistoryClaim& operator=(const HistoryClaim&) = delete;

 private:
  std::string path_;
  FileLock lock_;
  bool made_ = false;
};

// What lies beside the database, looked at without SQLite, which would
// roll a hot journal back as soon as it opened the file for writing.
struct HistorySideFiles {
  // A journal that a write left behind when its process ended in the
  // middle of it.
  bool hot_journal = false;
  // Rows that a file of the earlier collector holds in its WAL alone.
  bool wal_rows = false;
};
HistorySideFiles history_side_files(const std::string& path);

// A connection that reads the file as it is and cannot change it: the
// database file's pages alone (immutable), or where a WAL holds rows, a
// read-only connection, which reads them but never copies them into the
// database; it may make the WAL's index (-shm).
std::unique_ptr<HistoryConnection> open_unchanged(const std::string& path,
                                                  const HistorySideFiles& side);

struct HistoryInspection {
  HistoryContents contents;
  HistorySideFiles side;
};
// What the database holds, read through open_unchanged, refusing as
// read_contents does what is not the collector's, and refusing a file
// whose pages cannot be read or show none of the collector's tables while
// a hot journal, which would change them, lies beside it.
HistoryInspection inspect_history(const std::string& path);

// PRAGMA quick_check's findings, "" when it has none; a stop request
// interrupts it with HistoryError.
std::string find_damage(const HistoryConnection& db, const std::atomic<bool>& stop);

}  // namespace collector
