// Finds members of a Json object by walking the object in its own order.
// jsoncpp keeps an object's members sorted by name, bytes compared as
// unsigned and a name before its extensions, the order std::string and the
// model file's map compare in. Names asked for in that order are each found
// a step or two further on, where a look-up compares against some eight
// members of a 161-member view: in a round with every point mapped those
// look-ups were about a quarter of the driver's instructions.
#pragma once

#include <json/value.h>

#include <string_view>

namespace unidata {

class OrderedMembers {
 public:
  explicit OrderedMembers(Json::Value& object) : at_(object.begin()), end_(object.end()) {}

  // The member named name, or nullptr when there is none; then the caller
  // goes through operator[], which also serves a value that is no object.
  // A name that sorts before one asked for earlier is not found.
  Json::Value* find(std::string_view name);

 private:
  Json::Value::iterator at_;
  Json::Value::iterator end_;
};

}  // namespace unidata
