#include "collector/config/json_file.h"

#include <json/reader.h>

#include <memory>
#include <regex>
#include <vector>

#include "collector/common/regular_file.h"
#include "collector/config/config.h"
#include "collector/config/key_path.h"

namespace collector {
namespace {

// The reader's errors read "* Line 3, Column 5\n  Duplicate key: 'unit'\n".
const std::regex kLocatedError(R"(^\* Line ([0-9]+), Column ([0-9]+)\n  ([^\n]*))");
const std::regex kDuplicateKey(R"(^Duplicate key: '(.*)'$)");

bool read_document(const std::string& text, bool reject_duplicates, Json::Value& root,
                   std::string& errors) {
  Json::CharReaderBuilder builder;
  builder["strictRoot"] = true;
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = reject_duplicates;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::Exception& error) {
    // A document nested deeper than the reader's stack limit.
    errors = error.what();
    return false;
  }
}

// The byte at the reader's line and column, both counted from 1; the reader
// ends a line at "\n", "\r" or "\r\n".
std::ptrdiff_t offset_of(const std::string& text, long line, long column) {
  std::size_t at = 0;
  for (long current = 1; current < line && at < text.size(); ++current) {
    at = text.find_first_of("\r\n", at);
    if (at == std::string::npos) return static_cast<std::ptrdiff_t>(text.size());
    at += text.compare(at, 2, "\r\n") == 0 ? 2 : 1;
  }
  return static_cast<std::ptrdiff_t>(at) + column - 1;
}

// The index of the quote that closes the string opening at `open`, with
// the string's text, escapes as written, in `contents`.
std::size_t string_end(const std::string& text, std::size_t open, std::string& contents) {
  std::size_t at = open + 1;
  while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
  contents = text.substr(open + 1, at - open - 1);
  return at;
}

// The last character of the comment opening at `at`: the reader allows
// comments, and outside a string a '/' opens one.
std::size_t comment_end(const std::string& text, std::size_t at) {
  if (text.compare(at, 2, "/*") == 0) {
    const std::size_t close = text.find("*/", at + 2);
    return close == std::string::npos ? text.size() : close + 1;
  }
  const std::size_t line_end = text.find_first_of("\r\n", at);
  return line_end == std::string::npos ? text.size() : line_end;
}

// The path, in the form of the configuration's errors (key_path.h), of
// the innermost object or array open at `offset` in a document that the
// reader accepted up to there: the keys and indices of the objects and
// arrays open there.
std::string path_at(const std::string& text, std::size_t offset) {
  struct Open {
    bool object;
    std::string key;
    int index;
  };
  std::vector<Open> open;
  std::string last_string;
  for (std::size_t at = 0; at < offset && at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      at = string_end(text, at, last_string);
    } else if (c == '/') {
      at = comment_end(text, at);
    } else if (c == '{' || c == '[') {
      open.push_back({c == '{', "", 0});
    } else if ((c == '}' || c == ']') && !open.empty()) {
      open.pop_back();
    } else if (c == ':' && !open.empty()) {
      open.back().key = last_string;
    } else if (c == ',' && !open.empty() && !open.back().object) {
      ++open.back().index;
    }
  }
  std::string path;
  for (std::size_t level = 0; level + 1 < open.size(); ++level) {
    path = open[level].object ? key_path(path, open[level].key)
                              : index_path(path, static_cast<std::size_t>(open[level].index));
  }
  return path;
}

std::string describe_error(const std::string& text, const std::string& errors) {
  std::smatch located;
  if (!std::regex_search(errors, located, kLocatedError)) return errors;
  const std::string line = located[1], column = located[2], message = located[3];
  std::smatch duplicate;
  if (std::regex_match(message, duplicate, kDuplicateKey)) {
    const std::ptrdiff_t offset = offset_of(text, std::stol(line), std::stol(column));
    return key_path(path_at(text, static_cast<std::size_t>(offset)), duplicate[1]) +
           ": duplicate key";
  }
  return "line " + line + ", column " + column + ": " + message;
}

}  // namespace

Json::Value read_json_file(const std::string& path, std::size_t max_bytes) {
  std::string text;
  try {
    text = read_regular_file(path, max_bytes);
  } catch (const FileRefused& refused) {
    throw ConfigError(path + ": cannot be read: " + refused.what());
  }
  Json::Value root;
  std::string errors;
  if (!read_document(text, true, root, errors)) {
    throw ConfigError(path + ": " + describe_error(text, errors));
  }
  return root;
}

}  // namespace collector
