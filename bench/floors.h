// The floors the driver's Json work is measured against: bare jsoncpp
// filling and writing an object equal to the driver's view, with no driver
// around it.
#pragma once

#include <json/value.h>

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_host.h"

namespace bench {

// What a fill takes: the 160 names made once, the raw points, the update
// time as text.
struct FloorInput {
  std::vector<std::string> names;
  std::vector<std::int16_t> raw;
  std::string update_time;
};

FloorInput floor_input(const Readings& values, const std::string& update_time);
// The view's "更新时间" text for a round completed at `time`.
std::string update_time_text(const boost::posix_time::ptime& time);

// The 161 members, each value scaled as the driver scales it.
void fill_floor(Json::Value& view, const FloorInput& input);

}  // namespace bench
