// History of the records the driver hands over, in SQLite: one row per
// record, exactly the bytes handed over.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "collector/record.h"

struct sqlite3;

namespace collector {

class HistoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HistoryRow {
  std::int64_t id = 0;
  std::uint32_t data_id = 0;
  std::string saved_at;
  RecordBytes record;
};

class HistoryStore {
 public:
  enum class Mode { kReadWrite, kReadOnly };
  // Opens (and in read-write mode creates) the database; throws
  // HistoryError naming the file.
  explicit HistoryStore(const std::string& path, Mode mode = Mode::kReadWrite);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Returns the new row's id once the row is durable.
  std::int64_t save(std::uint32_t data_id, const std::string& saved_at, const unsigned char* record,
                    std::size_t length);
  std::optional<HistoryRow> newest(std::uint32_t data_id);
  // The last `count` rows (all when count is 0), oldest first.
  std::vector<HistoryRow> last(std::optional<std::uint32_t> data_id, int count);

 private:
  void execute(const char* sql);
  [[noreturn]] void fail(const std::string& what);

  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace collector
