// One line of the events file: the event's fields with its data id, kind
// and time, written as jsoncpp's writer (indentation "", precision 7)
// writes the Json::Value holding them all, without copying the fields into
// one. The members in jsoncpp's order: by name, byte for byte.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

namespace collector {

struct EventHeader {
  std::optional<std::uint32_t> data_id;
  const std::string& kind;
  const std::string& time;
};

// Appends the line, its newline included. A line with a text jsoncpp
// escapes, or a number it writes as none, is jsoncpp's own.
void append_event_line(std::string& text, const Json::Value& fields, const EventHeader& header);

}  // namespace collector
