// What a running collector shows of itself, for its HTTP server: each line
// leaves its figures here after each cycle (the status file's own), each
// round its device's state, the history's writer each record it stored,
// and the broker's part is read in turn with the writer's work. A reader
// copies the whole under this class's own short lock: it never waits for
// the host lock, and nobody holding the host lock waits for a reader.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector/common/record.h"
#include "collector/history/rows.h"
#include "collector/line/line_pace.h"
#include "collector/line/line_stats.h"
#include "collector/round/point_labels.h"
#include "collector/round/temperature_table.h"

namespace collector {

using SteadyTime = std::chrono::steady_clock::time_point;

struct UnitFigures {
  int unit = 0;
  std::uint32_t data_id = 0;
  bool down = false;
  int failed_in_a_row = 0;
  long failed_rounds = 0;
  Counters counters;
  RoundTimes round_times;
};

// What a line's cycle ended with, kept as counts: sorting the round times
// for their percentiles is left to whoever reads them.
struct LineFigures {
  Counters counters;
  RoundTimes round_times;
  std::vector<UnitFigures> units;
};

// The line's part of the status file.
Json::Value figures_json(const std::string& line, const LineFigures& figures);

struct LineLive {
  // The station's, unique in the run: lines come and go at reloads.
  std::size_t id = 0;
  std::string name;
  // None before its first cycle ended.
  std::optional<LineFigures> figures;
  LinePace pace;
  // Its last cycle's end, or the run's start before the first.
  SteadyTime last_cycle_end{};
};

struct DeviceLive {
  std::uint32_t data_id = 0;
  int unit = 0;
  std::string line;
  // The last stored round's record (the restored one before a round is
  // stored); empty before either.
  RecordBytes stored;
  // Rows stored in this run.
  std::int64_t rows_stored = 0;
  // When the last polled round completed; none before one did.
  std::optional<SteadyTime> last_polled_round;
  bool down = false;
  int failed_in_a_row = 0;
  // The unit's line tries it this often while it is down.
  double retry_s = 0;
  // Its mapped points, read when it was set up.
  std::shared_ptr<const PointLabels> labels;
};

// The line's part of the status file; only its name before its first
// cycle ended.
Json::Value figures_json(const LineLive& line);

// The device as its table shows it at `now`, without the record's values'
// colours: fresh, stale, restored or no data, and down.
TableState device_table_state(const DeviceLive& device, SteadyTime now);

struct BrokerLive {
  std::string broker;
  // What was told last of the connection ("connected", "cannot connect:
  // ...").
  std::string state;
  bool connected = false;
  std::vector<DeviceBacklog> backlog;
};

struct LiveSnapshot {
  std::vector<LineLive> lines;
  std::vector<DeviceLive> devices;
  bool history_writable = true;
  // Why it is not; empty while it is.
  std::string history_reason;
  std::optional<BrokerLive> broker;
};

// Each line of the snapshot that is stalled (collector/line/line_pace.h)
// at `at`, said as "line NAME is stalled: no poll cycle completed for 5.2 s,
// more than 1.3 s": the health endpoint's and the watchdog's one judgement.
std::vector<std::string> stalled_lines(const std::vector<LineLive>& lines, SteadyTime at);

// The counts a service manager is told: "3 lines, 12 units, 1 down".
struct LiveCounts {
  std::size_t lines = 0;
  std::size_t units = 0;
  std::size_t down = 0;
  // With "mqtt", once the broker's part was first read.
  std::optional<bool> broker_connected;
};

class LiveStatus {
 public:
  // Before the line's thread starts.
  void add_line(std::size_t id, const std::string& name, const LinePace& pace, SteadyTime started);
  void add_device(std::uint32_t data_id, int unit, const std::string& line, double retry_s,
                  PointLabels labels);
  // As its thread starts: the line has not stalled before.
  void line_started(std::size_t id, SteadyTime at);
  // Once the line's thread has ended, with its devices.
  void remove_line(std::size_t id, const std::vector<std::uint32_t>& data_ids);

  // The figures stay as they were when none are given: nothing serves them.
  void cycle_ended(std::size_t line, std::optional<LineFigures> figures, const LinePace& pace,
                   SteadyTime at);
  // A round's end, outside the host lock; `restored` is the record the
  // cache restore handed over.
  void round_ended(std::uint32_t data_id, bool down, int failed_in_a_row,
                   std::optional<SteadyTime> last_polled_round,
                   const std::optional<RecordBytes>& restored);
  // On the writer's thread once the row's commit returned.
  void row_stored(std::uint32_t data_id, const RecordBytes& record);
  void history_state(bool writable, const std::string& reason);
  // With "mqtt"; none without (a reload may take it away).
  void broker(std::optional<BrokerLive> broker);

  LiveSnapshot copy() const;
  LiveCounts counts() const;
  // The lines' stalls at `at`, without a copy of the rest.
  std::vector<std::string> stalls(SteadyTime at) const;

 private:
  DeviceLive* device(std::uint32_t data_id);

  mutable std::mutex mutex_;
  LiveSnapshot snapshot_;
};

}  // namespace collector
