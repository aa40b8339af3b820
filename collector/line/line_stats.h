// What a Modbus line has seen, per unit and for the line as a whole: the
// requests and what became of them, the bytes thrown away after a
// time-out, the connections made again, and the round times of the last
// rounds. The line's own thread keeps them; the status file and the
// line_stats events show a copy.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <vector>

namespace collector {

struct Counters {
  long requests = 0;
  // Frames taken as the reply to their request, exception replies among
  // them.
  long replies = 0;
  long timeouts = 0;
  long checksum_errors = 0;
  // By exception code.
  std::map<int, long> exceptions;
  // Write replies whose echo differs from what was written.
  long echoes_not_confirmed = 0;
  // Bytes that arrived after a time-out or a garbled frame, flushed
  // before the next request.
  long late_bytes_discarded = 0;
  // Connections made again after the line's first.
  long reconnects = 0;

  Counters& operator+=(const Counters& other);
  Json::Value to_json() const;
};

// The round times of the last kKept rounds, in microseconds, and the count
// and sum of every round's since the start, which a summary of them needs.
class RoundTimes {
 public:
  static constexpr std::size_t kKept = 1000;

  void add(double microseconds);
  // {"rounds": N, "median_us": M, "p95_us": P, "p99_us": Q, "rounds_total":
  // T, "sum_us": S} in whole microseconds, N and the percentiles over the
  // kept rounds; no percentiles while there are none.
  Json::Value to_json() const;
  // Over the kept rounds; 0 while there are none.
  double median_us() const;

 private:
  std::vector<double> times_;
  std::size_t next_ = 0;
  long total_ = 0;
  double sum_us_ = 0;
};

struct UnitStats {
  Counters counters;
  RoundTimes round_times;
  // Poll rounds that ended without a record; the completed ones are
  // round_times' count.
  long failed_rounds = 0;
};

class LineStats {
 public:
  UnitStats& unit(int unit) { return units_[unit]; }
  const std::map<int, UnitStats>& units() const { return units_; }
  RoundTimes& round_times() { return round_times_; }
  const RoundTimes& round_times() const { return round_times_; }
  // How long the line's poll cycles took, each round of every unit due in
  // it together.
  RoundTimes& cycle_times() { return cycle_times_; }
  const RoundTimes& cycle_times() const { return cycle_times_; }
  Counters totals() const;

 private:
  std::map<int, UnitStats> units_;
  RoundTimes round_times_;
  RoundTimes cycle_times_;
};

}  // namespace collector
