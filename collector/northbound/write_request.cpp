/*
 * Turns the bytes of a write request into a WriteRequest and decides whether it may be carried
 * out. read_write_request goes from size to parsing, id and fields, and stops at the first thing
 * found wrong; the refusal helpers return the reason, or an empty string for none, and it ends up
 * in write.refusal. The digest starts as a hash of the raw bytes and is replaced by one of the
 * canonical form once address, values and time are known. The current time is passed in, not read
 * here.
 */
#include "collector/northbound/write_request.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <set>

namespace collector {
namespace {

constexpr std::size_t kMaxIdLength = 64;
// The signed and unsigned 16-bit ranges together, so a register can be given either way. The
// refusal text in values_refusal spells out the same limits and must change with them.
constexpr int kLowestValue = -32768;
constexpr int kHighestValue = 65535;

std::string fnv1a_hex(const std::string& bytes) {
  // Unsigned arithmetic wraps at 64 bits, which the hash relies on. Sixteen hex digits and the
  // terminator fill the 17 chars of text.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Duplicate keys, comments and anything after the object are refused, so
// that two readers of the same bytes cannot see two requests.
std::optional<Json::Value> strict_object(const std::string& payload) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  try {
    // Strict mode also takes an array as the root, so being an object is checked apart.
    if (!reader->parse(payload.data(), payload.data() + payload.size(), &value, nullptr) ||
        !value.isObject()) {
      return std::nullopt;
    }
  } catch (const Json::Exception&) {
    // Nested deeper than the reader's stack limit, which 1 KiB can be: it
    // throws, on the client's thread.
    return std::nullopt;
  }
  return value;
}

// Length is counted in bytes. A space passes; control characters and anything outside ASCII do
// not.
bool printable_id(const std::string& id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (const unsigned char c : id) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// isInt64, not isIntegral: asInt64 throws for a whole number past it
// (18446744073709551615, 1e19), which would end the client's thread.
bool whole_in(const Json::Value& value, std::int64_t low, std::int64_t high) {
  return value.isInt64() && value.asInt64() >= low && value.asInt64() <= high;
}

std::string unknown_key(const Json::Value& request) {
  static const std::set<std::string> known{"id", "register", "value", "values", "time"};
  for (const std::string& key : request.getMemberNames()) {
    if (known.count(key) == 0) return key;
  }
  return "";
}

std::string values_refusal(const Json::Value& request, WriteRequest& write) {
  const bool single = request.isMember("value");
  write.multiple = request.isMember("values");
  if (single == write.multiple) return "needs exactly one of \"value\" and \"values\"";
  const Json::Value& given = single ? request["value"] : request["values"];
  if (write.multiple && (!given.isArray() || given.empty() || given.size() > kMaxWriteValues)) {
    return "\"values\" must be an array of 1 to " + std::to_string(kMaxWriteValues) + " numbers";
  }
  // Appends as it checks, so a bad third value leaves two behind; fields_refusal clears them.
  const auto each = [&](const Json::Value& value) {
    if (!whole_in(value, kLowestValue, kHighestValue)) return false;
    write.values.push_back(value.asInt());
    return true;
  };
  const bool all = single ? each(given) : [&] {
    for (const Json::Value& value : given) {
      if (!each(value)) return false;
    }
    return true;
  }();
  if (!all) return "each value must be a whole number from -32768 to 65535";
  return "";
}

// Needs the address set and at least one value. One range must hold the whole write: registers 100
// to 102 are refused when 90 to 101 and 102 to 110 are allowed separately.
std::string allow_refusal(const WriteRequest& write, const MqttCommands& commands) {
  const int first = *write.address;
  const int last = first + static_cast<int>(write.values.size()) - 1;
  for (const auto& [low, high] : commands.allow) {
    if (first >= low && last <= high) return "";
  }
  return "registers " + std::to_string(first) + " to " + std::to_string(last) +
         " are not inside one mqtt.commands.write.allow range";
}

// What the digest is of: the write itself and the moment it was asked for,
// whatever the spacing, the order of the keys or the zone that carried it.
std::string canonical(const WriteRequest& write) {
  // Register 100, value 5 at 1798761600 gives register=100;value=5;at=1798761600. The same number
  // in a list of one gives values= and so another digest. The id is not part of it.
  std::string text =
      "register=" + std::to_string(*write.address) + (write.multiple ? ";values=" : ";value=");
  for (std::size_t i = 0; i < write.values.size(); ++i) {
    text += (i == 0 ? "" : ",") + std::to_string(write.values[i]);
  }
  return text + ";at=" + std::to_string(write.at);
}

std::string fields_refusal(const Json::Value& request, const MqttCommands& commands,
                           std::optional<std::int64_t> now, WriteRequest& write) {
  const std::string unknown = unknown_key(request);
  // Quoted as Json quotes it: a key is the sender's text, and the refusal
  // goes into the log, where a newline in it would start a line of its own.
  if (!unknown.empty()) return "unknown key " + Json::valueToQuotedString(unknown.c_str());
  // A missing key reads as null here, which is no whole number, so it gets this refusal too.
  if (!whole_in(request["register"], 0, 65535)) {
    return "\"register\" must be a register address from 0 to 65535";
  }
  write.address = request["register"].asInt();
  const std::string values = values_refusal(request, write);
  if (!values.empty()) {
    write.values.clear();
    return values;
  }
  if (!request["time"].isString()) return "\"time\" must be an ISO 8601 time with its offset";
  write.time = request["time"].asString();
  const auto at = iso_time_seconds(write.time);
  if (!at) return "\"time\" must be an ISO 8601 time with its offset";
  write.at = *at;
  // Set before the last two checks, so a request refused for its range or its age still carries
  // the canonical digest; the earlier refusals leave the digest of the bytes.
  write.digest = fnv1a_hex(canonical(write));
  const std::string allow = allow_refusal(write, commands);
  if (!allow.empty()) return allow;
  return time_refusal(write.at, now, commands.max_age_s);
}

// False, rather than a read past the end, when the text is too short. Checking with this comes
// before number_at, because stoi throws on text without digits.
bool digits(const std::string& text, std::size_t from, std::size_t count) {
  if (from + count > text.size()) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

int number_at(const std::string& text, std::size_t from, std::size_t count) {
  return std::stoi(text.substr(from, count));
}

// "+08:00", "-05:30", "Z": seconds east of UTC.
std::optional<long> zone_offset(const std::string& zone) {
  if (zone == "Z") return 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2) ||
      zone[3] != ':' || !digits(zone, 4, 2)) {
    return std::nullopt;
  }
  const int hours = number_at(zone, 1, 2);
  const int minutes = number_at(zone, 4, 2);
  if (hours > 23 || minutes > 59) return std::nullopt;
  // For -05:30 this is -(5 * 3600 + 30 * 60) = -19800.
  return (zone[0] == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
}

}  // namespace

std::optional<std::int64_t> iso_time_seconds(const std::string& text) {
  // 2027-01-01T08:00:00
  if (text.size() < 20 || !digits(text, 0, 4) || text[4] != '-' || !digits(text, 5, 2) ||
      text[7] != '-' || !digits(text, 8, 2) || text[10] != 'T' || !digits(text, 11, 2) ||
      text[13] != ':' || !digits(text, 14, 2) || text[16] != ':' || !digits(text, 17, 2)) {
    return std::nullopt;
  }
  std::size_t zone = 19;
  if (text[zone] == '.') {
    const std::size_t fraction = ++zone;
    while (zone < text.size() && digits(text, zone, 1)) ++zone;
    if (zone == fraction) return std::nullopt;
  }
  const auto offset = zone_offset(text.substr(zone));
  if (!offset) return std::nullopt;
  std::tm parts{};
  parts.tm_year = number_at(text, 0, 4) - 1900;
  parts.tm_mon = number_at(text, 5, 2) - 1;
  parts.tm_mday = number_at(text, 8, 2);
  parts.tm_hour = number_at(text, 11, 2);
  parts.tm_min = number_at(text, 14, 2);
  parts.tm_sec = number_at(text, 17, 2);
  // timegm rewrites its argument, so the fields as given stay in parts to be compared. An hour of
  // 24 or a second of 60 comes back changed and is refused as well.
  std::tm normal = parts;
  const std::time_t utc = timegm(&normal);
  // timegm carries 31 February into March: such a date names no moment.
  if (normal.tm_mday != parts.tm_mday || normal.tm_mon != parts.tm_mon ||
      normal.tm_hour != parts.tm_hour || normal.tm_min != parts.tm_min ||
      normal.tm_sec != parts.tm_sec) {
    return std::nullopt;
  }
  // The fields were read as if UTC, so the offset is taken off: 08:00 at +08:00 becomes 28800 s
  // less, which is 00:00 UTC.
  return static_cast<std::int64_t>(utc) - *offset;
}

// A fraction of a second is not judged: the time's whole second at the
// board's whole second is not ahead.
std::string time_refusal(std::int64_t at, std::optional<std::int64_t> now, int max_age_s) {
  if (!now) return "the board's clock is not set, so no request's age can be judged";
  if (at > *now) return "\"time\" is ahead of the board's clock";
  // With max_age_s 60 a request 60 s old still passes and one of 61 s does not.
  if (*now - at > max_age_s) {
    return "older than mqtt.commands.max_age_s (" + std::to_string(max_age_s) + " s)";
  }
  return "";
}

// Keeps the low 16 bits: -32768 becomes 32768 (0x8000).
std::uint16_t register_word(int value) { return static_cast<std::uint16_t>(value & 0xffff); }

WriteRequest read_write_request(const std::string& payload, const MqttCommands& commands,
                                std::optional<std::int64_t> now) {
  WriteRequest write;
  write.digest = fnv1a_hex(payload);
  if (payload.size() > kMaxWriteRequestBytes) {
    write.refusal = "over " + std::to_string(kMaxWriteRequestBytes) + " bytes";
    return write;
  }
  const auto request = strict_object(payload);
  if (!request) {
    write.refusal = "not one Json object";
    return write;
  }
  // isString comes first because asString throws for an array or an object. Until this check
  // passes, write.id stays empty.
  if (!(*request)["id"].isString() || !printable_id((*request)["id"].asString())) {
    write.refusal = "\"id\" must be 1 to 64 printable characters";
    return write;
  }
  write.id = (*request)["id"].asString();
  write.refusal = fields_refusal(*request, commands, now, write);
  return write;
}

}  // namespace collector
