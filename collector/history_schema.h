// The collector's history table: one row per record exactly as the driver
// handed it over.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "collector/record.h"

namespace collector {

struct HistoryRow {
  std::int64_t id = 0;
  std::uint32_t data_id = 0;
  std::string saved_at;
  RecordBytes record;
};

// The columns row_of reads, in its order.
extern const char* const kHistoryColumns;
HistoryRow row_of(sqlite3_stmt* statement);

}  // namespace collector
