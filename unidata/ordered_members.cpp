#include "unidata/ordered_members.h"

#include <algorithm>
#include <cstring>

namespace unidata {

namespace {

// Negative, zero or positive as the member's name sorts before, with or
// after name, by the rule jsoncpp orders its members by.
int compare_name(const char* begin, const char* end, std::string_view name) {
  const auto length = static_cast<std::size_t>(end - begin);
  const int bytes = std::memcmp(begin, name.data(), std::min(length, name.size()));
  if (bytes != 0) return bytes;
  return length < name.size() ? -1 : (length > name.size() ? 1 : 0);
}

}  // namespace

Json::Value* OrderedMembers::find(std::string_view name) {
  for (; at_ != end_; ++at_) {
    const char* end = nullptr;
    const char* begin = at_.memberName(&end);
    if (begin == nullptr) return nullptr;  // an array's elements have no names
    const int order = compare_name(begin, end, name);
    if (order == 0) return &*at_;
    if (order > 0) return nullptr;
  }
  return nullptr;
}

}  // namespace unidata
