// Files the tests and benchmarks read back: logs, event files, exports.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace harness {

// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
// A configuration, or figures for a table, as styled Json.
void write_json(const std::string& path, const Json::Value& value);

// The file's one Json value; null when it cannot be read or does not parse
// (a file being replaced, or not yet written).
Json::Value read_json(const std::string& path);

// One Json value a line. A line that does not parse (cut off by a kill, or
// still being written) is left out.
std::vector<Json::Value> json_lines(const std::string& text);

}  // namespace harness
