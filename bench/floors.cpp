/*
 * Splits the work in two: floor_input gathers names and raw points beforehand, so a timed
 * fill_floor only scales and assigns members.
 */
#include "bench/floors.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace bench {
namespace {

double point_value(std::int16_t raw) {
  // Dividing as float before widening keeps float rounding: 1234 gives about 12.34000015, not the
  // double 12.34.
  return static_cast<double>(static_cast<float>(raw) / 100.0f);
}

}  // namespace

FloorInput floor_input(const Readings& values, const std::string& update_time) {
  FloorInput input;
  for (int i = 0; i < kPoints; ++i) {
    input.names.push_back(point_name(i));
    // With 10 points per channel, i = 37 reads values[3][7].
    input.raw.push_back(values[i / tmd::kPointsPerChannel][i % tmd::kPointsPerChannel]);
  }
  input.update_time = update_time;
  return input;
}

std::string update_time_text(const boost::posix_time::ptime& time) {
  const auto date = time.date();
  const auto clock = time.time_of_day();
  // Fields are not zero-padded and fractional seconds are dropped, as in "2024-3-5 7:4:10".
  return std::to_string(date.year()) + "-" + std::to_string(date.month().as_number()) + "-" +
         std::to_string(date.day().as_number()) + " " + std::to_string(clock.hours()) + ":" +
         std::to_string(clock.minutes()) + ":" + std::to_string(clock.seconds());
}

void fill_floor(Json::Value& view, const FloorInput& input) {
  // Indexing adds a missing member and overwrites an existing one, so refills never grow the
  // object.
  for (int i = 0; i < kPoints; ++i) view[input.names[i]] = point_value(input.raw[i]);
  view["更新时间"] = input.update_time;
}

}  // namespace bench
