// The collector's Json files, read strictly: one object or array and
// nothing after it, no key twice in one object. Every error names the file
// and, for a duplicate key, the key's path in the document.
#pragma once

#include <json/value.h>

#include <string>

namespace collector {

// Throws ConfigError ("FILE: lines[0].devices[0].unit: duplicate key",
// "FILE: line 3, column 1: Extra non-whitespace after JSON value.").
Json::Value read_json_file(const std::string& path);

}  // namespace collector
