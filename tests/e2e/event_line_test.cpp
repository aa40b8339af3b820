// The events file's lines are written without jsoncpp's writer: each kind
// of event the collector makes, and the values jsoncpp writes its own way,
// must come out as the bytes jsoncpp writes for the same Json::Value.
#include "collector/common/event_line.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace collector {
namespace {

// Builds an object from name and value pairs. Json::Value keeps its members sorted by name, so the
// order of the pairs has no effect on the line, and a name given twice keeps its last value.
// Starting from objectValue makes an empty list {} rather than null.
Json::Value object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value made(Json::objectValue);
  for (const auto& [name, value] : members) made[name] = value;
  return made;
}

// Keeps the items in the order given; an empty list makes [] rather than null.
Json::Value array(std::initializer_list<Json::Value> items) {
  Json::Value made(Json::arrayValue);
  for (const Json::Value& item : items) made.append(item);
  return made;
}

// One event to write both ways. Without a data_id the header has none to give, as for events of a
// line or of the whole collector; name only labels a failed comparison.
struct Case {
  const char* name;
  std::optional<std::uint32_t> data_id;
  const char* kind;
  Json::Value fields;
};

std::vector<Case> cases() {
  // Used twice in line_stats, at the top and inside a unit, so nested objects are compared as
  // well. The exception codes are names, sorted as text: "11" is written before "2".
  const Json::Value counters =
      object({{"requests", Json::Int64{160}},
              {"replies", Json::Int64{158}},
              {"exceptions", object({{"2", Json::Int64{1}}, {"11", Json::Int64{1}}})},
              {"late_bytes_discarded", Json::Int64{0}}});
  const Json::Value times = object({{"rounds", Json::UInt64{10}},
                                    {"median_us", Json::Int64{1850}},
                                    {"sum_us", Json::Int64{18503}}});
  // Several values are picked for the 7 significant digits the writer keeps: 1234.5678 becomes
  // 1234.568, 12345678.0 becomes 1.234568e+07, and 23.45f, which as a double has a tail of further
  // digits, still reads 23.45. The names are picked for the place where the header's members go
  // in: "data_id" belongs after "data" and before "data_id0", and the empty name comes first.
  // Json::Int64 and Json::UInt64 are spelled out to fix the integer type held, which the limits of
  // 64 bits depend on.
  return {
      {"round", 101, "round",
       object({{"completed", true}, {"to_hand_over_us", 1234.5678}, {"duration_us", 1500.0}})},
      {"a stopped round on an unset clock", 101, "round",
       object({{"completed", false}, {"stopped", true}, {"clock_unset", true}})},
      {"hand_over", 101, "hand_over",
       object({{"data_type", 1}, {"length", 331}, {"restored", false}, {"record", "0a1bff00"}})},
      {"stored", 101, "stored", object({{"stored", true}, {"row_id", Json::Int64{123456789012}}})},
      {"not stored", 101, "stored",
       object({{"stored", false}, {"reason", "the history cannot be written: disk I/O error"}})},
      {"alarm", 101, "alarm",
       object({{"signal_id", "0406007011"},
               {"signal_name", "T7-11"},
               {"value", static_cast<double>(23.45f)},
               {"level", 2}})},
      {"alarm named in Chinese", 101, "alarm",
       object({{"signal_id", "0406007011"}, {"signal_name", "温度"}, {"value", -0.05}})},
      {"threshold_request", 101, "threshold_request",
       object({{"signal_id", "0406008013"}, {"limit", "low"}, {"threshold", -15.0}})},
      {"ao_report", 101, "ao_report", object({{"signal_id", "0401001001"}, {"value", 1e-5}})},
      {"request_failed", 101, "request_failed",
       object({{"unit", 1},
               {"line", "tcp 127.0.0.1:1502"},
               {"request", "read 10 registers at 0"},
               {"error", "Connection timed out"}})},
      {"an error that needs escaping", 101, "request_failed",
       object({{"error", "said \"no\"\\\n\ttab\x01"}})},
      {"unit_down", 101, "unit_down",
       object({{"unit", 1}, {"failed_rounds", 3}, {"retry_s", 8.0}})},
      {"unit_up", 101, "unit_up", object({{"down_s", 12.3456789}})},
      {"line_stats", std::nullopt, "line_stats",
       object({{"line", "tcp 127.0.0.1:1502"},
               {"counters", counters},
               {"round_times", times},
               {"units", array({object({{"unit", 1}, {"counters", counters}})})}})},
      {"reload", std::nullopt, "reload",
       object({{"applied", true},
               {"added", array({"tcp 10.0.0.2:502"})},
               {"removed", Json::Value(Json::arrayValue)},
               {"unchanged", Json::UInt64{1}},
               {"keys", array({"mqtt", "http"})}})},
      {"mqtt_delivery", std::nullopt, "mqtt_delivery",
       object({{"published", Json::Int64{20}}, {"dropped", Json::Int64{0}}})},
      {"no fields", 101, "round", Json::Value()},
      {"fields named as the header's members", 101, "round",
       object({{"data_id", "theirs"}, {"event", 7}, {"time", false}, {"a", 1}, {"z", 2}})},
      {"a data id of the fields' own without the header's", std::nullopt, "reload",
       object({{"data_id", 5}, {"error", "x"}})},
      {"names in byte order", 101, "round",
       object({{"Z", 1}, {"_", 2}, {"a", 3}, {"data", 4}, {"data_id0", 5}, {"", 6}})},
      {"a name that needs escaping", 101, "round", object({{"tab\there", 1}})},
      {"numbers at their limits", 101, "round",
       object({{"least", Json::Int64{std::numeric_limits<std::int64_t>::min()}},
               {"most", Json::UInt64{std::numeric_limits<std::uint64_t>::max()}},
               {"large", 1e21},
               {"small", -2.5e-300},
               {"whole", 100.0},
               {"zero", 0.0},
               {"negative zero", -0.0},
               {"seven digits", 0.1234567},
               {"eight digits", 12345678.0}})},
      {"numbers jsoncpp writes as no number", 101, "round",
       object({{"infinite", std::numeric_limits<double>::infinity()},
               {"nan", std::numeric_limits<double>::quiet_NaN()}})},
      {"nested empties", 101, "round",
       object({{"list", array({Json::Value(Json::arrayValue), Json::Value(Json::objectValue),
                               Json::Value()})}})},
  };
}

// The line as the events file wrote it with jsoncpp: the fields with the
// header's members set in them, by a writer of the file's settings.
std::string jsoncpp_line(const Case& c, const std::string& time) {
  Json::StreamWriterBuilder builder;
  // An empty indentation puts the whole value on one line, which a file of one event a line needs.
  builder["indentation"] = "";
  builder["precision"] = 7;
  Json::Value line = c.fields;
  // Set after the fields are copied, so the header wins over a field of the same name: "theirs"
  // gives way to 101. With no data id in the header, a field's own, such as 5, stays.
  if (c.data_id) line["data_id"] = *c.data_id;
  // Assigning a member turns null fields into an object, so an event with no fields still gets a
  // line with its header.
  line["event"] = c.kind;
  line["time"] = time;
  // writeString ends without a newline, so the line's end is added here.
  return Json::writeString(builder, line) + "\n";
}

TEST(EventLine, IsWhatJsoncppWritesForEveryKindOfEvent) {
  const std::string time = "2027-01-01T00:00:00.123+0000";
  for (const Case& c : cases()) {
    const std::string kind = c.kind;
    const EventHeader header{c.data_id, kind, time};
    // The text is not empty beforehand, so the comparison also shows that the line is appended and
    // what was there is kept.
    std::string text = "before\n";
    append_event_line(text, c.fields, header);
    EXPECT_EQ("before\n" + jsoncpp_line(c, time), text) << c.name;
  }
}

}  // namespace
}  // namespace collector
