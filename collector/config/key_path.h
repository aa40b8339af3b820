// How the configuration's errors name a place in its document: a key of
// the top level bare ("status_file"), a key below it after its object's
// path and a dot ("mqtt.host", "lines[0].devices[1].unit"), an array's
// member by its index ("lines[0]"). The top level itself is "".
#pragma once

#include <cstddef>
#include <string>

namespace collector {

inline std::string key_path(const std::string& object, const std::string& key) {
  return object.empty() ? key : object + "." + key;
}

inline std::string index_path(const std::string& array, std::size_t index) {
  return array + "[" + std::to_string(index) + "]";
}

}  // namespace collector
