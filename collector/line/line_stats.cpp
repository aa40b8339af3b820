/*
 * Adds up a line's counters over its units and condenses its round times into percentiles, both
 * rendered as JSON. Round times go into a ring of bounded size, while a count and a sum run on
 * over every round. Percentiles are taken from a copy, because sorting the ring itself would lose
 * track of which entry is oldest.
 */
#include "collector/line/line_stats.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace collector {
namespace {

// Nearest rank, from 1: of the smallest time that `percent` of the rounds
// do not exceed.
std::size_t rank(std::size_t rounds, double percent) {
  // Of 10 rounds, 95 percent gives 9.5, so rank 10, the largest time. The floor of 1 keeps the
  // callers' minus one from wrapping below zero.
  return std::max<std::size_t>(static_cast<std::size_t>(std::ceil(percent / 100 * rounds)), 1);
}

double percentile(const std::vector<double>& sorted, double percent) {
  // Needs at least one time, in ascending order; the caller returns early on none.
  return sorted[rank(sorted.size(), percent) - 1];
}

}  // namespace

Counters& Counters::operator+=(const Counters& other) {
  requests += other.requests;
  replies += other.replies;
  timeouts += other.timeouts;
  checksum_errors += other.checksum_errors;
  // A code not seen here before starts from 0.
  for (const auto& [code, count] : other.exceptions) exceptions[code] += count;
  echoes_not_confirmed += other.echoes_not_confirmed;
  late_bytes_discarded += other.late_bytes_discarded;
  reconnects += other.reconnects;
  return *this;
}

Json::Value Counters::to_json() const {
  Json::Value json(Json::objectValue);
  json["requests"] = static_cast<Json::Int64>(requests);
  json["replies"] = static_cast<Json::Int64>(replies);
  json["timeouts"] = static_cast<Json::Int64>(timeouts);
  json["checksum_errors"] = static_cast<Json::Int64>(checksum_errors);
  Json::Value by_code(Json::objectValue);
  for (const auto& [code, count] : exceptions) {
    by_code[std::to_string(code)] = static_cast<Json::Int64>(count);
  }
  json["exceptions"] = by_code;
  json["echoes_not_confirmed"] = static_cast<Json::Int64>(echoes_not_confirmed);
  json["late_bytes_discarded"] = static_cast<Json::Int64>(late_bytes_discarded);
  json["reconnects"] = static_cast<Json::Int64>(reconnects);
  return json;
}

void RoundTimes::add(double microseconds) {
  ++total_;
  sum_us_ += microseconds;
  // While the ring fills, next_ stays 0, which is where the oldest time then lies.
  if (times_.size() < kKept) {
    times_.push_back(microseconds);
    return;
  }
  // With 1000 kept, the 1001st time replaces index 0 and next_ moves to 1.
  times_[next_] = microseconds;
  next_ = (next_ + 1) % kKept;
}

Json::Value RoundTimes::to_json() const {
  Json::Value json(Json::objectValue);
  json["rounds"] = static_cast<Json::UInt64>(times_.size());
  json["rounds_total"] = static_cast<Json::Int64>(total_);
  json["sum_us"] = static_cast<Json::Int64>(std::llround(sum_us_));
  if (times_.empty()) return json;
  std::vector<double> sorted = times_;
  std::sort(sorted.begin(), sorted.end());
  const auto whole = [&sorted](double percent) {
    return static_cast<Json::Int64>(std::llround(percentile(sorted, percent)));
  };
  json["median_us"] = whole(50);
  json["p95_us"] = whole(95);
  json["p99_us"] = whole(99);
  return json;
}

// Asked for every cycle: only the median's place is sorted.
double RoundTimes::median_us() const {
  if (times_.empty()) return 0;
  std::vector<double> times = times_;
  // Of four times the rank is 2, so index 1: the lower middle one, not an average of two.
  const auto median = times.begin() + static_cast<long>(rank(times.size(), 50) - 1);
  std::nth_element(times.begin(), median, times.end());
  return *median;
}

Counters LineStats::totals() const {
  Counters sum;
  for (const auto& entry : units_) sum += entry.second.counters;
  return sum;
}

}  // namespace collector
