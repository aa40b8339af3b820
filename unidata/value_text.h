// A value in the report lines, written as the stream's default format
// writes a float: six significant digits, no trailing zeros (23.45, 25,
// -12.34).
#pragma once

#include <ostream>
#include <string>

namespace unidata {

void write_value(std::ostream& out, float value);

// A mapped point's report line up to its end:
// "aoS:<ao id> aoName:<signal name> value:<value>".
void write_ao_line(std::ostream& out, const std::string& ao_id, const std::string& signal_name,
                   float value);

}  // namespace unidata
