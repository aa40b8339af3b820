/*
 * Writes an event as one line of JSON straight into the caller's string, walking the fields and
 * merging the header's members in by name. The append functions return false as soon as they meet
 * a value they can't write just as jsoncpp would, and that result passes up through the recursion.
 * append_event_line then drops the partial text and has jsoncpp write the whole line from a copy,
 * so both paths have to give the same bytes.
 */
#include "collector/common/event_line.h"

#include <json/writer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "collector/common/json_text.h"

namespace collector {
namespace {

// Text goes in unescaped, so whatever json_plain turns down sends the whole line to jsoncpp, which
// escapes it.
bool append_string(std::string& text, std::string_view value) {
  if (!json_plain(value)) return false;
  text += '"';
  text += value;
  text += '"';
  return true;
}

// "%.7g", a decimal comma made a point, and ".0" on a number that would
// read as an integer: jsoncpp's valueToString of a double. It writes no
// number for infinities and NaN.
bool append_double(std::string& text, double value) {
  if (!std::isfinite(value)) return false;
  char digits[32];
  // 23.45 held as a float widens to 23.450000762939453 and comes out as "23.45"; 5.0 comes out as
  // "5" and gets its ".0" below; 1e20 comes out as "1e+20" and is left alone because of its 'e'.
  // Seven digits with sign and exponent stay well inside the 32 bytes.
  const int length = std::snprintf(digits, sizeof digits, "%.7g", value);
  std::replace(digits, digits + length, ',', '.');
  text.append(digits, static_cast<std::size_t>(length));
  if (std::memchr(digits, '.', static_cast<std::size_t>(length)) == nullptr &&
      std::memchr(digits, 'e', static_cast<std::size_t>(length)) == nullptr) {
    text += ".0";
  }
  return true;
}

// The length comes from the end pointer, not from a terminator, so a name with a NUL byte in it
// keeps its full length. The view points into the Json::Value and is valid only as long as that
// member is.
std::string_view member_name(const Json::Value::const_iterator& member) {
  const char* end = nullptr;
  const char* name = member.memberName(&end);
  return {name, static_cast<std::size_t>(end - name)};
}

// Declared ahead because arrays and objects call it for their elements and it calls them in turn.
bool append_value(std::string& text, const Json::Value& value);

bool append_member(std::string& text, std::string_view name, const Json::Value& value) {
  if (!append_string(text, name)) return false;
  text += ':';
  return append_value(text, value);
}

bool append_array(std::string& text, const Json::Value& array) {
  text += '[';
  for (Json::ArrayIndex i = 0; i < array.size(); ++i) {
    if (i > 0) text += ',';
    if (!append_value(text, array[i])) return false;
  }
  text += ']';
  return true;
}

bool append_object(std::string& text, const Json::Value& object) {
  text += '{';
  // jsoncpp iterates an object's members sorted by name, which gives the output order here and is
  // what append_merged relies on.
  for (auto member = object.begin(); member != object.end(); ++member) {
    if (member != object.begin()) text += ',';
    if (!append_member(text, member_name(member), *member)) return false;
  }
  text += '}';
  return true;
}

bool append_value(std::string& text, const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      text += "null";
      return true;
    case Json::intValue:
      append_integer(text, value.asLargestInt());
      return true;
    case Json::uintValue:
      append_integer(text, value.asLargestUInt());
      return true;
    case Json::realValue:
      return append_double(text, value.asDouble());
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      value.getString(&begin, &end);
      return append_string(text, {begin, static_cast<std::size_t>(end - begin)});
    }
    case Json::booleanValue:
      text += value.asBool() ? "true" : "false";
      return true;
    case Json::arrayValue:
      return append_array(text, value);
    case Json::objectValue:
      return append_object(text, value);
  }
  return false;
}

// The header's members, in the order of their names.
enum class Added { kDataId, kEvent, kTime };
// Must stay sorted by name, with data_id first: append_merged walks it in step with the sorted
// fields and skips index 0 when there is no data id.
constexpr std::pair<std::string_view, Added> kAdded[] = {
    {"data_id", Added::kDataId}, {"event", Added::kEvent}, {"time", Added::kTime}};
constexpr std::size_t kAddedCount = sizeof kAdded / sizeof kAdded[0];

bool append_added(std::string& text, Added added, const EventHeader& header) {
  switch (added) {
    case Added::kDataId:
      text += "\"data_id\":";
      // Dereferenced unchecked; append_merged never reaches this entry without a data id.
      append_integer(text, *header.data_id);
      return true;
    case Added::kEvent:
      text += "\"event\":";
      return append_string(text, header.kind);
    case Added::kTime:
      text += "\"time\":";
      return append_string(text, header.time);
  }
  return false;
}

// The fields' members and the header's merged by name; a header member
// takes the place of a field of its name, as its assignment would.
bool append_merged(std::string& text, const Json::Value& fields, const EventHeader& header) {
  // Without a data id the merge starts at "event", and a field that is itself called data_id is
  // then kept.
  std::size_t next = header.data_id ? 0 : 1;
  bool first = true;
  const auto separate = [&text, &first] {
    if (!first) text += ',';
    first = false;
  };
  text += '{';
  for (auto member = fields.begin(); member != fields.end(); ++member) {
    const std::string_view name = member_name(member);
    // Header members that sort before this field go first. With a data id and the fields alarm,
    // event and value: alarm is written; at event, data_id is written and the field skipped; at
    // value, event and time are written before it.
    for (; next < kAddedCount && kAdded[next].first < name; ++next) {
      separate();
      if (!append_added(text, kAdded[next].second, header)) return false;
    }
    if (next < kAddedCount && kAdded[next].first == name) continue;
    separate();
    if (!append_member(text, name, *member)) return false;
  }
  // Header members that sort after the last field, or all of them when the fields are null or
  // empty.
  for (; next < kAddedCount; ++next) {
    separate();
    if (!append_added(text, kAdded[next].second, header)) return false;
  }
  text += '}';
  return true;
}

std::string jsoncpp_event_line(const Json::Value& fields, const EventHeader& header) {
  // Built once, on first use, and only read after that.
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder made;
    made["indentation"] = "";
    // Values are the driver's single-precision floats: seven digits show
    // them as the instrument gave them (23.45, not 23.450000762939453).
    made["precision"] = 7;
    return made;
  }();
  Json::Value line = fields;
  if (header.data_id) line["data_id"] = *header.data_id;
  line["event"] = header.kind;
  line["time"] = header.time;
  return Json::writeString(builder, line) + "\n";
}

}  // namespace

void append_event_line(std::string& text, const Json::Value& fields, const EventHeader& header) {
  // The text may already hold earlier lines of a batch, so a failed attempt is cut back to here
  // and not to empty.
  const std::size_t start = text.size();
  if ((fields.isNull() || fields.isObject()) && append_merged(text, fields, header)) {
    text += '\n';
    return;
  }
  text.resize(start);
  text += jsoncpp_event_line(fields, header);
}

}  // namespace collector
