/*
 * Keeps the latest state of lines and devices in one snapshot behind a mutex, and turns such state
 * into JSON, table rows and stall messages. Lines and devices are added first and then updated by
 * id as cycles end, rounds end and rows are stored; an update for an id that is not in the
 * snapshot changes nothing. Readers get a copy, counts or stall messages under the same mutex,
 * while the free functions take no lock and work on what they are handed.
 */
#include "collector/round/live_status.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace collector {

namespace {

Json::Value unit_json(const UnitFigures& unit) {
  Json::Value json(Json::objectValue);
  json["unit"] = unit.unit;
  json["data_id"] = unit.data_id;
  json["down"] = unit.down;
  json["failed_in_a_row"] = unit.failed_in_a_row;
  // A plain long can be ambiguous between Json::Value's integer constructors, so the type is
  // named.
  json["failed_rounds"] = static_cast<Json::Int64>(unit.failed_rounds);
  json["counters"] = unit.counters.to_json();
  json["round_times"] = unit.round_times.to_json();
  return json;
}

}  // namespace

Json::Value figures_json(const std::string& line, const LineFigures& figures) {
  Json::Value json(Json::objectValue);
  json["line"] = line;
  json["counters"] = figures.counters.to_json();
  json["round_times"] = figures.round_times.to_json();
  Json::Value units(Json::arrayValue);
  for (const UnitFigures& unit : figures.units) units.append(unit_json(unit));
  json["units"] = units;
  return json;
}

Json::Value figures_json(const LineLive& line) {
  if (line.figures) return figures_json(line.name, *line.figures);
  Json::Value json(Json::objectValue);
  json["line"] = line.name;
  return json;
}

TableState device_table_state(const DeviceLive& device, SteadyTime now) {
  TableState state;
  state.data_id = device.data_id;
  state.unit = device.unit;
  state.line = device.line;
  // The record is the last stored or restored one, while last_polled_round is set at a round's
  // end, so the two can come from different rounds.
  state.record = device.stored;
  state.down = device.down;
  state.failed_in_a_row = device.failed_in_a_row;
  state.retry_s = device.retry_s;
  set_freshness(state, device.last_polled_round, now);
  return state;
}

namespace {

// Rounds to one decimal, so 5.23 becomes "5.2 s"; snprintf cuts a text that would overrun the
// buffer.
std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", value);
  return text;
}

}  // namespace

std::vector<std::string> stalled_lines(const std::vector<LineLive>& lines, SteadyTime at) {
  std::vector<std::string> stalls;
  for (const LineLive& line : lines) {
    // A last cycle end at 10.0 s judged at 15.2 s gives 5.2 s; the line's own pace decides whether
    // that is too long and supplies the limit in the message.
    const auto since = at - line.last_cycle_end;
    if (!line_stalled(line.pace, since)) continue;
    stalls.push_back("line " + line.name + " is stalled: no poll cycle completed for " +
                     seconds(std::chrono::duration<double>(since).count()) + ", more than " +
                     seconds(stalled_after(line.pace).count()));
  }
  return stalls;
}

void LiveStatus::add_line(std::size_t id, const std::string& name, const LinePace& pace,
                          SteadyTime started) {
  std::lock_guard<std::mutex> lock(mutex_);
  LineLive line;
  line.id = id;
  line.name = name;
  line.pace = pace;
  // Stands in for a cycle end, or the first stall check would measure from the clock's epoch.
  line.last_cycle_end = started;
  snapshot_.lines.push_back(std::move(line));
}

// The data id must not be in the snapshot yet: device() returns the first match, so updates would
// not reach a second entry.
void LiveStatus::add_device(std::uint32_t data_id, int unit, const std::string& line,
                            double retry_s, PointLabels labels) {
  std::lock_guard<std::mutex> lock(mutex_);
  DeviceLive device;
  device.data_id = data_id;
  device.unit = unit;
  device.line = line;
  device.retry_s = retry_s;
  // Shared and const, so copying a snapshot copies a pointer, and a reader's labels outlive the
  // device's removal.
  device.labels = std::make_shared<const PointLabels>(std::move(labels));
  snapshot_.devices.push_back(std::move(device));
}

void LiveStatus::line_started(std::size_t id, SteadyTime at) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (LineLive& line : snapshot_.lines) {
    if (line.id == id) line.last_cycle_end = at;
  }
}

// The line and its devices go under one lock, so no copy shows one without the other. Devices are
// matched by data id alone, so an id already added again under another line would be removed too.
void LiveStatus::remove_line(std::size_t id, const std::vector<std::uint32_t>& data_ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& lines = snapshot_.lines;
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [id](const LineLive& line) { return line.id == id; }),
              lines.end());
  auto& devices = snapshot_.devices;
  devices.erase(std::remove_if(devices.begin(), devices.end(),
                               [&data_ids](const DeviceLive& device) {
                                 return std::find(data_ids.begin(), data_ids.end(),
                                                  device.data_id) != data_ids.end();
                               }),
                devices.end());
}

void LiveStatus::cycle_ended(std::size_t line, std::optional<LineFigures> figures,
                             const LinePace& pace, SteadyTime at) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (LineLive& live : snapshot_.lines) {
    if (live.id != line) continue;
    if (figures) live.figures = std::move(*figures);
    // Pace and end time are taken even without figures, because the stall check rests on them.
    live.pace = pace;
    live.last_cycle_end = at;
    return;
  }
}

// The caller holds mutex_ and drops the pointer before letting it go: adding or removing devices
// can move the vector's elements.
DeviceLive* LiveStatus::device(std::uint32_t data_id) {
  for (DeviceLive& device : snapshot_.devices) {
    if (device.data_id == data_id) return &device;
  }
  return nullptr;
}

void LiveStatus::round_ended(std::uint32_t data_id, bool down, int failed_in_a_row,
                             std::optional<SteadyTime> last_polled_round,
                             const std::optional<RecordBytes>& restored) {
  std::lock_guard<std::mutex> lock(mutex_);
  DeviceLive* live = device(data_id);
  if (live == nullptr) return;
  live->down = down;
  live->failed_in_a_row = failed_in_a_row;
  // Assigned even when empty, so the caller passes its latest time at each round's end; passing
  // none erases the earlier one.
  live->last_polled_round = last_polled_round;
  // Only a restored record is taken here, and rows_stored does not count it; a polled one arrives
  // through row_stored().
  if (restored) live->stored = *restored;
}

void LiveStatus::row_stored(std::uint32_t data_id, const RecordBytes& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  DeviceLive* live = device(data_id);
  if (live == nullptr) return;
  live->stored = record;
  ++live->rows_stored;
}

void LiveStatus::history_state(bool writable, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_.history_writable = writable;
  snapshot_.history_reason = reason;
}

void LiveStatus::broker(std::optional<BrokerLive> broker) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_.broker = std::move(broker);
}

LiveSnapshot LiveStatus::copy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_;
}

LiveCounts LiveStatus::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  LiveCounts counts;
  counts.lines = snapshot_.lines.size();
  counts.units = snapshot_.devices.size();
  for (const DeviceLive& device : snapshot_.devices) counts.down += device.down ? 1 : 0;
  // Stays empty without a broker, which keeps "no broker" apart from "not connected".
  if (snapshot_.broker) counts.broker_connected = snapshot_.broker->connected;
  return counts;
}

std::vector<std::string> LiveStatus::stalls(SteadyTime at) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Built under the lock straight from the live lines, which must not change while they are
  // walked.
  return stalled_lines(snapshot_.lines, at);
}

}  // namespace collector
