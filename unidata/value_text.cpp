#include "unidata/value_text.h"

#include <charconv>
#include <cstring>
#include <locale>
#include <string_view>

namespace unidata {
namespace {

constexpr int kDefaultPrecision = 6;
constexpr std::size_t kValueTextSize = 32;
constexpr std::size_t kLineBufferSize = 256;

// A stream nobody has set up: no flags beyond its defaults, precision 6,
// no width, the classic locale. A host that changed any of these gets its
// own format through the stream.
bool has_default_format(const std::ostream& out) {
  return out.flags() == (std::ios_base::skipws | std::ios_base::dec) &&
         out.precision() == kDefaultPrecision && out.width() == 0 &&
         out.getloc() == std::locale::classic();
}

// The stream's default float format, in text, which holds any float's.
char* default_value_text(char (&text)[kValueTextSize], float value) {
  return std::to_chars(text, text + sizeof text, value, std::chars_format::general,
                       kDefaultPrecision)
      .ptr;
}

// Copies pieces one after another into a fixed buffer; fits() says whether
// all of them did.
class LineBuffer {
 public:
  LineBuffer& operator<<(std::string_view piece) {
    if (piece.size() > sizeof text_ - used_) {
      fits_ = false;
    } else {
      std::memcpy(text_ + used_, piece.data(), piece.size());
      used_ += piece.size();
    }
    return *this;
  }

  bool fits() const { return fits_; }
  const char* data() const { return text_; }
  std::size_t size() const { return used_; }

 private:
  char text_[kLineBufferSize];
  std::size_t used_ = 0;
  bool fits_ = true;
};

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
  char text[kValueTextSize];
  out.write(text, default_value_text(text, value) - text);
}

// Put together first and written at once: five insertions through the
// stream cost a mapped round more than the look-ups of its points. Text
// inserted with no width set is written as it is, so the bytes are the same.
void write_ao_line(std::ostream& out, const std::string& ao_id, const std::string& signal_name,
                   float value) {
  if (has_default_format(out)) {
    char text[kValueTextSize];
    LineBuffer line;
    line << "aoS:" << ao_id << " aoName:" << signal_name
         << " value:" << std::string_view(text, default_value_text(text, value) - text);
    if (line.fits()) {
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
      return;
    }
  }
  out << "aoS:" << ao_id << " aoName:" << signal_name << " value:";
  write_value(out, value);
}

}  // namespace unidata
