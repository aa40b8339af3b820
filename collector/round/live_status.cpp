#include "collector/round/live_status.h"

#include <utility>

namespace collector {

TableState device_table_state(const DeviceLive& device, SteadyTime now) {
  TableState state;
  state.data_id = device.data_id;
  state.unit = device.unit;
  state.line = device.line;
  state.record = device.stored;
  state.down = device.down;
  state.failed_in_a_row = device.failed_in_a_row;
  state.retry_s = device.retry_s;
  set_freshness(state, device.last_polled_round, now);
  return state;
}

void LiveStatus::add_line(const std::string& name, const LinePace& pace, SteadyTime started) {
  std::lock_guard<std::mutex> lock(mutex_);
  LineLive line;
  line.name = name;
  line.figures["line"] = name;
  line.pace = pace;
  line.last_cycle_end = started;
  snapshot_.lines.push_back(std::move(line));
}

void LiveStatus::add_device(std::uint32_t data_id, int unit, const std::string& line,
                            double retry_s) {
  std::lock_guard<std::mutex> lock(mutex_);
  DeviceLive device;
  device.data_id = data_id;
  device.unit = unit;
  device.line = line;
  device.retry_s = retry_s;
  snapshot_.devices.push_back(std::move(device));
}

void LiveStatus::cycle_ended(std::size_t line, Json::Value figures, const LinePace& pace,
                             SteadyTime at) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (line >= snapshot_.lines.size()) return;
  LineLive& live = snapshot_.lines[line];
  live.figures = std::move(figures);
  live.pace = pace;
  live.last_cycle_end = at;
}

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
  live->last_polled_round = last_polled_round;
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

void LiveStatus::broker(BrokerLive broker) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_.broker = std::move(broker);
}

LiveSnapshot LiveStatus::copy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_;
}

}  // namespace collector
