/*
 * Reads and writes whole files as text or Json, with read_json and write_json going through the
 * text functions. A failed read shows as an empty or null result.
 */
#include "tests/support/text_files.h"

#include <json/reader.h>

#include <fstream>
#include <sstream>

namespace harness {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

void write_json(const std::string& path, const Json::Value& value) {
  write_file(path, value.toStyledString());
}

Json::Value read_json(const std::string& path) {
  std::istringstream text(read_file(path));
  Json::Value value;
  std::string errors;
  // An unreadable file arrives here as empty text, which does not parse and so gives null too.
  return Json::parseFromStream(Json::CharReaderBuilder(), text, &value, &errors) ? value
                                                                                 : Json::Value();
}

std::vector<Json::Value> json_lines(const std::string& text) {
  std::vector<Json::Value> values;
  std::istringstream lines(text);
  Json::CharReaderBuilder builder;
  for (std::string line; std::getline(lines, line);) {
    Json::Value value;
    std::string errors;
    std::istringstream one(line);
    // Each line has its own stream, so a bad one cannot spoil the next; blank lines do not parse
    // and drop out.
    if (Json::parseFromStream(builder, one, &value, &errors)) values.push_back(value);
  }
  return values;
}

}  // namespace harness
