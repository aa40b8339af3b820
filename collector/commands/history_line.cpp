#include "collector/commands/history_line.h"

#include <json/writer.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "collector/common/json_text.h"
#include "collector/common/record.h"
#include "device/interface.h"

namespace collector {
namespace {

// The line of a row that is no record, or whose text needs escaping: rare,
// so left to jsoncpp itself.
std::string json_line(const HistoryRow& row, const std::optional<std::string>& db) {
  Json::Value line;
  line["id"] = static_cast<Json::Int64>(row.id);
  line["data_id"] = row.data_id;
  line["saved_at"] = row.saved_at;
  if (row.seq) line["seq"] = static_cast<Json::Int64>(*row.seq);
  if (db) line["db"] = *db;
  if (!is_record(row.record)) {
    line["error"] = "not a " + std::to_string(tmd::kRecordSize) + "-byte record";
    line["length"] = static_cast<Json::UInt64>(row.record.size());
  } else {
    line["time"] = record_time(row.record);
    Json::Value& channels = line["temperatures"] = Json::Value(Json::arrayValue);
    for (int c = 1; c <= tmd::kChannels; ++c) {
      Json::Value points(Json::arrayValue);
      for (int p = 1; p <= tmd::kPointsPerChannel; ++p) {
        points.append(record_point(row.record, c, p) / 100.0);
      }
      channels.append(points);
    }
  }
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder made;
    made["indentation"] = "";
    made["precision"] = 10;
    return made;
  }();
  return Json::writeString(builder, line) + "\n";
}

}  // namespace

// A double of at most five significant digits prints with %.10g as its
// decimal: the hundredths' digits, trailing zeros of the fraction dropped.
char* write_hundredths(char* at, std::int16_t hundredths) {
  const int magnitude = std::abs(int{hundredths});
  if (hundredths < 0) *at++ = '-';
  at = std::to_chars(at, at + 3, magnitude / 100).ptr;
  const int fraction = magnitude % 100;
  *at++ = '.';
  *at++ = static_cast<char>('0' + fraction / 10);
  if (fraction % 10 != 0) *at++ = static_cast<char>('0' + fraction % 10);
  return at;
}

void append_hundredths(std::string& text, std::int16_t hundredths) {
  char digits[kHundredthsChars];
  text.append(digits, write_hundredths(digits, hundredths));
}

namespace {

// The channels' array, "[[...],...,[...]]", made in place: at most seven
// characters and a separator a point, two brackets a channel and two more.
constexpr std::size_t kTemperaturesChars =
    tmd::kChannels * (tmd::kPointsPerChannel * (kHundredthsChars + 1) + 2) + 2;

char* write_temperatures(char* at, const unsigned char* record) {
  *at++ = '[';
  for (int c = 1; c <= tmd::kChannels; ++c) {
    if (c > 1) *at++ = ',';
    *at++ = '[';
    for (int p = 1; p <= tmd::kPointsPerChannel; ++p) {
      if (p > 1) *at++ = ',';
      std::int16_t hundredths;
      std::memcpy(&hundredths, record + tmd::point_offset(c, p), sizeof hundredths);
      at = write_hundredths(at, hundredths);
    }
    *at++ = ']';
  }
  *at++ = ']';
  return at;
}

}  // namespace

void append_history_line(std::string& text, const HistoryRow& row,
                         const std::optional<std::string>& db) {
  if (!is_record(row.record) || !json_plain(row.saved_at) || (db && !json_plain(*db))) {
    text += json_line(row, db);
    return;
  }
  text += "{\"data_id\":";
  append_integer(text, row.data_id);
  if (db) {
    text += ",\"db\":\"";
    text += *db;
    text += '"';
  }
  text += ",\"id\":";
  append_integer(text, row.id);
  text += ",\"saved_at\":\"";
  text += row.saved_at;
  text += '"';
  if (row.seq) {
    text += ",\"seq\":";
    append_integer(text, *row.seq);
  }
  text += ",\"temperatures\":";
  char temperatures[kTemperaturesChars];
  text.append(temperatures, write_temperatures(temperatures, row.record.data()));
  text += ",\"time\":\"";
  text += record_time(row.record);
  text += "\"}\n";
}

}  // namespace collector
