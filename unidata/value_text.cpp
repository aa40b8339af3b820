#include "unidata/value_text.h"

#include <charconv>
#include <locale>

namespace unidata {
namespace {

constexpr int kDefaultPrecision = 6;

// A stream nobody has set up: no flags beyond its defaults, precision 6,
// no width, the classic locale. A host that changed any of these gets its
// own format through the stream.
bool has_default_format(const std::ostream& out) {
  return out.flags() == (std::ios_base::skipws | std::ios_base::dec) &&
         out.precision() == kDefaultPrecision && out.width() == 0 &&
         out.getloc() == std::locale::classic();
}

}  // namespace

// The stream's default float format is printf's %g at precision 6, which
// std::to_chars in general format at that precision writes byte for byte,
// without the stream's formatting machinery: in a round with every point
// mapped that machinery was about two fifths of the driver's instructions.
void write_value(std::ostream& out, float value) {
  if (!has_default_format(out)) {
    out << value;
    return;
  }
  char text[32];
  const auto end =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, kDefaultPrecision)
          .ptr;
  out.write(text, end - text);
}

}  // namespace unidata
