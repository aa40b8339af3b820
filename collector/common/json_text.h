// What the collector's own Json writers share, so that a line they write
// is byte for byte the line jsoncpp's writer would.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

namespace collector {

// Printable ASCII other than the quote and the backslash: what jsoncpp
// writes as it is. Anything else it escapes, and the line is left to it.
// Checked without a branch a character, which the compiler vectorizes: a
// round's hand-over carries its record as 662 hex digits.
inline bool json_plain(std::string_view text) {
  unsigned escaped = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    escaped |=
        static_cast<unsigned>((byte < 0x20) | (byte >= 0x7f) | (byte == '"') | (byte == '\\'));
  }
  return escaped == 0;
}

template <typename Integer>
void append_integer(std::string& text, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.append(digits, end);
}

}  // namespace collector
