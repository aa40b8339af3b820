// History of the records the driver hands over, in SQLite: one row per
// record, exactly the bytes handed over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "collector/history_connection.h"
#include "collector/history_schema.h"

namespace collector {

class HistoryStore {
 public:
  // Opens and creates the database; throws HistoryError naming the file.
  explicit HistoryStore(const std::string& path);

  // Returns the new row's id once the row is durable.
  std::int64_t save(std::uint32_t data_id, const std::string& saved_at, const unsigned char* record,
                    std::size_t length);
  std::optional<HistoryRow> newest(std::uint32_t data_id);

 private:
  HistoryConnection db_;
};

}  // namespace collector
