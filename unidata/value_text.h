// A value in the report lines, written as the stream's default format
// writes a float: six significant digits, no trailing zeros (23.45, 25,
// -12.34).
#pragma once

#include <ostream>

namespace unidata {

void write_value(std::ostream& out, float value);

}  // namespace unidata
