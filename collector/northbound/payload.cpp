/*
 * Turns stored rounds, events, write results and the collector's status into the Json texts that
 * are published. The round, the largest and most regular message, is put together by hand in a
 * fixed key order, with its point names quoted once for the process. The others are built as Json
 * values and go through one compact writer per thread. Event and write result texts may be stored
 * before they are sent, so two functions parse a stored text again to add the keys it lacks, and
 * return it unchanged when it cannot be parsed.
 */
#include "collector/northbound/payload.h"

#include <json/reader.h>
#include <json/writer.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>

#include "collector/common/json_text.h"
#include "device/register_map.h"
#include "tmd_build.h"

namespace collector {
namespace {

// "通道1温度1": ... in the order of the record; names need no escaping.
const std::vector<std::string>& quoted_point_names() {
  // Built on first use and only read afterwards, so threads can share it. Its order, channel by
  // channel, has to stay that of the loops in round_payload, which reads it by a running index.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> quoted;
    for (int channel = 1; channel <= tmd::kChannels; ++channel) {
      for (int point = 1; point <= tmd::kPointsPerChannel; ++point) {
        quoted.push_back("\"" + tmd::point_name(channel, point) + "\":");
      }
    }
    return quoted;
  }();
  return names;
}

std::unique_ptr<Json::StreamWriter> compact_writer() {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  // As the events file writes the driver's single-precision values.
  builder["precision"] = 7;
  return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

// A writer per thread, made once: building one costs more than a round's
// payload.
std::string compact(const Json::Value& value) {
  // Per thread because a writer keeps state while it writes and cannot serve two threads at once.
  static thread_local const std::unique_ptr<Json::StreamWriter> writer = compact_writer();
  std::ostringstream text;
  writer->write(value, &text);
  return text.str();
}

// Plain text is quoted as jsoncpp would, without a writer: a round's
// message quotes its db.
std::string quoted(const std::string& text) {
  if (json_plain(text)) return '"' + text + '"';
  return compact(Json::Value(text));
}

// "-327.68": the longest.
constexpr std::size_t kDegreesChars = 7;

// A register word in hundredths of a degree as degrees: 2345 -> 23.45,
// -500 -> -5, 10 -> 0.1.
char* write_degrees(char* at, std::int16_t hundredths) {
  // Widened to int first: the magnitude of -32768 is 32768, which an int16_t cannot hold.
  const int magnitude = std::abs(int{hundredths});
  // The sign is written on its own, since the whole part of -50 is 0 and would lose it: -50 gives
  // -0.5.
  if (hundredths < 0) *at++ = '-';
  // Three characters are enough, as the whole part is at most 327.
  at = std::to_chars(at, at + 3, magnitude / 100).ptr;
  const int fraction = magnitude % 100;
  if (fraction != 0) {
    *at++ = '.';
    *at++ = static_cast<char>('0' + fraction / 10);
    // The tens digit is written even when it is 0, the last one only when it is not: 2305 gives
    // 23.05 and 2340 gives 23.4.
    if (fraction % 10 != 0) *at++ = static_cast<char>('0' + fraction % 10);
  }
  return at;
}

}  // namespace

std::string base64(const RecordBytes& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // Up to three bytes fill 24 bits from the top, with zeros for those missing, and are read back
    // six bits at a time. A last single byte 0x4D gives the indexes 19 and 16, then two pads:
    // TQ==.
    const unsigned word =
        (bytes[i] << 16) | (left > 1 ? bytes[i + 1] << 8 : 0) | (left > 2 ? bytes[i + 2] : 0);
    text.push_back(kAlphabet[(word >> 18) & 63]);
    text.push_back(kAlphabet[(word >> 12) & 63]);
    text.push_back(left > 1 ? kAlphabet[(word >> 6) & 63] : '=');
    text.push_back(left > 2 ? kAlphabet[word & 63] : '=');
  }
  return text;
}

std::string iso_local_time(const std::string& local, long utc_offset) {
  std::string text = local;
  // Only a space right after a ten-character date is replaced; other texts keep their form and
  // just gain the zone.
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  // Zones lie within a day of UTC.
  const int minutes = static_cast<int>(std::labs(utc_offset) / 60 % (24 * 60));
  char zone[16];
  // The sign comes from the offset and the digits from its magnitude: -12600 s is 210 minutes,
  // written -03:30.
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", utc_offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text + zone;
}

std::string iso_local_time(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // localtime_r sets tm_gmtoff for this very moment, so summer time is counted in.
  return iso_local_time(text, local.tm_gmtoff);
}

std::string round_payload(const std::string& db, const StoredRound& round) {
  std::string text;
  text.reserve(4096);
  text += "{\"seq\":" + std::to_string(round.seq);
  text += ",\"db\":" + quoted(db);
  text += ",\"data_id\":" + std::to_string(round.data_id);
  if (is_record(round.record)) {
    text += ",\"time\":\"" + iso_local_time(record_time(round.record), round.utc_offset) + "\"";
  }
  text += ",\"saved_at\":\"" + iso_local_time(round.saved_at, round.utc_offset) + "\"";
  text += ",\"values\":{";
  // Bytes that is_record turns down still give a message: "values" is empty and "time" is left
  // out, while the raw bytes go out under "record".
  if (is_record(round.record)) {
    const auto& names = quoted_point_names();
    std::size_t index = 0;
    for (int channel = 1; channel <= tmd::kChannels; ++channel) {
      for (int point = 1; point <= tmd::kPointsPerChannel; ++point, ++index) {
        if (index > 0) text += ',';
        text += names[index];
        char degrees[kDegreesChars];
        // write_degrees ends its text with no null, so the length comes from the pointer it
        // returns.
        text.append(degrees, write_degrees(degrees, record_point(round.record, channel, point)));
      }
    }
  }
  text += "},\"record\":\"" + base64(round.record) + "\"}";
  return text;
}

std::string event_payload(const std::string& db, std::uint32_t data_id, std::int64_t seq,
                          const std::string& event, const Json::Value& fields,
                          const EventPlace& place) {
  // The fields go in first, so a field named like one of the keys set below is overwritten by it.
  Json::Value payload = fields;
  payload["seq"] = static_cast<Json::Int64>(seq);
  payload["db"] = db;
  payload["data_id"] = data_id;
  payload["event"] = event;
  payload["time"] = place.time;
  if (place.of_round) {
    payload["round_seq"] =
        place.round_seq ? Json::Value(static_cast<Json::Int64>(*place.round_seq)) : Json::Value();
  }
  return compact(payload);
}

// The stored text stays as it was: the keys are added to what is sent.
std::string placed_entry_payload(const std::string& payload, bool of_round) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value entry;
  // isObject is asked before isMember, because jsoncpp does not allow a lookup by name in an array
  // or a plain value. A text that has "time" already is returned byte for byte, not written anew.
  if (!reader->parse(payload.data(), payload.data() + payload.size(), &entry, nullptr) ||
      !entry.isObject() || entry.isMember("time")) {
    return payload;
  }
  entry["time"] = Json::Value();
  if (of_round) entry["round_seq"] = Json::Value();
  return compact(entry);
}

std::string kept_write_result(const std::string& db, std::uint32_t data_id,
                              const WriteRequest& request, const std::string& result,
                              const std::string& reason, std::time_t at) {
  Json::Value kept(Json::objectValue);
  kept["db"] = db;
  kept["data_id"] = data_id;
  kept["id"] = request.id.empty() ? Json::Value() : Json::Value(request.id);
  kept["result"] = result;
  if (!reason.empty()) kept["reason"] = reason;
  kept["register"] = request.address ? Json::Value(*request.address) : Json::Value();
  // Set to an array before the loop, so a request without values gives [] rather than no key at
  // all.
  kept["values"] = Json::Value(Json::arrayValue);
  for (const int value : request.values) kept["values"].append(value);
  kept["time"] = iso_local_time(at);
  return compact(kept);
}

std::string write_result_payload(const std::string& kept, std::int64_t seq) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value result;
  // A kept text that does not parse is returned as it is, without a seq.
  if (!reader->parse(kept.data(), kept.data() + kept.size(), &result, nullptr)) return kept;
  result["seq"] = static_cast<Json::Int64>(seq);
  return compact(result);
}

std::string status_payload(bool online, const std::string& started_at) {
  Json::Value payload(Json::objectValue);
  payload["status"] = online ? "online" : "offline";
  // started_at is used only when online, so a caller may pass an empty one for the offline text.
  if (online) {
    payload["version"] = tmd_build::kVersion;
    payload["started_at"] = started_at;
  }
  return compact(payload);
}

}  // namespace collector
