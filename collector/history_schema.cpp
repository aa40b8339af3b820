/*
 * Turns the current row of a stepped history SELECT into a HistoryRow; the column list and
 * row_of's indexes are one contract and change together.
 */
#include "collector/history_schema.h"

namespace collector {
namespace {

std::string text_of(sqlite3_stmt* statement, int column) {
  const auto* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

const char* const kHistoryColumns = "id, data_id, saved_at, record";

HistoryRow row_of(sqlite3_stmt* statement) {
  HistoryRow row;
  row.id = sqlite3_column_int64(statement, 0);
  row.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(statement, 1));
  row.saved_at = text_of(statement, 2);
  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 3));
  // The pointer is SQLite's and ends with the next step, so the bytes are copied out.
  row.record.assign(blob, blob + sqlite3_column_bytes(statement, 3));
  return row;
}

}  // namespace collector
