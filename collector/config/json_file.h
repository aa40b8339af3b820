// The collector's Json files, read strictly: one object or array and
// nothing after it, no key twice in one object, opened as regular_file.h
// says and at most max_bytes long. Every error names the file and, for a
// duplicate key, the key's path in the document.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>

namespace collector {

// Throws ConfigError ("FILE: lines[0].devices[0].unit: duplicate key",
// "FILE: line 3, column 1: Extra non-whitespace after JSON value.",
// "FILE: cannot be read: a FIFO, not a regular file").
Json::Value read_json_file(const std::string& path, std::size_t max_bytes);

}  // namespace collector
