// The floor of `tmd-collector history`: SQLite reading every row of the
// history in id order and the same Json lines printed with std::to_chars,
// nothing else (no check of the file, no damage to read past, no stop).
//
// usage: tmd_history_floor DB
#include <sqlite3.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/interface.h"

namespace {

void append_number(std::string& text, double value) {
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.append(digits, end);
  // jsoncpp marks a whole double as one.
  if (std::memchr(digits, '.', static_cast<std::size_t>(end - digits)) == nullptr) text += ".0";
}

void append_integer(std::string& text, std::int64_t value) {
  char digits[24];
  text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// The members in the collector's order: the history's db where the file
// has one, a row's seq where it has one.
void append_line(std::string& text, sqlite3_stmt* row, const std::string& db) {
  const auto* record = static_cast<const unsigned char*>(sqlite3_column_blob(row, 3));
  text += "{\"data_id\":";
  append_integer(text, sqlite3_column_int64(row, 1));
  if (!db.empty()) {
    text += ",\"db\":\"";
    text += db;
    text += '"';
  }
  text += ",\"id\":";
  append_integer(text, sqlite3_column_int64(row, 0));
  text += ",\"saved_at\":\"";
  text += reinterpret_cast<const char*>(sqlite3_column_text(row, 2));
  text += '"';
  if (sqlite3_column_type(row, 4) != SQLITE_NULL) {
    text += ",\"seq\":";
    append_integer(text, sqlite3_column_int64(row, 4));
  }
  text += ",\"temperatures\":[";
  for (int channel = 1; channel <= tmd::kChannels; ++channel) {
    text += channel == 1 ? "[" : ",[";
    for (int point = 1; point <= tmd::kPointsPerChannel; ++point) {
      if (point > 1) text += ',';
      std::int16_t raw;
      std::memcpy(&raw, record + tmd::point_offset(channel, point), sizeof raw);
      append_number(text, raw / 100.0);
    }
    text += ']';
  }
  const unsigned char* time = record + tmd::kUpdateTimeOffset;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u",
                unsigned{time[0]} | unsigned{time[1]} << 8, unsigned{time[2]}, unsigned{time[3]},
                unsigned{time[4]}, unsigned{time[5]}, unsigned{time[6]});
  text += "],\"time\":\"";
  text += stamp;
  text += "\"}\n";
}

std::string history_db(sqlite3* db) {
  sqlite3_stmt* identity = nullptr;
  std::string text;
  if (sqlite3_prepare_v2(db, "SELECT db FROM history_identity WHERE id = 1", -1, &identity,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(identity) == SQLITE_ROW) {
    text = reinterpret_cast<const char*>(sqlite3_column_text(identity, 0));
  }
  sqlite3_finalize(identity);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DB\n", argv[0]);
    return 2;
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* rows = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT id, data_id, saved_at, record, seq FROM history ORDER BY id",
                         -1, &rows, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "tmd_history_floor: %s: %s\n", argv[1], sqlite3_errmsg(db));
    return 1;
  }
  const std::string identity = history_db(db);
  std::string line;
  int step;
  while ((step = sqlite3_step(rows)) == SQLITE_ROW) {
    line.clear();
    append_line(line, rows, identity);
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  sqlite3_finalize(rows);
  sqlite3_close(db);
  return step == SQLITE_DONE && std::fflush(stdout) == 0 ? 0 : 1;
}
